#include "OrvelMenuBar/EncryptDriveView/RecoverDriveKeyView.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSpacing.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoverDriveControl.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoveryImageScan.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoveryMaterialField.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SetupWindowEnvironment.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/ElidedLabel.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelSpacing;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;
using TextStyle = OrvelType::Style;
using RecoveryStep = sm::RecoverDriveStep::Case;

namespace {

constexpr int recoveryPadding = points(OrvelSpacing::xl);
constexpr int recoverySpacing = points(OrvelSpacing::l);
constexpr int recoveryRowSpacing = points(OrvelSpacing::m);
constexpr int recoverySymbolSpacing = points(OrvelSpacing::s);
constexpr int recoveryProgressSize = 16;

using widget_helpers::text;
using widget_helpers::setTextIfChanged;

// A title with its symbol before it, read as one element named by the
// title.
QWidget* makeSymbolTitle(QWidget* parent, std::string_view symbol, std::string_view title, const char* name) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(recoverySymbolSpacing);
    const int symbolPoints = symbolPointsFor(OrvelType::font(TextStyle::headline));
    layout->addWidget(new SymbolLabel(symbol, OrvelColors::primaryText, symbolPoints, 0, row), 0, Qt::AlignVCenter);
    QLabel* label = makeWrappingLabel(row, OrvelType::font(TextStyle::headline));
    label->setObjectName(QStringLiteral("title"));
    setTextStyle(*label, TextStyle::headline);
    label->setText(text(title));
    layout->addWidget(label, 1, Qt::AlignVCenter);
    row->setAccessibleName(text(title));
    setAccessibleRole(*row, QAccessible::StaticText, true);
    return row;
}

// A caption in the secondary style that wraps over as many lines as it
// needs, or stays on one line, cut with an ellipsis where the panel is too
// narrow for it (it never widens the panel; the whole text is spoken).
QLabel* makeRecoveryCaption(QWidget* parent, const char* name, bool wraps = true) {
    QLabel* label = wraps ? static_cast<QLabel*>(makeWrappingLabel(parent, OrvelType::font(TextStyle::caption)))
                          : new ElidedLabel(Qt::ElideRight, parent);
    label->setObjectName(QString::fromLatin1(name));
    setSecondaryTextStyle(*label, TextStyle::caption);
    return label;
}

QPushButton* makeRecoveryButton(QWidget* parent, std::string_view title, std::string_view spoken, const char* name) {
    auto* button = new QPushButton(buttonText(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text(spoken));
    // Return is the screen's default action, whichever button has focus.
    button->setAutoDefault(false);
    return button;
}

const char* refusalName(platform::image::ImageFileRefusal refusal) {
    using platform::image::ImageFileRefusal;
    switch (refusal) {
        case ImageFileRefusal::none: return "none";
        case ImageFileRefusal::unreadable: return "unreadable";
        case ImageFileRefusal::notAFile: return "not a file";
        case ImageFileRefusal::fileTooLarge: return "file too large";
        case ImageFileRefusal::notAnImage: return "not an image";
        case ImageFileRefusal::sizeUnknown: return "size unknown";
        case ImageFileRefusal::tooLarge: return "too many pixels";
        case ImageFileRefusal::decodeFailed: return "decoding failed";
    }
    return "unknown";
}

}  // namespace

// The widgets of each screen, shown one screen at a time.
struct RecoverDriveKeyView::Parts {
    std::vector<QWidget*> enter;
    std::vector<QWidget*> recovering;
    std::vector<QWidget*> failed;
    std::vector<QWidget*> done;
    QLabel* notice = nullptr;
    QLabel* failure = nullptr;
};

RecoverDriveKeyView::RecoverDriveKeyView(std::shared_ptr<SyncStore> storeIn, std::string pathIn,
                                         std::function<void()> onCloseIn, QWidget* parent, Options options)
    : QWidget(parent),
      store(std::move(storeIn)),
      path(std::move(pathIn)),
      onClose(std::move(onCloseIn)),
      flow(sm::RecoverDriveFlow::create(path, store->client, store->runtime().main, store->runtime().background)),
      options_(std::move(options)),
      parts_(std::make_unique<Parts>()) {
    setObjectName(QStringLiteral("recover-drive-key"));
    Parts& p = *parts_;
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(recoveryPadding, recoveryPadding, recoveryPadding, recoveryPadding);
    stack->setSpacing(recoverySpacing);

    // The header: "Back", at every step.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    back_ = new QPushButton(SymbolImages::icon(backSymbol), text(backTitle), this);
    back_->setObjectName(QStringLiteral("back"));
    back_->setFlat(true);
    back_->setAutoDefault(false);
    back_->setAccessibleName(text(backTitle));
    back_->setProperty("symbolName", text(backSymbol));
    connect(back_, &QPushButton::clicked, this, [this] {
        // A copy: closing may delete this view while it runs.
        if (const auto close = onClose) close();
    });
    header->addWidget(back_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    stack->addLayout(header);

    // Entering the material.
    QWidget* enterTitleRow = makeSymbolTitle(this, enterSymbol, enterTitle, "enter-title");
    QLabel* intro = makeRecoveryCaption(this, "intro");
    intro->setText(text(enterIntro));
    QLabel* legacy = makeRecoveryCaption(this, "legacy-note");
    legacy->setText(text(legacyNote));
    field_ = new RecoveryMaterialField(this);
    field_->setObjectName(QStringLiteral("material"));
    field_->setPlaceholderText(text(fieldPlaceholder));
    field_->setAccessibleName(text(fieldSpoken));
    setTextStyle(*field_, TextStyle::monoBody);
    // The field is one element: the area its text is drawn in is no other.
    hideFromAccessibility(*field_->viewport());
    connect(field_, &QTextEdit::textChanged, this, [this] { materialEdited(); });
    p.notice = makeRecoveryCaption(this, "notice", false);
    scan_ = makeRecoveryButton(this, scanTitle, scanSpoken, "scan");
    connect(scan_, &QPushButton::clicked, this, [this] { scanImage(); });
    recover_ = makeRecoveryButton(this, recoverTitle, recoverSpoken, "recover");
    recover_->setDefault(true);
    connect(recover_, &QPushButton::clicked, this, [this] { recover(); });
    p.enter = {enterTitleRow, intro, legacy, field_, p.notice, scan_, recover_};
    for (QWidget* widget : {enterTitleRow, static_cast<QWidget*>(intro), static_cast<QWidget*>(legacy),
                            static_cast<QWidget*>(field_), static_cast<QWidget*>(p.notice)}) {
        stack->addWidget(widget);
    }
    auto* actionRow = new QHBoxLayout;
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->addWidget(scan_, 0, Qt::AlignVCenter);
    actionRow->addStretch(1);
    actionRow->addWidget(recover_, 0, Qt::AlignVCenter);
    stack->addLayout(actionRow);

    // Checking: one element, for assistive tools, over the indicator and
    // its text.
    auto* checking = new QWidget(this);
    checking->setObjectName(QStringLiteral("checking"));
    auto* checkingRow = new QHBoxLayout(checking);
    checkingRow->setContentsMargins(0, 0, 0, 0);
    checkingRow->setSpacing(recoveryRowSpacing);
    auto* indicator = new QProgressBar(checking);
    indicator->setObjectName(QStringLiteral("checking-indicator"));
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(recoveryProgressSize, recoveryProgressSize);
    checkingRow->addWidget(indicator, 0, Qt::AlignVCenter);
    QLabel* checkingLabel = makePlainLabel(checking, text(checkingText));
    checkingLabel->setObjectName(QStringLiteral("checking-text"));
    setTextStyle(*checkingLabel, TextStyle::body);
    checkingRow->addWidget(checkingLabel, 1, Qt::AlignVCenter);
    checking->setAccessibleName(text(checkingSpoken));
    setAccessibleRole(*checking, QAccessible::StaticText, true);
    p.recovering = {checking};
    stack->addWidget(checking);

    // Failed: the fixed title, the flow's message, "Try again".
    QWidget* failedTitleRow = makeSymbolTitle(this, warningSymbol, failedTitle, "failed-title");
    p.failure = makeRecoveryCaption(this, "failure");
    tryAgain_ = makeRecoveryButton(this, tryAgainTitle, tryAgainTitle, "try-again");
    connect(tryAgain_, &QPushButton::clicked, this, [this] { tryAgain(); });
    p.failed = {failedTitleRow, p.failure, tryAgain_};
    stack->addWidget(failedTitleRow);
    stack->addWidget(p.failure);
    stack->addWidget(tryAgain_, 0, Qt::AlignLeft);

    // Done.
    QWidget* doneTitleRow = makeSymbolTitle(this, warningSymbol, doneTitle, "done-title");
    QLabel* doneLabel = makeRecoveryCaption(this, "done-text");
    doneLabel->setText(text(doneText));
    done_ = makeRecoveryButton(this, doneButtonTitle, doneButtonTitle, "done");
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, [this] { finish(); });
    p.done = {doneTitleRow, doneLabel, done_};
    stack->addWidget(doneTitleRow);
    stack->addWidget(doneLabel);
    stack->addWidget(done_, 0, Qt::AlignLeft);
    // Room below the last item keeps the items at the top, each as tall as
    // its text needs at the panel's width.
    stack->addStretch(1);

    renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    const auto redraw = [request = renderRequest_.get()](const auto&) { request->request(); };
    stepChanges_ = flow->step().subscribe(redraw);
    materialChanges_ = flow->material().subscribe(redraw);
    noticeChanges_ = flow->notice().subscribe(redraw);
    render();
}

RecoverDriveKeyView::~RecoverDriveKeyView() {
    stepChanges_.reset();
    materialChanges_.reset();
    noticeChanges_.reset();
    renderRequest_.reset();
}

void RecoverDriveKeyView::log(std::string_view message) const {
    if (options_.log) options_.log->info(message);
}

void RecoverDriveKeyView::render() {
    const Parts& p = *parts_;
    const sm::RecoverDriveStep& step = flow->step().value();
    const auto show = [](const std::vector<QWidget*>& widgets, bool shown) {
        for (QWidget* widget : widgets) widget->setVisible(shown);
    };
    // A new screen takes the keyboard when the old one had it: the control
    // that had it is gone, and Return must still reach this view.
    const bool newScreen = !shownStep_ || *shownStep_ != step.kind;
    QWidget* focused = QApplication::focusWidget();
    const bool hadFocus = focused && (focused == this || isAncestorOf(focused));
    // Hidden first, so the panel never holds two screens at once.
    show(p.enter, false);
    show(p.recovering, step.kind == RecoveryStep::recovering);
    show(p.failed, step.kind == RecoveryStep::failed);
    show(p.done, step.kind == RecoveryStep::done);
    if (step.kind == RecoveryStep::enter) show(p.enter, true);
    shownStep_ = step.kind;
    if (newScreen && hadFocus) {
        switch (step.kind) {
            case RecoveryStep::enter: field_->setFocus(Qt::OtherFocusReason); break;
            case RecoveryStep::recovering: back_->setFocus(Qt::OtherFocusReason); break;
            case RecoveryStep::failed: tryAgain_->setFocus(Qt::OtherFocusReason); break;
            case RecoveryStep::done: done_->setFocus(Qt::OtherFocusReason); break;
        }
    }

    const std::optional<std::string>& notice = flow->notice().value();
    setLabelOrElidedText(*p.notice, notice ? utf8(*notice) : QString());
    p.notice->setVisible(step.kind == RecoveryStep::enter && notice.has_value());
    if (step.kind == RecoveryStep::failed) setTextIfChanged(*p.failure, utf8(step.value));

    // The field shows the flow's material, unless an edit of its own is
    // still on its way there.
    if (pendingEdits_ == 0) {
        // Compared in the flow's terms: the shown text replaces what cannot
        // be drawn, and a typed text holding it must not be set back.
        const std::string& material = flow->material().value();
        if (field_->text().toStdString() != material) {
            const QSignalBlocker quiet(field_);
            field_->setText(utf8ForEditing(material));
        }
    }
    recover_->setEnabled(flow->canRecover() && !recovering_);
    scan_->setEnabled(!scanning_);
}

void RecoverDriveKeyView::materialEdited() {
    ++pendingEdits_;
    flow->setMaterial(field_->text().toStdString(), [weak = std::weak_ptr<bool>(alive_), this] {
        if (!weak.lock()) return;
        --pendingEdits_;
        render();
    });
}

void RecoverDriveKeyView::keyPressEvent(QKeyEvent* event) {
    // Return (or Enter) without modifiers is the default action of the screen
    // shown, from the field or any button; it does nothing where the screen
    // has none, or while its action is disabled.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        switch (flow->step().value().kind) {
            case RecoveryStep::enter:
                if (recover_->isEnabled()) recover();
                break;
            case RecoveryStep::done:
                if (done_->isEnabled()) finish();
                break;
            case RecoveryStep::recovering:
            case RecoveryStep::failed:
                break;
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void RecoverDriveKeyView::recover() {
    // The flow shows its checking screen only once the press has reached
    // it: until then a second press is no new recovery.
    if (recovering_ || flow->step().value().kind != RecoveryStep::enter) return;
    recovering_ = true;
    render();
    // The task holds what it needs, not the view: it runs to its end after
    // the view is gone.
    flow->recover([flow = flow, store = store, log = options_.log, weak = std::weak_ptr<bool>(alive_), this] {
        if (weak.lock()) {
            recovering_ = false;
            render();
        }
        const sm::RecoverDriveStep& step = flow->step().value();
        if (step.kind == RecoveryStep::done) {
            if (log) log->info("the Drive key was recovered; refreshing the projects");
            store->refreshRepos();
        } else if (step.kind == RecoveryStep::failed) {
            if (log) log->info("recovering the Drive key failed");
        }
    });
}

void RecoverDriveKeyView::finish() {
    store->refreshRepos([close = onClose] {
        if (close) close();
    });
}

void RecoverDriveKeyView::tryAgain() { flow->editAgain(); }

void RecoverDriveKeyView::scanImage() {
    if (scanning_) return;
    const std::shared_ptr<platform::workspace::DesktopWorkspace> desktop = store->runtime().desktop;
    if (!desktop) return;
    // The open dialog runs an event loop of its own: the panel may close
    // meanwhile and take this view with it.
    const QPointer<RecoverDriveKeyView> self(this);
    const std::optional<std::string> chosen = desktop->chooseImageFile(RecoveryImageScan::openPrompt);
    if (!self || !chosen || chosen->empty()) return;
    scanning_ = true;
    render();
    std::shared_ptr<sm::MainExecutor> main = store->runtime().main;
    store->runtime().background->post(
        [file = *chosen, main = std::move(main), weak = std::weak_ptr<bool>(alive_), this] {
            RecoveryImageScan::Result result = RecoveryImageScan::scan(file);
            main->post([result = std::move(result), weak, this] {
                if (!weak.lock()) return;
                scanned(result);
            });
        });
}

void RecoverDriveKeyView::scanned(const RecoveryImageScan::Result& result) {
    scanning_ = false;
    render();
    // A code read once a recovery has started is not used: the recovery
    // took what the field held then.
    if (flow->step().value().kind != RecoveryStep::enter) {
        log("a recovery image was read after the recovery started; not used");
        return;
    }
    if (result.payload) {
        log("read the recovery code from an image");
        flow->setMaterial(*result.payload);
    } else if (result.notice) {
        log(std::string("a recovery image gave no code (") + refusalName(result.refusal) + ")");
    } else {
        log(std::string("a recovery image could not be loaded (") + refusalName(result.refusal) + ")");
    }
    if (result.notice) flow->note(std::string(*result.notice));
}

void installRecoverDriveKey(RepoListViewEnvironment& environment) {
    environment.recoverDriveKey = [](std::shared_ptr<SyncStore> store, std::string path, std::function<void()> onClose,
                                     QWidget* parent) -> QWidget* {
        RecoverDriveKeyView::Options options;
        options.log = platform::log::Logger::standard(std::string(RecoverDriveKeyView::logSubsystem),
                                                      std::string(RecoverDriveKeyView::logCategory));
        return new RecoverDriveKeyView(std::move(store), std::move(path), std::move(onClose), parent,
                                       std::move(options));
    };
    // The drive-recovery place among the add controls (of the main list and
    // of the onboarding sheet) shows nothing.
    environment.recoverDrive = [](std::shared_ptr<SyncStore> store, QWidget* parent) -> QWidget* {
        return new RecoverDriveControl(std::move(store), parent);
    };
    environment.onboarding.recoverDrive = environment.recoverDrive;
}

void installRecoverDriveKey(SetupPanelFactory& panels) {
    if (panels.recoverDriveKey) return;
    RepoListViewEnvironment dropdown;
    installRecoverDriveKey(dropdown);
    panels.recoverDriveKey = std::move(dropdown.recoverDriveKey);
}

}  // namespace orvel::orvel_menu_bar
