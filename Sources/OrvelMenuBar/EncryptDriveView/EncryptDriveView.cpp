#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelDesign/OrvelSpacing.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/EncryptDriveView/PasteBlockedTextField.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoveryKitClipboard.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoveryKitFile.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/Recovery/RecoveryCopy.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKitDocument.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::orvel_menu_bar {

namespace {

namespace sm = sync_model;
using orvel_design::OrvelMetrics;
using orvel_design::OrvelSpacing;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;
using EncryptStep = sm::EncryptDriveStep::Case;

constexpr int encryptPadding = static_cast<int>(OrvelSpacing::xl);
constexpr int encryptItemSpacing = static_cast<int>(OrvelSpacing::l);
constexpr int encryptRowSpacing = static_cast<int>(OrvelSpacing::m);
constexpr int titleSymbolPoints = 16;
// The small indeterminate progress indicator of the provisioning row.
constexpr int encryptProgressWidth = 48;
constexpr int encryptProgressHeight = 12;

// The label of a screen: its symbol in the icon column, then the title in
// the headline style; one element named by the title.
QWidget* makeTitle(QWidget* parent, std::string_view symbol, std::string_view title, const char* name) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(static_cast<int>(OrvelSpacing::s));
    auto* image = new QLabel(row);
    image->setObjectName(QStringLiteral("symbol"));
    image->setFixedWidth(static_cast<int>(OrvelMetrics::rowIconWidth));
    image->setAlignment(Qt::AlignCenter);
    image->setPixmap(QPixmap::fromImage(SymbolImages::image(
        symbol, titleSymbolPoints, row->palette().color(QPalette::WindowText), row->devicePixelRatioF())));
    image->setProperty("symbol", utf8(symbol));
    hideFromAccessibility(*image);
    layout->addWidget(image, 0, Qt::AlignVCenter);
    QLabel* text = makeWrappingLabel(row, OrvelType::headline());
    text->setObjectName(QStringLiteral("title"));
    text->setText(utf8(title));
    layout->addWidget(text, 1, Qt::AlignVCenter);
    setAccessibleRole(*row, QAccessible::StaticText, true);
    row->setAccessibleName(utf8(title));
    return row;
}

// A caption in the secondary style that takes its full height and wraps.
QLabel* makeEncryptCaption(QWidget* parent, const char* name, const QString& text = QString()) {
    QLabel* label = makeWrappingSecondaryLabel(parent, OrvelType::caption());
    label->setObjectName(QString::fromLatin1(name));
    label->setText(text);
    return label;
}

QPushButton* makeEncryptButton(QWidget* parent, const char* name, std::string_view title, std::string_view spoken = {}) {
    auto* button = new QPushButton(buttonText(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    if (!spoken.empty()) button->setAccessibleName(utf8(spoken));
    return button;
}

using widget_helpers::setTextIfChanged;

void setSpokenIfChanged(QWidget& widget, const QString& name) {
    if (widget.accessibleName() != name) widget.setAccessibleName(name);
}

// The environment with its home filled in: the process's HOME when none is
// given.
EncryptDriveViewEnvironment withHome(EncryptDriveViewEnvironment environment) {
    if (environment.home.empty()) {
        if (const auto home = platform::system::Environment::fromProcess().nonEmpty("HOME")) environment.home = *home;
    }
    return environment;
}

// Keeps the flow until an operation has ended: work started from the view
// runs to its end also when the view is gone meanwhile.
sm::EncryptDriveFlow::Completion keeping(std::shared_ptr<sm::EncryptDriveFlow> flow,
                                         sm::EncryptDriveFlow::Completion then = {}) {
    return [flow = std::move(flow), then = std::move(then)] {
        if (then) then();
    };
}

// The store once a Drive became encrypted: the project list again (or, when
// the worker does not give it, the live status started over), then the
// encryption tiers, so the Drive's row shows its new tier.
void refreshStore(const std::weak_ptr<SyncStore>& weak, const platform::log::Logger& logger) {
    const auto store = weak.lock();
    if (!store) return;
    store->refreshRepos({}, [logger](std::exception_ptr error) {
        logger.notice("the project list could not be read after encryption; reconnecting: " +
                      sm::DaemonErrorMessage::describe(error));
    });
}

}  // namespace

EncryptDriveView::EncryptDriveView(std::shared_ptr<SyncStore> storeIn, std::string pathIn,
                                   std::optional<std::string> repoIDIn, EncryptDriveViewEnvironment environment,
                                   QWidget* parent)
    : QWidget(parent),
      store(std::move(storeIn)),
      path(std::move(pathIn)),
      repoID(std::move(repoIDIn)),
      flow([&] {
          if (!store) throw std::invalid_argument("the encrypt-drive view needs a store");
          std::shared_ptr<platform::crypto::RandomSource> random = environment.random;
          if (!random) random = std::make_shared<platform::crypto::SystemRandomSource>();
          return sm::EncryptDriveFlow::create(path, store->client, sm::EncryptDriveFlow::phraseGenerator(random),
                                              sm::EncryptDriveFlow::challengePicker(random), store->runtime().main,
                                              store->runtime().background);
      }()),
      environment_(withHome(std::move(environment))),
      logger_(environment_.log ? platform::log::Logger(environment_.log, std::string(logSubsystem),
                                                       std::string(logCategory))
                               : platform::log::Logger::standard(std::string(logSubsystem), std::string(logCategory))) {
    setObjectName(QStringLiteral("encryptDriveView"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(encryptPadding, encryptPadding, encryptPadding, encryptPadding);
    stack->setSpacing(encryptItemSpacing);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    back_ = new QPushButton(SymbolImages::icon("chevron.left"), utf8(backTitle), this);
    back_->setObjectName(QStringLiteral("back"));
    back_->setFlat(true);
    back_->setAutoDefault(false);
    back_->setAccessibleName(utf8(backSpoken));
    connect(back_, &QPushButton::clicked, this, [this] { close(); });
    header->addWidget(back_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    stack->addLayout(header);

    buildIntro();
    buildProvisioning();
    buildRecoveryKey();
    buildStartFresh();
    buildDone();
    buildFailed();
    for (QWidget* screen : screens_) stack->addWidget(screen);
    // Room below keeps the screen at the top, each text as tall as it needs.
    stack->addStretch(1);

    renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    const auto request = [redraw = renderRequest_.get()](const auto&) { redraw->request(); };
    flowChanges_.push_back(flow->step().subscribe(request));
    flowChanges_.push_back(flow->recoveryPhrase().subscribe(request));
    flowChanges_.push_back(flow->kit().subscribe(request));
    flowChanges_.push_back(flow->customPhraseMode().subscribe(request));
    flowChanges_.push_back(flow->confirmation().subscribe(request));
    flowChanges_.push_back(flow->saveNotice().subscribe(request));
    render();
}

EncryptDriveView::~EncryptDriveView() {
    flowChanges_.clear();
    renderRequest_.reset();
    // The view goes with the dropdown's panel: a recovery prepared but never
    // provisioned is given back (the flow leaves it while provisioning runs
    // or once done), decided now: the worker is asked also once the flow is
    // gone.
    flow->discardIfUnprovisionedNow();
}

std::string EncryptDriveView::wordLabel(std::int64_t position) { return "Word " + std::to_string(position); }

platform::workspace::DesktopWorkspace* EncryptDriveView::desktop() const {
    if (environment_.desktop) return environment_.desktop.get();
    return store->runtime().desktop.get();
}

QWidget* EncryptDriveView::makeScreen(const char* name) {
    auto* screen = new QWidget(this);
    screen->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(encryptItemSpacing);
    setAccessibleRole(*screen, QAccessible::Grouping, false);
    screens_.push_back(screen);
    return screen;
}

void EncryptDriveView::buildIntro() {
    intro_ = makeScreen("intro");
    auto* layout = static_cast<QVBoxLayout*>(intro_->layout());
    layout->addWidget(makeTitle(intro_, "lock.shield", introTitle, "introTitle"));
    layout->addWidget(makeEncryptCaption(intro_, "introText", utf8(introText)));
    layout->addWidget(makeEncryptCaption(intro_, "legacyText", utf8(legacyText)));
    turnOn_ = makeEncryptButton(intro_, "turnOn", turnOnTitle, turnOnSpoken);
    turnOn_->setDefault(true);
    connect(turnOn_, &QPushButton::clicked, this, [this] { turnOn(); });
    layout->addWidget(turnOn_, 0, Qt::AlignLeading);
}

void EncryptDriveView::buildProvisioning() {
    // Not a stack like the others: one row.
    provisioning_ = new QWidget(this);
    provisioning_->setObjectName(QStringLiteral("provisioning"));
    screens_.push_back(provisioning_);
    auto* row = new QHBoxLayout(provisioning_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(encryptRowSpacing);
    progress_ = new QProgressBar(provisioning_);
    progress_->setObjectName(QStringLiteral("progressIndicator"));
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(encryptProgressWidth, encryptProgressHeight);
    row->addWidget(progress_, 0, Qt::AlignVCenter);
    QLabel* text = makePlainLabel(provisioning_, utf8(provisioningText));
    text->setObjectName(QStringLiteral("progressText"));
    text->setFont(OrvelType::body());
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // One element over the indicator and its text, read as its label (as
    // the other panels' progress rows are).
    setAccessibleRole(*provisioning_, QAccessible::StaticText, true);
    provisioning_->setAccessibleName(utf8(provisioningSpoken));
}

void EncryptDriveView::buildRecoveryKey() {
    recoveryKey_ = makeScreen("recoveryKey");
    auto* layout = static_cast<QVBoxLayout*>(recoveryKey_->layout());
    layout->addWidget(makeTitle(recoveryKey_, "key", keyTitle, "keyTitle"));
    layout->addWidget(makeEncryptCaption(recoveryKey_, "keepKeyText", utf8(keepKeyText)));
    layout->addWidget(makeEncryptCaption(recoveryKey_, "saveItText", utf8(sm::RecoveryCopy::saveIt())));
    layout->addWidget(makeEncryptCaption(recoveryKey_, "wordsAloneText", utf8(wordsAloneText)));

    // The key: shown, selectable, or a field for the user's own.
    keyText_ = makePlainLabel(recoveryKey_);
    keyText_->setObjectName(QStringLiteral("recoveryKeyText"));
    keyText_->setFont(OrvelType::monoBody());
    keyText_->setWordWrap(true);
    keyText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    keyText_->setAccessibleName(utf8(keySpoken));
    layout->addWidget(keyText_);
    customKey_ = new QLineEdit(recoveryKey_);
    customKey_->setObjectName(QStringLiteral("customKey"));
    customKey_->setPlaceholderText(utf8(keyPlaceholder));
    customKey_->setFont(OrvelType::monoBody());
    customKey_->setAccessibleName(utf8(keySpoken));
    // Every edit of the user, as the whole new text.
    connect(customKey_, &QLineEdit::textEdited, this,
            [this](const QString& text) { flow->useCustomPhrase(text.toStdString()); });
    layout->addWidget(customKey_);
    useKey_ = makeEncryptButton(recoveryKey_, "useKey", useKeyTitle, useKeySpoken);
    connect(useKey_, &QPushButton::clicked, this, [this] { useTypedKey(); });
    layout->addWidget(useKey_, 0, Qt::AlignLeading);

    auto* keep = new QHBoxLayout;
    keep->setContentsMargins(0, 0, 0, 0);
    copy_ = makeEncryptButton(recoveryKey_, "copyKit", copyTitle, copySpoken);
    connect(copy_, &QPushButton::clicked, this, [this] { copyKit(); });
    save_ = makeEncryptButton(recoveryKey_, "saveKit", saveTitle, saveSpoken);
    connect(save_, &QPushButton::clicked, this, [this] { saveKit(); });
    keep->addWidget(copy_, 0, Qt::AlignVCenter);
    keep->addWidget(save_, 0, Qt::AlignVCenter);
    keep->addStretch(1);
    layout->addLayout(keep);
    saveNotice_ = makeEncryptCaption(recoveryKey_, "saveNotice");
    layout->addWidget(saveNotice_);

    prompt_ = makeWrappingLabel(recoveryKey_, OrvelType::body());
    prompt_->setObjectName(QStringLiteral("prompt"));
    layout->addWidget(prompt_);
    const auto confirmation = [this] { return flow->confirmation().value(); };
    firstWord_.emplace(RecoveryWordField::Binding{[confirmation] { return confirmation().first; },
                                                  [this](const std::string& text) {
                                                      flow->setConfirmationFirst(text, false);
                                                  }},
                       wordLabel(confirmation().firstIndex));
    firstField_ = firstWord_->makeView(recoveryKey_);
    firstField_->setObjectName(QStringLiteral("firstWord"));
    layout->addWidget(firstField_);
    secondWord_.emplace(RecoveryWordField::Binding{[confirmation] { return confirmation().second; },
                                                   [this](const std::string& text) {
                                                       flow->setConfirmationSecond(text, false);
                                                   }},
                        wordLabel(confirmation().secondIndex));
    secondField_ = secondWord_->makeView(recoveryKey_);
    secondField_->setObjectName(QStringLiteral("secondWord"));
    layout->addWidget(secondField_);

    // "Advanced", folded at first.
    advanced_ = new QToolButton(recoveryKey_);
    advanced_->setObjectName(QStringLiteral("advanced"));
    advanced_->setText(buttonText(advancedTitle));
    advanced_->setCheckable(true);
    advanced_->setAutoRaise(true);
    advanced_->setArrowType(Qt::RightArrow);
    advanced_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_->setAccessibleName(utf8(advancedTitle));
    // For assistive technologies a disclosure: open or folded.
    setAccessibleDisclosure(*advanced_);
    layout->addWidget(advanced_, 0, Qt::AlignLeading);
    advancedContent_ = new QWidget(recoveryKey_);
    advancedContent_->setObjectName(QStringLiteral("advancedContent"));
    setAccessibleRole(*advancedContent_, QAccessible::Grouping, false);
    auto* advancedLayout = new QVBoxLayout(advancedContent_);
    advancedLayout->setContentsMargins(0, 0, 0, 0);
    advancedLayout->setSpacing(encryptItemSpacing);
    advancedLayout->addWidget(makeEncryptCaption(advancedContent_, "advancedText", utf8(advancedText)));
    typeOwn_ = makeEncryptButton(advancedContent_, "typeOwn", typeOwnTitle, typeOwnSpoken);
    connect(typeOwn_, &QPushButton::clicked, this, [this] { typeOwnKey(); });
    advancedLayout->addWidget(typeOwn_, 0, Qt::AlignLeading);
    advancedContent_->hide();
    connect(advanced_, &QToolButton::toggled, this, [this](bool open) {
        advanced_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advancedContent_->setVisible(open);
        QAccessible::State changed;
        changed.expanded = true;
        QAccessibleStateChangeEvent event(advanced_, changed);
        QAccessible::updateAccessibility(&event);
    });
    layout->addWidget(advancedContent_);

    auto* proceed = new QHBoxLayout;
    proceed->setContentsMargins(0, 0, 0, 0);
    proceed->addStretch(1);
    continue_ = makeEncryptButton(recoveryKey_, "continue", continueTitle, continueSpoken);
    continue_->setDefault(true);
    connect(continue_, &QPushButton::clicked, this, [this] { continueToProvision(); });
    proceed->addWidget(continue_);
    layout->addLayout(proceed);
}

void EncryptDriveView::buildStartFresh() {
    startFresh_ = makeScreen("startFresh");
    auto* layout = static_cast<QVBoxLayout*>(startFresh_->layout());
    layout->addWidget(makeTitle(startFresh_, "exclamationmark.triangle", startFreshTitle, "startFreshTitle"));
    layout->addWidget(makeEncryptCaption(startFresh_, "startFreshText", utf8(startFreshText)));
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    clear_ = makeEncryptButton(startFresh_, "clearAndEncrypt", clearTitle, clearSpoken);
    clear_->setDefault(true);
    connect(clear_, &QPushButton::clicked, this, [this] { clearAndEncrypt(); });
    cancel_ = makeEncryptButton(startFresh_, "cancel", cancelTitle);
    connect(cancel_, &QPushButton::clicked, this, [this] { close(); });
    actions->addWidget(clear_, 0, Qt::AlignVCenter);
    actions->addWidget(cancel_, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    layout->addLayout(actions);
}

void EncryptDriveView::buildDone() {
    done_ = makeScreen("done");
    auto* layout = static_cast<QVBoxLayout*>(done_->layout());
    layout->addWidget(makeTitle(done_, "checkmark.seal.fill", doneTitle, "doneTitle"));
    layout->addWidget(makeEncryptCaption(done_, "doneText", utf8(doneText)));
    doneButton_ = makeEncryptButton(done_, "doneButton", doneButtonTitle);
    doneButton_->setDefault(true);
    connect(doneButton_, &QPushButton::clicked, this, [this] { close(); });
    layout->addWidget(doneButton_, 0, Qt::AlignLeading);
}

void EncryptDriveView::buildFailed() {
    failed_ = makeScreen("failed");
    auto* layout = static_cast<QVBoxLayout*>(failed_->layout());
    layout->addWidget(makeTitle(failed_, "exclamationmark.triangle", failedTitle, "failedTitle"));
    failedMessage_ = makeEncryptCaption(failed_, "failedMessage");
    layout->addWidget(failedMessage_);
    failedBack_ = makeEncryptButton(failed_, "failedBack", backTitle);
    connect(failedBack_, &QPushButton::clicked, this, [this] { turnOn(); });
    layout->addWidget(failedBack_, 0, Qt::AlignLeading);
}

QWidget* EncryptDriveView::shownScreen() const {
    switch (flow->step().value().kind) {
        case EncryptStep::intro: return intro_;
        case EncryptStep::provisioning: return provisioning_;
        case EncryptStep::recoveryKey: return recoveryKey_;
        case EncryptStep::repoNotEmpty: return startFresh_;
        case EncryptStep::done: return done_;
        case EncryptStep::failed: return failed_;
    }
    return intro_;
}

void EncryptDriveView::render() {
    QWidget* shown = shownScreen();
    const sm::EncryptDriveStep& step = flow->step().value();
    // A new screen takes the keyboard when the old one had it: the control
    // that had it is hidden now, and Qt would hand the keyboard to the next
    // control in the window (the header's "Back", or one outside this panel,
    // where Return no longer reaches it).
    const bool newScreen = !shownStep_ || *shownStep_ != step.kind;
    QWidget* focused = QApplication::focusWidget();
    const bool hadFocus = focused && (focused == this || isAncestorOf(focused));
    // Hidden first: the panel never holds two screens at once.
    for (QWidget* screen : screens_) {
        if (screen != shown) screen->hide();
    }
    if (step.kind == EncryptStep::failed) setTextIfChanged(*failedMessage_, utf8(step.value));
    renderRecoveryKey();
    shown->show();
    shownStep_ = step.kind;
    if (newScreen && hadFocus) focusShownScreen();
}

void EncryptDriveView::focusShownScreen() {
    QWidget* target = back_;
    switch (flow->step().value().kind) {
        case EncryptStep::intro: target = turnOn_; break;
        case EncryptStep::provisioning: target = back_; break;
        case EncryptStep::recoveryKey: target = customKey_->isVisibleTo(this) ? customKey_ : firstField_; break;
        case EncryptStep::repoNotEmpty: target = clear_; break;
        case EncryptStep::done: target = doneButton_; break;
        case EncryptStep::failed: target = failedBack_; break;
    }
    target->setFocus(Qt::OtherFocusReason);
}

void EncryptDriveView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    // Shown in place of the dropdown's list, the panel takes the keyboard
    // from the control that opened it (which goes with the list), once the
    // dropdown has finished its own changes; never from another window.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QWidget* focused = window()->focusWidget();
            if (focused == this || (focused && isAncestorOf(focused))) return;
            focusShownScreen();
        },
        Qt::QueuedConnection);
}

void EncryptDriveView::renderRecoveryKey() {
    const auto& kit = flow->kit().value();
    const bool typing = !kit && flow->customPhraseMode().value();
    const QString phrase = utf8(flow->recoveryPhrase().value());
    setTextIfChanged(*keyText_, phrase);
    keyText_->setVisible(!typing);
    // Only a text the field does not hold yet, in the flow's own terms (the
    // shown text replaces what cannot be drawn): an edit in progress keeps
    // its cursor.
    if (customKey_->text().toStdString() != flow->recoveryPhrase().value()) {
        customKey_->setText(utf8ForEditing(flow->recoveryPhrase().value()));
    }
    customKey_->setVisible(typing);
    useKey_->setVisible(typing);
    copy_->setEnabled(kit.has_value());
    save_->setEnabled(kit.has_value());
    const auto& notice = flow->saveNotice().value();
    if (notice) setTextIfChanged(*saveNotice_, utf8(*notice));
    saveNotice_->setVisible(notice.has_value());

    const sm::RecoveryConfirmation& confirmation = flow->confirmation().value();
    const QString prompt = utf8(confirmation.prompt());
    setTextIfChanged(*prompt_, prompt);
    setSpokenIfChanged(*prompt_, prompt);
    const auto relabel = [](std::optional<RecoveryWordField>& word, PasteBlockedTextField& field,
                            std::int64_t position) {
        const std::string label = wordLabel(position);
        if (word->label != label) {
            RecoveryWordField relabelled(word->text, label);
            word.reset();
            word.emplace(std::move(relabelled));
            field.setPlaceholderText(utf8(label));
            field.setAccessibleName(utf8(label));
        }
        word->updateView(field);
    };
    relabel(firstWord_, *firstField_, confirmation.firstIndex);
    relabel(secondWord_, *secondField_, confirmation.secondIndex);
    continue_->setEnabled(flow->canContinueFromRecovery());
}

QPushButton* EncryptDriveView::defaultButton() const {
    switch (flow->step().value().kind) {
        case EncryptStep::intro: return turnOn_;
        case EncryptStep::recoveryKey: return continue_;
        case EncryptStep::repoNotEmpty: return clear_;
        case EncryptStep::done: return doneButton_;
        case EncryptStep::provisioning:
        case EncryptStep::failed: return nullptr;
    }
    return nullptr;
}

void EncryptDriveView::keyPressEvent(QKeyEvent* event) {
    // A modified Return or Escape (Shift, Control, …) is neither.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // The screen's default action, only while its button is enabled; the
        // button's own click, so it reads as pressed.
        if (QPushButton* button = defaultButton(); button && button->isEnabled()) button->click();
        event->accept();
        return;
    }
    if (plain && event->key() == Qt::Key_Escape && flow->step().value().kind == EncryptStep::repoNotEmpty) {
        cancel_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// MARK: actions

void EncryptDriveView::close() { OverlayHeader::backToList(store)(); }

void EncryptDriveView::turnOn() {
    // A recovery prepared after the view is gone is given back at once.
    const QPointer<EncryptDriveView> alive(this);
    flow->begin(keeping(flow, [alive, flow = flow] {
        if (!alive) flow->discardIfUnprovisionedNow();
    }));
}

void EncryptDriveView::useTypedKey() {
    const QPointer<EncryptDriveView> alive(this);
    flow->prepareCustom(keeping(flow, [alive, flow = flow] {
        if (!alive) flow->discardIfUnprovisionedNow();
    }));
}

void EncryptDriveView::typeOwnKey() { flow->useCustomPhrase(std::string()); }

void EncryptDriveView::copyKit() {
    if (!flow->kit().value() || !environment_.pasteboard) return;
    const RecoveryKitClipboard clipboard(environment_.pasteboard, store->runtime().main, store->runtime().timer);
    clipboard.copy(flow);
}

void EncryptDriveView::saveKit() {
    if (!flow->kit().value()) return;
    platform::workspace::DesktopWorkspace* workspace = desktop();
    if (!workspace) return;
    // The dialog runs an event loop of its own, in which the dropdown may
    // leave this panel: then the recovery is given back, and no kit of it is
    // written.
    const QPointer<EncryptDriveView> alive(this);
    const auto chosen =
        workspace->choosePdfSaveLocation(RecoveryKitFile::proposedName(), RecoveryKitFile::savePrompt);
    if (!chosen || !alive) return;
    const auto& kit = flow->kit().value();
    if (!kit) return;

    // The account the kit names: the credentials file's, else the folder
    // (also without a home to find the file in).
    std::optional<std::string> text;
    if (environment_.home.is_absolute()) {
        const platform::system::SystemRoots roots(environment_.home, "/");
        text = sm::CoordinatorEnvFile::readText(sm::DesktopCredentialStatus::defaultEnvFileURL(roots));
    }
    // A file that is no UTF-8 text is not read at all.
    const bool readable = text && platform::unicode::isValidUtf8(*text);
    const auto persisted = sm::CoordinatorEnvFile::persistedAccountID(
        readable ? std::optional<std::string_view>(*text) : std::optional<std::string_view>());
    sm::RecoveryKitDocument document;
    document.productName = sm::Brand::productName();
    document.account = sm::RecoveryKeychainRequest::account(persisted, path).account;
    document.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(store->runtime().clock->wallMillis()));
    document.phrase = flow->recoveryPhrase().value();
    document.kit = *kit;
    if (RecoveryKitFile::save(document, *chosen)) {
        flow->noteKitSavedToFile();
        return;
    }
    logger_.error("the recovery kit could not be saved");
    flow->noteSaveFailed(std::string(RecoveryKitFile::saveFailedNotice));
}

void EncryptDriveView::continueToProvision() {
    if (!flow->canContinueFromRecovery()) return;
    std::weak_ptr<SyncStore> weak = store;
    flow->provision(keeping(flow, [flow = flow, weak, logger = logger_] {
        if (flow->step().value().kind == EncryptStep::done) refreshStore(weak, logger);
    }));
}

void EncryptDriveView::clearAndEncrypt() {
    if (flow->step().value().kind != EncryptStep::repoNotEmpty) return;
    std::shared_ptr<platform::workspace::DesktopWorkspace> trash =
        environment_.desktop ? environment_.desktop : store->runtime().desktop;
    sm::EncryptDriveFlow::ResetOperation reset = [trash, folder = path, home = environment_.home,
                                                   owner = environment_.folderOwner, logger = logger_] {
        try {
            if (!trash) throw std::runtime_error("no trash to clear the Drive folder into");
            moveDirectoryContentsToTrash(folder, home, *trash, owner);
        } catch (const std::exception& error) {
            logger.error(std::string("clearing the Drive folder stopped: ") + error.what());
            throw;
        }
    };
    std::weak_ptr<SyncStore> weak = store;
    const QPointer<EncryptDriveView> alive(this);
    auto after = keeping(flow, [flow = flow, weak, alive, logger = logger_] {
        const EncryptStep kind = flow->step().value().kind;
        if (kind == EncryptStep::done) refreshStore(weak, logger);
        // A recovery prepared after the view is gone is given back.
        if (!alive && kind == EncryptStep::recoveryKey) flow->discardIfUnprovisionedNow();
    });
    // A refused provisioning has a confirmed kit and provisions after the
    // reset; a refused preparation has none and prepares again.
    if (flow->canContinueFromRecovery()) {
        flow->resetAndRetry(std::move(reset), std::move(after));
    } else {
        flow->resetAndPrepare(std::move(reset), std::move(after));
    }
}

void installEncryptDrive(RepoListViewEnvironment& dropdown, EncryptDriveViewEnvironment environment) {
    dropdown.encryptDrive = [environment = std::move(environment)](std::shared_ptr<SyncStore> store,
                                                                   std::string path,
                                                                   std::optional<std::string> repoID,
                                                                   QWidget* parent) -> QWidget* {
        return new EncryptDriveView(std::move(store), std::move(path), std::move(repoID), environment, parent);
    };
}

}  // namespace orvel::orvel_menu_bar
