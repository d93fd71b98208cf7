/*
 * Builds the widgets of one project's settings panel once, including those that start out hidden,
 * and afterwards changes only their texts, visibility and enabled state. Store changes reach
 * render() through storeChanged(), which puts the drawing off, while the buttons and Escape go
 * through setConfirming(), which draws at once. A confirmed stop is handed to the store, and its
 * progress and failure come back as store fields that render() reads like the rest. render() uses
 * the parts without checking them for null, so buildLayout() has to run before it.
 */
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"

#include "OrvelSyncModel/DirectionalIsolation.hpp"

#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <utility>
#include <variant>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"

namespace orvel::orvel_menu_bar {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;
using sync_model::DesktopSurfaceReducer;
using sync_model::RepoSettings;

namespace {

// The size symbols are drawn at, and the room between a row's symbol column
// and its label.
constexpr int settingsSymbolPoints = 14;
// The stop-watching button and the error row use the same spacing, so their texts start where the
// setting labels do: 18 for the symbol column plus 8, at 26.
constexpr int settingsRowSpacing = 8;
constexpr std::string_view stopWatchingSymbol = "eye.slash";

// A symbol in the row's symbol column, drawn only.
QLabel* makeSettingsSymbol(QWidget* parent, int width) {
    auto* symbol = new QLabel(parent);
    // The fixed width keeps the labels in line although the symbols differ in width; each symbol
    // is centred in its column.
    symbol->setFixedWidth(width);
    symbol->setAlignment(Qt::AlignCenter);
    hideFromAccessibility(*symbol);
    return symbol;
}

void showSymbol(QLabel& label, std::string_view name) {
    // The name last drawn is kept as a property of the label, so a render that shows the same
    // symbol again skips making the pixmap. A new label has no such property and is drawn the
    // first time.
    if (label.property("symbol").toString() == utf8(name)) return;
    label.setProperty("symbol", utf8(name));
    label.setPixmap(SymbolImages::icon(name).pixmap(settingsSymbolPoints, settingsSymbolPoints));
}

// A secondary text that wraps to the panel's width instead of being cut,
// inside a word too where one is wider than the panel.
QLabel* makeSettingsSecondary(QWidget* parent, const QFont& font) { return makeWrappingSecondaryLabel(parent, font); }

QFrame* makeSettingsDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    hideFromAccessibility(*line);
    return line;
}

}  // namespace

// One setting: symbol, label, flexible space, value; read out as one element
// "label: value".
struct RepoSettingsView::SettingRow {
    // The widgets belong to their Qt parents; the struct only points at them, so destroying a
    // SettingRow deletes no widget.
    QWidget* widget = nullptr;
    QLabel* symbol = nullptr;
    QLabel* label = nullptr;
    QLabel* value = nullptr;

    void show(std::string_view symbolName, const std::string& labelText, const std::string& valueText) {
        // Each part is written only when it differs. Going from "yes" to "paused" in the
        // "Watching" row changes the symbol, the value and the accessible name "Watching: paused",
        // but leaves the label alone.
        showSymbol(*symbol, symbolName);
        const QString labelString = utf8(labelText);
        const QString valueString = utf8(valueText);
        if (label->text() != labelString) label->setText(labelString);
        if (value->text() != valueString) value->setText(valueString);
        const QString name = utf8(settingAccessibilityLabel(labelText, valueText));
        if (widget->accessibleName() != name) widget->setAccessibleName(name);
        // Needed on each call, because render() hides the row whenever it has nothing to show in
        // it.
        widget->setVisible(true);
    }
};

// The text on screen. render() gives the same label the wording of
// confirmationAccessibilityLabel() as its accessible name, so a change of meaning here has to be
// made there too.
std::string RepoSettingsView::confirmationText(std::string_view name) {
    return "Stop watching \u201C" + sync_model::DirectionalIsolation::isolated(name) +
           "\u201D? Your files stay on disk and the timeline history is kept \u2014 " +
           sync_model::Brand::productName() + " just stops versioning new changes.";
}

std::string RepoSettingsView::confirmationAccessibilityLabel(std::string_view name) {
    return "Confirm stop watching " + sync_model::DirectionalIsolation::isolated(name) +
           ". Files stay on disk; history is kept; only versioning of new changes stops.";
}

std::string RepoSettingsView::stopWatchingAccessibilityLabel(std::string_view name) {
    return "Stop watching " + sync_model::DirectionalIsolation::isolated(name) +
           " \u2014 files stay on disk, history is kept";
}

std::string RepoSettingsView::confirmButtonAccessibilityLabel(std::string_view name) {
    return "Confirm: stop watching " + sync_model::DirectionalIsolation::isolated(name);
}

std::string RepoSettingsView::cancelButtonAccessibilityLabel(std::string_view name) {
    return "Cancel stop watching " + std::string(name);
}

std::string RepoSettingsView::settingAccessibilityLabel(std::string_view label, std::string_view value) {
    return std::string(label) + ": " + std::string(value);
}

// The folders "src" and "docs" give "src, docs". An empty list gives an empty text, but render()
// hides the row in that case instead of showing it without a value.
std::string RepoSettingsView::watchedDirsValue(const std::vector<std::string>& dirs) {
    std::string out;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (i > 0) out += ", ";
        out += dirs[i];
    }
    return out;
}

RepoSettingsView::RepoSettingsView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent)
    : QWidget(parent), store(std::move(store)), repoID(std::move(repoID)) {
    setObjectName(QStringLiteral("RepoSettingsView"));
    // The parts must exist before render() fills them, and the render at the end draws the store's
    // present values without waiting for a first change.
    buildLayout();
    // `this->` matters here: the constructor's parameter of the same name hides the member and is
    // null after the move.
    storeChanges_ = this->store->objectWillChange.subscribe([this] { storeChanged(); });
    render();
}

// Defined here because the header only declares SettingRow and CoalescedRedraw, and a unique_ptr
// needs the complete type to delete what it holds.
RepoSettingsView::~RepoSettingsView() = default;

std::string RepoSettingsView::displayName() const {
    // The name is looked up on each call, so a renamed project gets its new name at the next
    // render; a project the store does not list is shown by its identifier.
    if (const auto listed = store->repo(repoID)) return listed->name;
    return repoID;
}

std::string RepoSettingsView::title() const { return std::string(titlePrefix) + displayName(); }

// Makes an empty row that is not yet in the panel's stack: the caller adds the widget where it
// belongs, and SettingRow::show() fills in the symbol, texts and accessible name.
std::unique_ptr<RepoSettingsView::SettingRow> RepoSettingsView::makeSettingRow(const char* objectName) {
    auto row = std::make_unique<SettingRow>();
    row->widget = new QWidget(this);
    row->widget->setObjectName(QString::fromLatin1(objectName));
    auto* layout = new QHBoxLayout(row->widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(settingsRowSpacing);
    row->symbol = makeSettingsSymbol(row->widget, symbolColumnWidth);
    row->label = makePlainLabel(row->widget);
    row->label->setFont(OrvelType::body());
    row->value = makeSettingsSecondary(row->widget, OrvelType::caption());
    // When a long value wraps, its lines still end at the panel's right edge.
    row->value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(row->symbol, 0, Qt::AlignVCenter);
    layout->addWidget(row->label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(row->value, 0, Qt::AlignVCenter);
    setAccessibleRole(*row->widget, QAccessible::StaticText, true);
    return row;
}

void RepoSettingsView::buildLayout() {
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(10);

    header_ = new OverlayHeader(title(), std::string(titleSymbol), OverlayHeader::backToList(store), this);
    stack->addWidget(header_);

    // Settings.
    watchingRow_ = makeSettingRow("watching");
    encryptionRow_ = makeSettingRow("encryption");
    dirsRow_ = makeSettingRow("watchedDirs");
    noticeLabel_ = makeSettingsSecondary(this, OrvelType::caption());
    loadingLabel_ = makeSettingsSecondary(this, OrvelType::caption());
    loadingLabel_->setText(utf8(loadingText));
    // All five parts stand in the stack for good. Hidden widgets take no room in a Qt layout, so
    // render() switches between the rows, the notice and the loading text by visibility alone. The
    // casts give the list a single element type, which the loop needs.
    for (QWidget* part : {watchingRow_->widget, encryptionRow_->widget, dirsRow_->widget,
                          static_cast<QWidget*>(noticeLabel_), static_cast<QWidget*>(loadingLabel_)}) {
        stack->addWidget(part);
    }
    stack->addWidget(makeSettingsDivider(this));

    // Secret broker.
    brokerRow_ = makeSettingRow("broker");
    brokerDetail_ = makeSettingsSecondary(this, OrvelType::caption2());
    brokerCaption_ = makeSettingsSecondary(this, OrvelType::caption());
    stack->addWidget(brokerRow_->widget);
    stack->addWidget(brokerDetail_);
    stack->addWidget(brokerCaption_);
    stack->addWidget(makeSettingsDivider(this));

    // Stop watching.
    // A borderless row: the symbol in the rows' symbol column, 8 points
    // before the title at the leading edge; the whole row takes the click.
    auto* stopWatchingProject = new WrappingPushButton(this);
    stopWatchingProjectButton_ = stopWatchingProject;
    stopWatchingProject->setObjectName(QStringLiteral("stopWatchingProject"));
    stopWatchingProject->setFlat(true);
    // Inside a dialog, an auto-default button could be pressed by Enter while another control has
    // the focus.
    stopWatchingProject->setAutoDefault(false);
    stopWatchingProject->setFont(OrvelType::body());
    stopWatchingProject->setTitle(utf8(stopWatchingProjectText));
    stopWatchingProject->setTitleAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // Only the horizontal policy is replaced in this copy, so the button keeps its own vertical
    // policy and any height-for-width flag.
    QSizePolicy rowPolicy = stopWatchingProject->sizePolicy();
    rowPolicy.setHorizontalPolicy(QSizePolicy::Expanding);
    stopWatchingProject->setSizePolicy(rowPolicy);
    // The padding is the button's: its title and symbol keep all their room.
    stopWatchingProject->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 0px; }"));
    // The image is made for the screen's pixel ratio, so that it is not scaled up on a
    // high-density display, and in the colour of the button's text.
    stopWatchingProject->setSymbol(
        QPixmap::fromImage(SymbolImages::image(stopWatchingSymbol, settingsSymbolPoints,
                                               stopWatchingProject->palette().color(QPalette::ButtonText),
                                               stopWatchingProject->devicePixelRatioF())),
        symbolColumnWidth, settingsRowSpacing);
    stopWatchingProject->setProperty("symbol", utf8(stopWatchingSymbol));
    // This click only opens the confirmation; the store is not asked for anything until the second
    // button is clicked.
    QObject::connect(stopWatchingProjectButton_, &QPushButton::clicked, this, [this] { setConfirming(true); });
    stack->addWidget(stopWatchingProjectButton_);

    // The question, both buttons and the progress bar share one container, so render() shows or
    // hides them together with one call.
    confirmation_ = new QWidget(this);
    confirmation_->setObjectName(QStringLiteral("confirmation"));
    auto* confirmationLayout = new QVBoxLayout(confirmation_);
    confirmationLayout->setContentsMargins(0, 0, 0, 0);
    confirmationLabel_ = makeSettingsSecondary(confirmation_, OrvelType::caption());
    confirmationLayout->addWidget(confirmationLabel_);
    auto* buttons = new QHBoxLayout;
    stopWatchingButton_ = new QPushButton(utf8(stopWatchingText), confirmation_);
    stopWatchingButton_->setObjectName(QStringLiteral("confirmStopWatching"));
    cancelButton_ = new QPushButton(utf8(cancelText), confirmation_);
    cancelButton_->setObjectName(QStringLiteral("cancelStopWatching"));
    progress_ = new QProgressBar(confirmation_);
    // An equal minimum and maximum of 0 make Qt draw a busy indicator, as no share of the work
    // done is known here.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(48);
    buttons->addWidget(stopWatchingButton_, 0, Qt::AlignVCenter);
    buttons->addWidget(cancelButton_, 0, Qt::AlignVCenter);
    buttons->addWidget(progress_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    confirmationLayout->addLayout(buttons);
    setAccessibleRole(*confirmation_, QAccessible::Grouping, false);
    QObject::connect(stopWatchingButton_, &QPushButton::clicked, this, [this] { confirmStopWatching(); });
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { setConfirming(false); });
    // Escape acts as "Cancel" whichever control of the panel has the focus,
    // before that control sees the key.
    cancelShortcut_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The shortcut works while the focus is on the panel or a widget inside it. It stays disabled
    // until the confirmation shows, so that Escape is otherwise left to whatever else handles it.
    cancelShortcut_->setContext(Qt::WidgetWithChildrenShortcut);
    cancelShortcut_->setEnabled(false);
    QObject::connect(cancelShortcut_, &QShortcut::activated, this, [this] { setConfirming(false); });
    stack->addWidget(confirmation_);

    // The store's last failure.
    errorRow_ = new QWidget(this);
    errorRow_->setObjectName(QStringLiteral("lastError"));
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(settingsRowSpacing);
    auto* errorSymbolLabel = makeSettingsSymbol(errorRow_, symbolColumnWidth);
    // This symbol never changes, so it is drawn once here and render() touches only the text
    // beside it.
    showSymbol(*errorSymbolLabel, errorSymbol);
    errorLabel_ = makeSettingsSecondary(errorRow_, OrvelType::caption());
    // Aligned to the top, the symbol stays beside the first line when the error text wraps.
    errorLayout->addWidget(errorSymbolLabel, 0, Qt::AlignTop);
    errorLayout->addWidget(errorLabel_, 1);
    // Read out as its text alone.
    setAccessibleRole(*errorRow_, QAccessible::StaticText, true);
    stack->addWidget(errorRow_);
    // Room below the last item keeps the items at the top, each as wide as
    // the panel and as tall as its texts need at that width (a stack aligned
    // to the top would take its preferred height and squeeze wrapped texts).
    stack->addStretch(1);
}

void RepoSettingsView::storeChanged() {
    // The store announces a change before it stores the value: draw once the
    // current task is done, once for every change until then.
    if (!renderRequest_) renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    renderRequest_->request();
}

// Can be run at any time and any number of times: each part is set from the present state, and
// what does not apply is hidden, so nothing depends on what the last pass drew.
void RepoSettingsView::render() {
    const std::string name = displayName();
    header_->setTitle(std::string(titlePrefix) + name);

    // Settings.
    const auto& settings = *store->repoSettings;
    const auto& notice = *store->capabilityNotice;
    if (settings) {
        watchingRow_->show(settings->watching ? "eye" : "pause.circle", "Watching",
                           settings->watching ? "yes" : "paused");
        // Only the ciphertext tier gets the closed lock; any other value is shown as plaintext.
        const bool ciphertext = settings->encryptionTier == RepoSettings::EncryptionTier::ciphertext;
        encryptionRow_->show(ciphertext ? "lock.fill" : "lock.open", "Encryption",
                             ciphertext ? "ciphertext" : "plaintext");
        if (!settings->watchedDirs.empty()) {
            dirsRow_->show("folder", "Watched dirs", watchedDirsValue(settings->watchedDirs));
        } else {
            dirsRow_->widget->setVisible(false);
        }
    } else {
        watchingRow_->widget->setVisible(false);
        encryptionRow_->widget->setVisible(false);
        dirsRow_->widget->setVisible(false);
    }
    // Exactly one of three things shows: the settings when there are any, else the notice, else
    // the loading text. A notice that arrives beside settings stays hidden.
    if (!settings && notice) noticeLabel_->setText(utf8(*notice));
    noticeLabel_->setVisible(!settings && notice);
    loadingLabel_->setVisible(!settings && !notice);

    // Secret broker.
    const auto& broker = store->brokerRender->value;
    // Stays empty only when the broker's status is known. Then the row and its detail show; in the
    // other cases both are hidden and the caption alone says why.
    std::optional<std::string> caption;
    if (const auto* status = std::get_if<DesktopSurfaceReducer::BrokerRender::Status>(&broker)) {
        brokerRow_->show(status->status.brokered ? "key.fill" : "key.slash",
                         DesktopSurfaceReducer::brokerTitle(status->status),
                         DesktopSurfaceReducer::brokerHeldOut(status->status));
        brokerDetail_->setText(utf8(status->status.detail));
        brokerDetail_->setVisible(true);
    } else {
        brokerRow_->widget->setVisible(false);
        brokerDetail_->setVisible(false);
        if (const auto* older = std::get_if<DesktopSurfaceReducer::BrokerRender::OlderDaemon>(&broker)) {
            caption = older->text;
        } else if (const auto* failed = std::get_if<DesktopSurfaceReducer::BrokerRender::Failed>(&broker)) {
            caption = failed->text;
        } else {
            // Any state that is neither a status, an older daemon nor a failure is shown as still
            // pending.
            caption = std::string(DesktopSurfaceReducer::brokerPending);
        }
    }
    if (caption) brokerCaption_->setText(utf8(*caption));
    brokerCaption_->setVisible(caption.has_value());

    // Stop watching.
    const auto& removing = *store->removingRepo;
    stopWatchingProjectButton_->setAccessibleName(utf8(stopWatchingAccessibilityLabel(name)));
    // A removal of any project disables this button and the confirming one, while the progress bar
    // shows only for this panel's project. With "b" being removed, the panel of "a" has both
    // buttons disabled and no bar.
    stopWatchingProjectButton_->setEnabled(!removing);
    // The button and the confirmation take turns: the flag that hides the one shows the other and
    // enables Escape.
    stopWatchingProjectButton_->setVisible(!confirmingRemove_);
    confirmationLabel_->setText(utf8(confirmationText(name)));
    confirmationLabel_->setAccessibleName(utf8(confirmationAccessibilityLabel(name)));
    stopWatchingButton_->setAccessibleName(utf8(confirmButtonAccessibilityLabel(name)));
    stopWatchingButton_->setEnabled(!removing);
    cancelButton_->setAccessibleName(utf8(cancelButtonAccessibilityLabel(name)));
    progress_->setVisible(removing && *removing == repoID);
    confirmation_->setVisible(confirmingRemove_);
    cancelShortcut_->setEnabled(confirmingRemove_);

    // The store's last failure, whichever operation left it.
    const auto& error = *store->lastError;
    // Without an error the old text stays in the label, but the row that holds it is hidden.
    if (error) {
        const QString text = utf8(*error);
        errorLabel_->setText(text);
        errorRow_->setAccessibleName(text);
    }
    errorRow_->setVisible(error.has_value());
}

void RepoSettingsView::setConfirming(bool confirming) {
    // A repeated request changes nothing and, above all, does not move the focus away from where
    // the user has put it.
    if (confirmingRemove_ == confirming) return;
    confirmingRemove_ = confirming;
    // Drawn at once, not through storeChanged(), so that the button about to take the focus is
    // already visible. The button that had the focus is hidden by the same pass, and the keyboard
    // would otherwise lose its place.
    render();
    if (confirming) {
        // The focus starts on "Cancel", so a key press made without reading the question does not
        // stop the watching.
        cancelButton_->setFocus(Qt::OtherFocusReason);
    } else {
        stopWatchingProjectButton_->setFocus(Qt::OtherFocusReason);
    }
}

// The confirmation flag is left set, so the panel goes on showing the question, with the progress
// bar once the store names this project as the one being removed.
void RepoSettingsView::confirmStopWatching() {
    // The store publishes the progress and the outcome; the disabled button
    // keeps a running removal from being asked for twice.
    store->stopWatching(repoID);
}

}  // namespace orvel::orvel_menu_bar
