/*
 * Builds the setup window's widgets once and afterwards redraws them from the view's fields.
 * buildLayout() fills the shared Parts struct and wires the clicks, and render() then changes
 * texts, symbols, visibility and enabled state through those pointers, so the layout has to exist
 * before the first redraw. The helpers in the unnamed namespace give rows, captions and buttons a
 * common look and accessible shape. The wording comes from authStatus, the store, the trusted
 * service state and the application-wide launchNotice and restart hook. A launch notice swaps the
 * permissions and teams for a migration text and takes away the drive and sign-in buttons.
 */
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/SetupViewParts.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/PermissionsView/PermissionsSectionView.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

// The window cannot be resized, so these numbers bound everything in it: the padding leaves 460 -
// 2 * 22 = 416 across and 710 - 2 * 22 = 666 down for the parts and the gaps between them.
constexpr int windowWidth = 460;
constexpr int windowHeight = 710;
constexpr int contentPadding = 22;
constexpr int partSpacing = 18;
constexpr int setupRowSpacing = 10;
// Fixed columns line the status rows up with each other: the title starts at 22 + 10 = 32 and the
// value at 32 + 72 + 10 = 114 from the row's left edge, whatever the symbol or the title.
constexpr int symbolColumn = 22;
constexpr int titleColumn = 72;

using widget_helpers::fromUtf8Text;

// The large title beside the header's symbol.
QFont title2Font(bool semibold) {
    // Scales a copy of the body font, so a 13 point body gives 17.55 points. The body font has to
    // be sized in points: pointSizeF() returns -1 for a font sized in pixels, and Qt rejects a
    // size that is not positive.
    QFont font = OrvelType::body();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    if (semibold) font.setWeight(QFont::DemiBold);
    return font;
}

// Between body and caption.
QFont subheadlineFont(bool semibold) {
    // Follows the body size as the title does: 13 points become 11.96.
    QFont font = OrvelType::body();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    if (semibold) font.setWeight(QFont::DemiBold);
    return font;
}

using widget_helpers::useSecondaryForeground;

// A label for text that may come from outside the application (a file, the
// worker, a hook, the update manifest): shown exactly as written, never
// interpreted as markup, with no links.
QLabel* plainLabel(QWidget* parent) { return makePlainLabel(parent); }

// A symbol image in a label that accessibility skips.
QLabel* symbolLabel(QWidget* parent, int width) {
    auto* label = new QLabel(parent);
    hideFromAccessibility(*label);
    // The width is fixed apart from the image, so changing the symbol on a redraw does not shift
    // the text beside it.
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A plain container whose elements are its child widgets, less the ones
// drawing only (symbols, dividers).
QWidget* container(QWidget* parent) {
    auto* widget = new QWidget(parent);
    setAccessibleRole(*widget, QAccessible::Client, false);
    return widget;
}

// Draws the symbol into a pixmap and puts it on the label. Colour and pixel ratio are fixed into
// the image at the time of the call, so a change of palette or screen shows only after the symbol
// is set again.
void setSetupSymbol(QLabel* label, std::string_view symbol, int points, const QColor& color = QColor()) {
    // A default-constructed QColor is invalid and stands for the label's own text colour. Tint the
    // label before calling this, since the palette is read here.
    const QColor ink = color.isValid() ? color : label->palette().color(QPalette::WindowText);
    label->setPixmap(QPixmap::fromImage(SymbolImages::image(symbol, points, ink, label->devicePixelRatioF())));
    // The symbol's name, for tools and tests that look at the drawn window.
    label->setProperty("symbol", fromUtf8Text(symbol));
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    hideFromAccessibility(*line);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Makes a button owned by its parent, with an object name for lookup. Callers place it in a layout
// and connect it themselves.
QPushButton* actionButton(QWidget* parent, std::string_view title, std::string_view symbol, const char* name) {
    auto* button = new QPushButton(SymbolImages::icon(symbol), fromUtf8Text(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    // Inside a dialog Qt makes push buttons auto-default, so one with the focus takes over the
    // Enter key. Turning that off leaves Enter to the button marked with setDefault().
    button->setAutoDefault(false);
    return button;
}

// A caption text beside a symbol, wrapping, never cut. The row is one
// element, named by the caller; its symbol and text are not announced apart.
SetupSymbolLabel captionLabel(QWidget* parent, const char* name) {
    // The result holds plain pointers to widgets that the parent owns, so the struct can be copied
    // but must not outlive them. The row is built without a name: whoever sets the text has to set
    // the row's accessible name too.
    SetupSymbolLabel label;
    label.row = new QWidget(parent);
    setAccessibleRole(*label.row, QAccessible::StaticText, true);
    label.row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(label.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    label.symbol = symbolLabel(label.row, 16);
    label.text = plainLabel(label.row);
    label.text->setFont(OrvelType::caption());
    label.text->setWordWrap(true);
    useSecondaryForeground(*label.text);
    useSecondaryForeground(*label.symbol);
    // Top alignment keeps the symbol beside the first line when the text wraps over several.
    layout->addWidget(label.symbol, 0, Qt::AlignTop);
    layout->addWidget(label.text, 1);
    return label;
}

// Builds an empty row; fillStatusRow() supplies its symbol, texts and accessible name, at first
// and on each redraw.
SetupStatusRow makeStatusRow(QWidget* parent, const char* name) {
    SetupStatusRow row;
    row.row = new SetupStatusRowWidget(parent);
    row.row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(setupRowSpacing);
    row.symbol = symbolLabel(row.row, symbolColumn);
    row.title = plainLabel(row.row);
    row.title->setFixedWidth(titleColumn);
    row.title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row.value = plainLabel(row.row);
    useSecondaryForeground(*row.value);
    layout->addWidget(row.symbol, 0, Qt::AlignVCenter);
    layout->addWidget(row.title, 0, Qt::AlignVCenter);
    layout->addWidget(row.value, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, so the three columns stay together at the left instead of
    // spreading out.
    layout->addStretch(1);
    return row;
}

// Sets the visible texts and the spoken name in one place, because the row is announced as a
// single element and the labels inside it are not read. A title "Drive" with the value "Available
// in Finder" is announced as "Drive: Available in Finder".
void fillStatusRow(const SetupStatusRow& row, std::string_view symbol, std::string_view title,
                   std::string_view value) {
    setSetupSymbol(row.symbol, symbol, 16);
    row.title->setText(fromUtf8Text(title));
    row.value->setText(fromUtf8Text(value));
    row.row->setAccessibleName(fromUtf8Text(title) + QStringLiteral(": ") + fromUtf8Text(value));
}

}  // namespace

// Makes a row that is filled once. Only the outer widget is returned, so the caller has no handle
// for changing the texts later, unlike the rows kept in Parts.
QWidget* QuillbankSetupView::statusRow(std::string_view symbol, std::string_view title, std::string_view value,
                                       QWidget* parent) {
    const auto row = makeStatusRow(parent, "status-row");
    fillStatusRow(row, symbol, title, value);
    return row.row;
}

// --- Computed texts ---

bool QuillbankSetupView::restartPending() const {
    // The order of the tests matters: a missing store ends the check before it is dereferenced,
    // and the hook is called only when it is set and the daemon is unreachable. An unset hook
    // counts as no restart pending. The answer is not cached, and one redraw asks for it several
    // times, so the hook should stay cheap.
    return store && store->daemonUnreachable.value() && OrvelMenuBarApp::upgradeRestartPending &&
           OrvelMenuBarApp::upgradeRestartPending();
}

// The first matching case wins. A pending restart comes before the launch notice, and both come
// before the sign-in state. Signed in with a lastError gives "Checking daemon"; signed in without
// a store counts as no error and gives "Available in Finder".
std::string QuillbankSetupView::driveStatusText() const {
    if (restartPending()) return "Paused until you restart";
    if (OrvelMenuBarApp::launchNotice) return "Trusted migration required";
    if (!authStatus.isSignedIn) return "Appears after sign-in";
    if (!store || !store->lastError.value()) return "Available in Finder";
    return "Checking daemon";
}

// Tests the same conditions in the same order as driveStatusText(), apart from the launch notice,
// which has no symbol of its own; a change to one order belongs in the other too. The result is a
// view, so a new case must return text that outlives the call, such as a literal.
std::string_view QuillbankSetupView::driveStatusSymbol() const {
    if (restartPending()) return OrvelSymbols::info;
    if (!authStatus.isSignedIn) return "folder.badge.questionmark";
    if (!store || !store->lastError.value()) return "folder.badge.gearshape";
    return "folder.badge.exclamationmark";
}

std::string QuillbankSetupView::headerSubtitle() const {
    if (authStatus.isSignedIn) return "Connected to " + authStatus.hostLabel();
    return "Sign in to connect this Mac";
}

// --- Layout ---

void QuillbankSetupView::buildLayout() {
    // Runs once per view, because Qt refuses a second layout on a widget that already has one.
    // Parts are added to the content layout in the order they appear from top to bottom. Widgets
    // belong to their Qt parents, and Parts only points at them.
    Parts& p = *parts_;
    setFixedSize(windowWidth, windowHeight);
    auto* content = new QVBoxLayout(this);
    content->setContentsMargins(contentPadding, contentPadding, contentPadding, contentPadding);
    content->setSpacing(partSpacing);

    // Header.
    auto* header = container(this);
    header->setObjectName(QStringLiteral("header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(setupRowSpacing);
    auto* headerSymbol = symbolLabel(header, 30);
    setSetupSymbol(headerSymbol, "externaldrive.connected.to.line.below", 26);
    // Created without a parent; headerRow->addLayout() below adopts it. The labels put in it are
    // already children of the header.
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    p.productName = new QLabel(fromUtf8Text(sync_model::Brand::productName()), header);
    p.productName->setObjectName(QStringLiteral("product-name"));
    p.productName->setTextFormat(Qt::PlainText);
    p.productName->setFont(title2Font(true));
    p.subtitle = plainLabel(header);
    p.subtitle->setObjectName(QStringLiteral("header-subtitle"));
    p.subtitle->setFont(subheadlineFont(false));
    useSecondaryForeground(*p.subtitle);
    titles->addWidget(p.productName);
    titles->addWidget(p.subtitle);
    headerRow->addWidget(headerSymbol, 0, Qt::AlignVCenter);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    content->addWidget(header);

    // Status rows.
    auto* statusBox = new QWidget(this);
    auto* status = new QVBoxLayout(statusBox);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(setupRowSpacing);
    p.app = makeStatusRow(statusBox, "status-app");
    p.account = makeStatusRow(statusBox, "status-account");
    p.drive = makeStatusRow(statusBox, "status-drive");
    p.version = makeStatusRow(statusBox, "status-version");
    for (auto* row : {p.app.row, p.account.row, p.drive.row, p.version.row}) status->addWidget(row);
    content->addWidget(statusBox);

    // Trusted mode services.
    p.trustedSection = container(this);
    // The divider and title live inside this section, so hiding the one widget removes them as
    // well and the layout closes the gap.
    p.trustedSection->setObjectName(QStringLiteral("trusted-section"));
    auto* trusted = new QVBoxLayout(p.trustedSection);
    trusted->setContentsMargins(0, 0, 0, 0);
    trusted->setSpacing(8);
    trusted->addWidget(divider(p.trustedSection));
    auto* trustedTitle = new QLabel(QStringLiteral("Trusted mode services"), p.trustedSection);
    trustedTitle->setFont(subheadlineFont(true));
    trusted->addWidget(trustedTitle);
    // One element holding the status text and the buttons, named by the status.
    p.trustedRow = new QWidget(p.trustedSection);
    setAccessibleRole(*p.trustedRow, QAccessible::Grouping, false);
    p.trustedRow->setObjectName(QStringLiteral("trusted-row"));
    auto* trustedLine = new QHBoxLayout(p.trustedRow);
    trustedLine->setContentsMargins(0, 0, 0, 0);
    trustedLine->setSpacing(setupRowSpacing);
    p.trustedSymbol = symbolLabel(p.trustedRow, symbolColumn);
    p.trustedText = plainLabel(p.trustedRow);
    p.trustedText->setFont(OrvelType::caption());
    p.trustedText->setWordWrap(true);
    useSecondaryForeground(*p.trustedText);
    p.trustedAction = actionButton(p.trustedRow, "Register", "arrow.clockwise", "trusted-action");
    // actionButton() always sets an icon. Clearing it leaves a text-only button, which saves width
    // for the status text in the same row.
    p.trustedAction->setIcon(QIcon());
    p.trustedAction->setFont(OrvelType::caption());
    p.trustedApproval = actionButton(p.trustedRow, "Open Settings", "gearshape", "trusted-approval");
    p.trustedApproval->setIcon(QIcon());
    p.trustedApproval->setFont(OrvelType::caption());
    trustedLine->addWidget(p.trustedSymbol, 0, Qt::AlignTop);
    trustedLine->addWidget(p.trustedText, 1, Qt::AlignTop);
    trustedLine->addWidget(p.trustedAction, 0, Qt::AlignTop);
    trustedLine->addWidget(p.trustedApproval, 0, Qt::AlignTop);
    trusted->addWidget(p.trustedRow);
    content->addWidget(p.trustedSection);
    connect(p.trustedAction, &QPushButton::clicked, this, [this] { requestTrustedServiceRegistration(); });
    // The hook is looked up at the click, not now, so it may be set after the window is built;
    // without it the click does nothing.
    connect(p.trustedApproval, &QPushButton::clicked, this, [] {
        if (OrvelMenuBarApp::openTrustedServiceApproval) OrvelMenuBarApp::openTrustedServiceApproval();
    });

    // The migration notice, or the permissions and teams.
    p.migrationSection = container(this);
    auto* migration = new QVBoxLayout(p.migrationSection);
    migration->setContentsMargins(0, 0, 0, 0);
    migration->setSpacing(partSpacing);
    migration->addWidget(divider(p.migrationSection));
    p.migration = captionLabel(p.migrationSection, "migration-notice");
    setSetupSymbol(p.migration.symbol, "externaldrive.badge.exclamationmark", 14, OrvelColors::secondaryLabel());
    migration->addWidget(p.migration.row);
    content->addWidget(p.migrationSection);

    // Parented to the window only for the moment: setWidget() below moves it into the scroll area,
    // which is why it is never added to the content layout itself.
    p.setupSection = container(this);
    auto* setup = new QVBoxLayout(p.setupSection);
    setup->setContentsMargins(0, 0, 0, 0);
    setup->setSpacing(partSpacing);
    setup->addWidget(divider(p.setupSection));
    p.permissions = new PermissionsSectionView(
        [weak = alive(), this](const sync_model::PermissionRow::Fix& fix) {
            // This is a plain callback, which Qt does not disconnect when the view is destroyed as
            // it does the clicked connections. The token from alive() is tested first, and `this`
            // is used only if it still locks.
            if (weak.lock()) performPermissionFix(fix);
        },
        p.setupSection);
    p.permissions->setObjectName(QStringLiteral("permissions-section"));
    setup->addWidget(p.permissions);
    setup->addWidget(divider(p.setupSection));
    // Both the factory and the panel it returns may be absent. The pointer in Parts then stays
    // null and the section ends after the divider.
    if (env_.panels.teamsPanel) {
        p.teamsPanel = env_.panels.teamsPanel(
            teamsModel,
            [weak = alive(), this] {
                if (weak.lock()) startSignIn();
            },
            p.setupSection);
        if (p.teamsPanel) setup->addWidget(p.teamsPanel);
    }
    // Keeps the permissions and teams at the top when they are shorter than the visible area.
    setup->addStretch(1);
    // The permissions and the teams scroll in the height the fixed window
    // leaves them: a team's folders, members and invitations reach far below
    // the window's bottom, and the action row stays in sight.
    p.setupScroll = new QScrollArea(this);
    p.setupScroll->setObjectName(QStringLiteral("setup-scroll"));
    p.setupScroll->setFrameShape(QFrame::NoFrame);
    // The section follows the viewport's width, so long texts can wrap within it; that matters
    // because the horizontal scroll bar is switched off.
    p.setupScroll->setWidgetResizable(true);
    p.setupScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Read by screen readers as what it scrolls.
    p.setupScroll->verticalScrollBar()->setAccessibleName(QStringLiteral("Permissions and teams"));
    p.setupScroll->viewport()->setAutoFillBackground(false);
    p.setupSection->setAutoFillBackground(false);
    // Hands ownership of the section to the scroll area. Qt needs the section's layout to be in
    // place before this call, or its contents stay invisible.
    p.setupScroll->setWidget(p.setupSection);
    // The only part added with a stretch factor, so it gets the height that the others leave.
    content->addWidget(p.setupScroll, 1);

    // The notice line.
    p.notice = captionLabel(this, "notice-line");
    content->addWidget(p.notice.row);

    // Takes over the free height when a launch notice hides the scroll area, so that the action
    // row remains at the bottom.
    content->addItem(new QSpacerItem(0, 4, QSizePolicy::Minimum, QSizePolicy::Expanding));

    // The action row.
    auto* actions = new QWidget(this);
    actions->setObjectName(QStringLiteral("action-row"));
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(setupRowSpacing);
    p.compatibilityDisabled = new QLabel(QStringLiteral("Compatibility actions disabled"), actions);
    p.compatibilityDisabled->setObjectName(QStringLiteral("compatibility-disabled"));
    p.compatibilityDisabled->setFont(OrvelType::caption());
    useSecondaryForeground(*p.compatibilityDisabled);
    // All the buttons are created here whatever the state; renderActionRow() picks which ones
    // show. Hidden ones take no room in the row.
    p.openDrive = actionButton(actions, "Open Drive", OrvelSymbols::folder, "open-drive");
    p.reconnect = actionButton(actions, "Reconnect", "arrow.triangle.2.circlepath", "reconnect");
    p.signIn = actionButton(actions, "Sign In", "person.crop.circle.badge.checkmark", "sign-in");
    p.signIn->setDefault(true);
    p.refresh = actionButton(actions, "Refresh", "arrow.clockwise", "refresh");
    p.update = actionButton(actions, "Update", "arrow.down.circle", "update");
    // The element type is spelled out because the list mixes a label with buttons, from which no
    // common pointer type would be deduced. The list order is the order from left to right.
    for (QWidget* widget : std::initializer_list<QWidget*>{p.compatibilityDisabled, p.openDrive, p.reconnect,
                                                           p.signIn, p.refresh, p.update}) {
        actionRow->addWidget(widget, 0, Qt::AlignVCenter);
    }
    actionRow->addStretch(1);
    content->addWidget(actions);
    connect(p.openDrive, &QPushButton::clicked, this, [this] { openDriveFolder(); });
    // Reconnect and Sign In start the same flow; they differ in which sign-in state shows them.
    connect(p.reconnect, &QPushButton::clicked, this, [this] { startSignIn(); });
    connect(p.signIn, &QPushButton::clicked, this, [this] { startSignIn(); });
    connect(p.refresh, &QPushButton::clicked, this, [this] { refresh(false); });
    connect(p.update, &QPushButton::clicked, this, [this] { startUpdateOrDownload(); });
}

// --- Redraw ---

void QuillbankSetupView::render() {
    // Each step defined here reads the current fields afresh, so render() can follow any change
    // without being told what changed, and repeating it with the same state gives the same window.
    renderHeader();
    renderStatusRows();
    renderTrustedSection();
    renderMiddleSection();
    renderNoticeLine();
    renderActionRow();
    renderUpdatePrompt();
    renderRecoverySheet();
}

void QuillbankSetupView::renderHeader() { parts_->subtitle->setText(fromUtf8Text(headerSubtitle())); }

void QuillbankSetupView::renderStatusRows() {
    Parts& p = *parts_;
    const bool signedIn = authStatus.isSignedIn;
    // This row is constant: the application is running whenever this code draws it.
    fillStatusRow(p.app, "checkmark.circle", "App", "Running");
    fillStatusRow(p.account,
                  signedIn ? "person.crop.circle.badge.checkmark" : "person.crop.circle.badge.exclamationmark",
                  "Account", signedIn ? "Signed in" : "Not signed in");
    fillStatusRow(p.drive, driveStatusSymbol(), "Drive", driveStatusText());
    // Symbol and text are chosen separately, the symbol from availableUpdate and the text by
    // versionText(), so a new version state may need a change in both.
    fillStatusRow(p.version, availableUpdate ? "arrow.down.circle" : "checkmark.seal", "Version", versionText());
}

void QuillbankSetupView::renderTrustedSection() {
    Parts& p = *parts_;
    // The visibility is set before the early return, so a state that has gone away hides the
    // section. The return then protects the reads of the empty optional further down.
    p.trustedSection->setVisible(trustedServiceState.has_value());
    if (!trustedServiceState) return;
    const QString status = fromUtf8Text(trustedServiceStatusText());
    setSetupSymbol(p.trustedSymbol, trustedServiceSymbol(), 16);
    p.trustedText->setText(status);
    // The row groups the text and the buttons under one name, which therefore has to change along
    // with the text.
    p.trustedRow->setAccessibleName(QStringLiteral("Trusted mode services: ") + status);
    const auto title = trustedServiceActionTitle();
    p.trustedAction->setVisible(canRequestTrustedServiceRegistration());
    // Without a title the button keeps the text it last had. Whether it shows is decided
    // separately, by the line above.
    if (title) p.trustedAction->setText(fromUtf8Text(*title));
    p.trustedApproval->setVisible(trustedServiceState->hostCase() ==
                                  sync_model::TrustedServiceHostState::Case::requiresApproval);
}

void QuillbankSetupView::renderMiddleSection() {
    Parts& p = *parts_;
    const auto& notice = OrvelMenuBarApp::launchNotice;
    // Exactly one of the migration section and the scroll area is visible, since both follow the
    // same test of the notice.
    p.migrationSection->setVisible(notice.has_value());
    p.setupScroll->setVisible(!notice.has_value());
    p.setupSection->setVisible(!notice.has_value());
    if (notice) {
        p.migration.text->setText(fromUtf8Text(*notice));
        p.migration.row->setAccessibleName(QStringLiteral("Trusted migration required: ") + fromUtf8Text(*notice));
    } else {
        // The report reaches the view only while no notice is shown. The next redraw after the
        // notice ends passes on the current one.
        p.permissions->setReport(permissionsReport);
    }
}

// One line serves two messages. A pending restart wins over the store's last error, and the error
// shows only when signed in: with an error but signed out, the line is hidden. Text and accessible
// name are set before the row is shown.
void QuillbankSetupView::renderNoticeLine() {
    Parts& p = *parts_;
    if (restartPending()) {
        const auto& presentation = sync_model::DaemonConnectionNotice::restartToFinishUpdatePresentation();
        setSetupSymbol(p.notice.symbol, OrvelSymbols::info, 14, OrvelColors::secondaryLabel());
        p.notice.text->setText(fromUtf8Text(presentation.caption));
        p.notice.row->setAccessibleName(fromUtf8Text(presentation.accessibilityLabel));
        p.notice.row->show();
    } else if (authStatus.isSignedIn && store && store->lastError.value()) {
        setSetupSymbol(p.notice.symbol, "exclamationmark.triangle", 14, OrvelColors::secondaryLabel());
        p.notice.text->setText(fromUtf8Text(*store->lastError.value()));
        p.notice.row->setAccessibleName(fromUtf8Text(*store->lastError.value()));
        p.notice.row->show();
    } else {
        // Hiding leaves the old text in place, which is harmless because each branch that shows
        // the row replaces it first.
        p.notice.row->hide();
    }
}

// With a launch notice the row holds the "Compatibility actions disabled" label, Refresh and
// Update. Without one it holds Open Drive and Reconnect when signed in, or Sign In when signed
// out, beside the same Refresh and Update.
void QuillbankSetupView::renderActionRow() {
    Parts& p = *parts_;
    const bool notice = OrvelMenuBarApp::launchNotice.has_value();
    const bool signedIn = authStatus.isSignedIn;
    p.compatibilityDisabled->setVisible(notice);
    p.openDrive->setVisible(!notice && signedIn);
    p.reconnect->setVisible(!notice && signedIn);
    p.signIn->setVisible(!notice && !signedIn);
    // Disabled while a check is running, so another click cannot ask for a second one.
    p.update->setEnabled(!isCheckingForUpdate);
    // Only the label changes; both texts lead to the same startUpdateOrDownload() handler.
    p.update->setText(availableUpdate ? QStringLiteral("Download Update") : QStringLiteral("Update"));
}

}  // namespace orvel::orvel_menu_bar
