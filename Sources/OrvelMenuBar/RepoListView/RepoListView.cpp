/*
 * Builds the dropdown's widgets once, then keeps them in step with the store. Store changes are
 * merged into single calls of render(), which refreshes the header and the main list, or, while
 * the store names an overlay, hides them with Quit and puts one panel in the list's place. Panels
 * are made and thrown away as the overlay changes, while the main list is kept. Layout requests
 * and show or hide events of the scrolled content and the onboarding sheet pass through
 * eventFilter(), which fits the dropdown's height again. Clicks and keys act on the store or on
 * the environment's hooks, and the screen follows from the next render.
 */
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QKeyEvent>
#include <QMetaObject>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/ActiveTransfersSection.hpp"
#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"
#include "OrvelMenuBar/RepoListView/ControlRow.hpp"
#include "OrvelMenuBar/RepoListView/DropdownSearchSection.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "OrvelMenuBar/RepoListView/RepoListViewSections.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"
#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"
#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/RepoListView/SearchView.hpp"
#include "OrvelMenuBar/RepoListView/TransferHistoryView.hpp"
#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

namespace {

// Shared by the caption symbols and the header's symbol, so both are drawn at one size.
constexpr int listSymbolPoints = 14;

// `name` becomes the object name and is read as Latin-1, so it must not hold UTF-8 text. The
// parent owns the line.
QFrame* makeListDivider(QWidget* parent, const char* name) {
    auto* line = new QFrame(parent);
    line->setObjectName(QString::fromLatin1(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

void setSecondary(QWidget* widget) { setSecondaryStyle(*widget); }

// The pixmap is drawn for the label's pixel ratio at this moment. A pixmap does not tell which
// symbol it shows, so the name is kept beside it as a property. The symbol is hidden from
// assistive technologies because the text next to it carries the meaning.
QLabel* makeSymbolLabel(QWidget* parent, std::string_view symbol, const QColor& color) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(QPixmap::fromImage(SymbolImages::image(symbol, listSymbolPoints, color, label->devicePixelRatioF())));
    label->setProperty("symbolName", utf8(symbol));
    hideFromAccessibility(*label);
    return label;
}

// A caption with a leading symbol, read as one sentence.
QWidget* makeListSymbolCaption(QWidget* parent, const char* name, std::string_view symbol, QLabel** text) {
    // The row comes back with an empty text; the caller fills it through `*text`. The row owns
    // that label, so the pointer is good only as long as the row lives.
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Aligned to the top, so the symbol stays beside the first line when the text wraps.
    layout->addWidget(makeSymbolLabel(row, symbol, OrvelColors::secondaryLabel()), 0, Qt::AlignTop);
    QLabel* label = makePlainLabel(row);
    label->setObjectName(QStringLiteral("text"));
    label->setFont(OrvelType::caption());
    label->setWordWrap(true);
    setSecondary(label);
    layout->addWidget(label, 1);
    setAccessibleRole(*row, QAccessible::StaticText, true);
    *text = label;
    return row;
}

}  // namespace

// The order here matters: the layout and the scroll area first, then the ticker, the main list,
// the sheet and the render request, and render() last, since it uses all of them. The widgets
// belong to their Qt parents; the members only point at them.
RepoListView::RepoListView(std::shared_ptr<SyncStore> store, RepoListViewEnvironment environment, QWidget* parent)
    : QWidget(parent), store(std::move(store)), environment_(std::move(environment)),
      sections_(std::make_unique<Sections>()) {
    setObjectName(QStringLiteral("dropdown"));
    setFixedWidth(dropdownWidth);
    setAccessibleRole(*this, QAccessible::Grouping, false);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(inset, inset, inset, inset);
    layout_->setSpacing(spacing);

    // The header.
    headerBox_ = new QWidget(this);
    headerBox_->setObjectName(QStringLiteral("header"));
    auto* header = new QHBoxLayout(headerBox_);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    headerSymbol_ = new QLabel(headerBox_);
    headerSymbol_->setObjectName(QStringLiteral("header-symbol"));
    hideFromAccessibility(*headerSymbol_);
    headerText_ = makePlainLabel(headerBox_);
    headerText_->setObjectName(QStringLiteral("header-text"));
    headerText_->setFont(OrvelType::headline());
    headerText_->setWordWrap(true);
    header->addWidget(headerSymbol_, 0, Qt::AlignVCenter);
    header->addWidget(headerText_, 1, Qt::AlignVCenter);
    setAccessibleRole(*headerBox_, QAccessible::StaticText, true);
    layout_->addWidget(headerBox_);

    // The demonstration notice under the header.
    QLabel* demoText = nullptr;
    demoNotice_ = makeListSymbolCaption(this, "demo-notice", sm::DemoBadge::symbolName(), &demoText);
    demoText->setText(utf8(sm::DemoBadge::footerText()));
    demoNotice_->setAccessibleName(utf8(sm::DemoBadge::accessibilityLabel()));
    layout_->addWidget(demoNotice_);

    // The scrolling middle: the main list's sections or the overlay panel.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport, so long texts wrap there. Without this the
    // horizontal bar, which is switched off below, would be needed to reach the cut-off part.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll_);
    content->setObjectName(QStringLiteral("content"));
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(spacing);
    mainList_ = new QWidget(content);
    mainList_->setObjectName(QStringLiteral("main-list"));
    // The list is item 0 of this layout and the stretch item 1. renderOverlay() inserts a panel at
    // index 1, between the two, so anything added before them here would shift that place.
    contentLayout->addWidget(mainList_);
    // Takes up the height left over, so a short list or panel stays at the top.
    contentLayout->addStretch(1);
    scroll_->setWidget(content);
    // Only the middle has a stretch factor, so the header and Quit keep their own heights and the
    // middle gives way when space is short.
    layout_->addWidget(scroll_, 1);

    // Quit, always below the scrolling part.
    quitBox_ = new QWidget(this);
    quitBox_->setObjectName(QStringLiteral("quit-box"));
    auto* quitLayout = new QVBoxLayout(quitBox_);
    quitLayout->setContentsMargins(0, 0, 0, 0);
    quitLayout->setSpacing(spacing);
    quitLayout->addWidget(makeListDivider(quitBox_, "quit-divider"));
    quit_ = new QPushButton(buttonText(quitTitle()), quitBox_);
    quit_->setObjectName(QStringLiteral("quit"));
    // The hook is looked up at the click; with none set the click does nothing.
    connect(quit_, &QPushButton::clicked, this, [this] {
        if (environment_.quit) environment_.quit();
    });
    quitLayout->addWidget(quit_, 0, Qt::AlignLeft);
    layout_->addWidget(quitBox_);

    // Made before buildMainList(), which hands this pointer to the transfers section.
    ticker_ = new ActivityTicker(*this, [this] { return now(); }, this);
    buildMainList();
    // The constructor's parameter `store` was moved into the member of the same name and is empty
    // by now, so from here on the member must be reached through `this->store`.
    onboarding_ = new OnboardingSheet(this->store, environment_.onboarding, this);
    onboarding_->onLayoutChange = [this] { fitToScreen(); };
    // Whatever changes the height of the middle or of the sheet asks for a
    // new layout of these two.
    content->installEventFilter(this);
    onboarding_->installEventFilter(this);

    renderRequest_ = std::make_unique<CoalescedRedraw>(this->store->runtime().main, [this] { render(); });
    storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    // The focus goes to nothing when its widget is deleted; looked at once
    // the deletion is over.
    focusChanges_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Queued with this view as its context, so the call is dropped if the view is destroyed
        // first. `now` is also null when the whole window loses the keyboard; reclaimFocus() tells
        // the two cases apart.
        if (now == nullptr) QMetaObject::invokeMethod(this, [this] { reclaimFocus(); }, Qt::QueuedConnection);
    });
    // Draws the store's present state without waiting for a first change.
    render();
}

// The base class deletes the child widgets after this class's members are gone, and a child that
// holds the focus sends focusChanged as it goes.
RepoListView::~RepoListView() {
    // The children deleted after this body must not call back into it.
    disconnect(focusChanges_);
}

void RepoListView::reclaimFocus() {
    // A window that lost the keyboard to another one keeps its focus widget;
    // only one whose focus widget is gone has none.
    QWidget* top = window();
    // This runs a turn after the focus was lost. A widget that took the focus in the meantime
    // keeps it, and a hidden dropdown takes nothing.
    if (!isVisible() || top->focusWidget() != nullptr) return;
    // Into the sheet while it covers the list, as when it was presented.
    if (onboarding_->isPresented()) {
        onboarding_->button()->setFocus(Qt::OtherFocusReason);
    } else {
        setFocus(Qt::OtherFocusReason);
    }
}

std::string RepoListView::quitTitle() { return "Quit " + sm::Brand::productName(); }

// The notice decides what follows the dash; the aggregate's summary line is only handed to it as
// input.
std::string RepoListView::headerText(const sm::MenuBarAggregate& aggregate, sm::DaemonConnectionNotice notice) {
    return sm::Brand::productName() + " \u2014 " + notice.headerSummary(aggregate.summaryLine());
}

// Only the restart notice changes what is read here; under any other notice the aggregate's label
// is read after the product name and " sync: ". A restart notice without a presentation leaves
// just the name and the colon.
std::string RepoListView::headerAccessibilityLabel(const sm::MenuBarAggregate& aggregate,
                                                   sm::DaemonConnectionNotice notice) {
    if (notice == sm::DaemonConnectionNotice::restartToFinishUpdate()) {
        const auto presentation = notice.presentation();
        return sm::Brand::productName() + ": " + (presentation ? presentation->accessibilityLabel : std::string());
    }
    return sm::Brand::productName() + " sync: " + aggregate.presentation().accessibilityLabel;
}

sm::DaemonConnectionNotice RepoListView::connectionNotice() const {
    const bool unreachable = *store->daemonUnreachable;
    bool pending = false;
    if (unreachable) {
        // A copy: the hook may be replaced while it runs.
        if (const std::function<bool()> hook = OrvelMenuBarApp::upgradeRestartPending) pending = hook();
    }
    return sm::DaemonConnectionNoticeReducer::notice(unreachable, pending);
}

// Converted to double before dividing, so fractions of a second survive: 1500 ms gives 1.5 s. The
// time comes from the store's clock, not directly from the system's.
sm::UnixTime RepoListView::now() const {
    return sm::UnixTime{static_cast<double>(store->runtime().clock->wallMillis()) / 1000.0};
}

// Runs once, from the constructor. Each section is made whatever the store holds now, and the
// boxes for drive rows, the connection notice and project rows start out empty. The order of the
// addWidget() calls is the order on screen.
void RepoListView::buildMainList() {
    Sections& s = *sections_;
    auto* list = new QVBoxLayout(mainList_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(spacing);

    list->addWidget(makeListDivider(mainList_, "search-divider"));
    s.search = new DropdownSearchSection(store, environment_.driveFolder, mainList_);
    list->addWidget(s.search);
    s.transfers = new ActiveTransfersSection(store, ticker_, mainList_);
    list->addWidget(s.transfers);
    list->addWidget(makeListDivider(mainList_, "actions-divider"));
    // A copy of its own for the closure below, which then needs neither this view nor its
    // environment. An empty hook makes the action do nothing.
    std::function<void()> reconnect = environment_.reconnect;
    s.quickActions = new QuickActionsRow(
        store, [reconnect] { if (reconnect) reconnect(); }, environment_.openWindow, environment_.quickActions,
        mainList_);
    list->addWidget(s.quickActions);

    // The box holds the drive rows' place between the quick actions and the notice, however many
    // rows there are.
    s.driveBox = new QWidget(mainList_);
    s.driveBox->setObjectName(QStringLiteral("drive-rows"));
    s.driveLayout = new QVBoxLayout(s.driveBox);
    s.driveLayout->setContentsMargins(0, 0, 0, 0);
    s.driveLayout->setSpacing(spacing);
    list->addWidget(s.driveBox);

    s.noticeBox = new QWidget(mainList_);
    s.noticeBox->setObjectName(QStringLiteral("connection-notice"));
    s.noticeLayout = new QVBoxLayout(s.noticeBox);
    s.noticeLayout->setContentsMargins(0, 0, 0, 0);
    list->addWidget(s.noticeBox);
    list->addWidget(makeListDivider(mainList_, "projects-divider"));

    // The projects, then the compact add controls.
    s.projects = new QWidget(mainList_);
    s.projects->setObjectName(QStringLiteral("projects"));
    auto* projects = new QVBoxLayout(s.projects);
    projects->setContentsMargins(0, 0, 0, 0);
    projects->setSpacing(spacing);
    // The rows get a widget to themselves, so positions in `rowsLayout` count project rows only
    // and not the divider and add controls that follow.
    auto* rows = new QWidget(s.projects);
    rows->setObjectName(QStringLiteral("repo-rows"));
    s.rowsLayout = new QVBoxLayout(rows);
    s.rowsLayout->setContentsMargins(0, 0, 0, 0);
    s.rowsLayout->setSpacing(spacing);
    projects->addWidget(rows);
    projects->addWidget(makeListDivider(s.projects, "add-divider"));
    s.compactAdd = new AddProjectControls(store, true, s.projects);
    projects->addWidget(s.compactAdd);
    list->addWidget(s.projects);

    // The empty state.
    s.empty = new QWidget(mainList_);
    s.empty->setObjectName(QStringLiteral("empty-state"));
    auto* empty = new QVBoxLayout(s.empty);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(6);
    auto* emptyLabel = new QLabel(QString::fromUtf8(emptyText.data(), static_cast<int>(emptyText.size())), s.empty);
    emptyLabel->setObjectName(QStringLiteral("empty-text"));
    emptyLabel->setFont(OrvelType::caption());
    emptyLabel->setWordWrap(true);
    setSecondary(emptyLabel);
    empty->addWidget(emptyLabel);
    // These hooks may be unset, and a set one may return null; in both cases nothing is added.
    // They are called once, while the list is built, so a control made here has to follow later
    // store changes itself.
    if (environment_.encryptNewDrive) {
        if (QWidget* control = environment_.encryptNewDrive(store, s.empty)) empty->addWidget(control);
    }
    if (environment_.recoverDrive) {
        if (QWidget* control = environment_.recoverDrive(store, s.empty)) empty->addWidget(control);
    }
    // A second instance, apart from the one under the project rows: that one is passed `true` for
    // its compact form, this one `false`.
    empty->addWidget(new AddProjectControls(store, false, s.empty));
    list->addWidget(s.empty);

    // Restore feedback.
    s.restore = new QWidget(mainList_);
    s.restore->setObjectName(QStringLiteral("restore"));
    auto* restore = new QVBoxLayout(s.restore);
    restore->setContentsMargins(0, 0, 0, 0);
    restore->setSpacing(spacing);
    restore->addWidget(makeListDivider(s.restore, "restore-divider"));
    s.progressRow = new QWidget(s.restore);
    s.progressRow->setObjectName(QStringLiteral("restoring"));
    auto* progress = new QHBoxLayout(s.progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(6);
    auto* bar = new QProgressBar(s.progressRow);
    // A range from 0 to 0 makes the bar a busy indicator without a percentage, as the progress of
    // a restore is not known here.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(16, 16);
    progress->addWidget(bar, 0, Qt::AlignVCenter);
    auto* restoring = new QLabel(QStringLiteral("Restoring\u2026"), s.progressRow);
    restoring->setFont(OrvelType::caption());
    setSecondary(restoring);
    progress->addWidget(restoring, 1, Qt::AlignVCenter);
    s.progressRow->setAccessibleName(QStringLiteral("Restoring files"));
    setAccessibleRole(*s.progressRow, QAccessible::StaticText, true);
    restore->addWidget(s.progressRow);
    s.banner = new RestoreFeedbackBanner(store, s.restore);
    restore->addWidget(s.banner);
    list->addWidget(s.restore);

    // The last error.
    s.error = new QWidget(mainList_);
    s.error->setObjectName(QStringLiteral("last-error"));
    auto* error = new QVBoxLayout(s.error);
    error->setContentsMargins(0, 0, 0, 0);
    error->setSpacing(spacing);
    error->addWidget(makeListDivider(s.error, "error-divider"));
    // The caption starts without text; `errorText` keeps its label so the message can be set
    // later.
    error->addWidget(makeListSymbolCaption(s.error, "error", "exclamationmark.bubble", &s.errorText));
    list->addWidget(s.error);

    // More, for the first project.
    s.more = new QWidget(mainList_);
    s.more->setObjectName(QStringLiteral("more"));
    auto* more = new QVBoxLayout(s.more);
    more->setContentsMargins(0, 0, 0, 0);
    more->setSpacing(spacing);
    more->addWidget(makeListDivider(s.more, "more-divider"));
    auto* moreTitle = new QLabel(QStringLiteral("More"), s.more);
    moreTitle->setFont(OrvelType::caption2());
    setSecondary(moreTitle);
    more->addWidget(moreTitle);
    // This row and the two below read `firstRepoID` when they are clicked, not now. When another
    // project becomes the first, the same rows act on that one without being made again.
    more->addWidget(new ControlRow(QStringLiteral("Reviews"), QStringLiteral("checkmark.seal"),
                                   QStringLiteral("Review a teammate's run \u2014 approve or request changes"),
                                   [this] { store->openReviews(sections_->firstRepoID); }, s.more));
    more->addWidget(new ControlRow(QStringLiteral("Search this project"), QStringLiteral("magnifyingglass"),
                                   QStringLiteral("Search this project's timeline"),
                                   [this] { store->openSearch(sections_->firstRepoID); }, s.more));
    more->addWidget(new ControlRow(QStringLiteral("Repo settings & trust"), utf8(OrvelSymbols::settings),
                                   QStringLiteral("Per-repo settings and secret-broker status"),
                                   [this] { store->openSettings(sections_->firstRepoID); }, s.more));
    list->addWidget(s.more);
}

// The notice and the overlay are read once at the start, so the steps below all work from the same
// values. It may be called at any time after construction, directly or through the render request.
void RepoListView::render() {
    const sm::DaemonConnectionNotice notice = connectionNotice();
    const std::optional<SyncStore::Overlay> overlay = *store->overlay;
    const bool overlayShown = overlay.has_value();

    headerBox_->setVisible(!overlayShown);
    demoNotice_->setVisible(!overlayShown && store->demoBadge->isDemo);
    quitBox_->setVisible(!overlayShown);
    // Disabled as well as hidden: a disabled button also ignores click() calls made from code.
    quit_->setEnabled(!overlayShown);

    if (!overlayShown) {
        const sm::MenuBarAggregate& aggregate = *store->aggregate;
        const std::string symbol = aggregate.presentation().symbolName;
        // The symbol is drawn again only when its name changes. `headerSymbolName_` starts out
        // empty, so the first name that is not empty gets drawn.
        if (symbol != headerSymbolName_) {
            headerSymbolName_ = symbol;
            headerSymbol_->setPixmap(QPixmap::fromImage(SymbolImages::image(
                symbol, listSymbolPoints, palette().color(QPalette::WindowText), headerSymbol_->devicePixelRatioF())));
            headerSymbol_->setProperty("symbolName", utf8(symbol));
        }
        const QString text = utf8(headerText(aggregate, notice));
        if (headerText_->text() != text) headerText_->setText(text);
        headerBox_->setAccessibleName(utf8(headerAccessibilityLabel(aggregate, notice)));
        // While a panel shows, the header and the list are left as they were last drawn. The
        // render that finds the overlay gone brings them up to date before the list is shown
        // again.
        renderMainList(notice);
    }
    // The add-this-Mac panel follows whether its project is still listed.
    bool projectFound = false;
    // For any other overlay the flag stays false, so it never causes a panel to be replaced in
    // renderOverlay().
    if (overlay) {
        if (const auto* c = overlay->as<SyncStore::Overlay::AddThisMac>()) {
            projectFound = store->repo(c->repoID).has_value();
        }
    }
    renderOverlay(overlay, projectFound);
    mainList_->setVisible(!overlayShown);
    ticker_->rowsChanged();
    // Fitting and chaining come after the panel and the list have their final visibility, so they
    // deal with what is shown now.
    fitToScreen();
    chainTabStops();
}

// An unchanged overlay keeps its panel, and with it typed text and focus, through the store's many
// changes. The flag adds the one case the overlay cannot show: when the project of an add-this-Mac
// panel leaves the list, the overlay is equal but the flag goes from true to false, and the panel
// is replaced by the notice text.
void RepoListView::renderOverlay(const std::optional<SyncStore::Overlay>& overlay, bool projectFound) {
    if (overlay == shownOverlay_ && projectFound == shownProjectFound_) return;
    if (overlayPanel_) {
        // Hidden at once, but deleted later from the event loop, so a panel whose own button led
        // here is not destroyed while its handler still runs.
        overlayPanel_->hide();
        overlayPanel_->deleteLater();
        overlayPanel_ = nullptr;
    }
    // Recorded before the return for a closed overlay. Otherwise, after A was opened and closed,
    // `shownOverlay_` would still hold A, and opening A again would count as unchanged and make no
    // panel.
    shownOverlay_ = overlay;
    shownProjectFound_ = projectFound;
    if (!overlay) return;
    overlayPanel_ = makePanel(*overlay);
    // A panel this build does not make still leads back to the list: the
    // header and Quit are gone while a panel shows.
    if (!overlayPanel_) overlayPanel_ = makeBackOnlyPanel(scroll_->widget());
    // The cast relies on the constructor giving the content widget a QVBoxLayout.
    auto* contentLayout = static_cast<QVBoxLayout*>(scroll_->widget()->layout());
    // The list is at 0, the panel goes to 1 and the stretch moves to 2. At most one panel is in
    // the layout, since the old one is put away above.
    contentLayout->insertWidget(1, overlayPanel_);
    // A widget made under a parent that is already visible starts out hidden.
    overlayPanel_->show();
}

// Returns null when the hook for the overlay's kind is unset or itself returns null;
// renderOverlay() then puts the back-only panel there. The panels are children of the scrolled
// content, which owns them.
QWidget* RepoListView::makePanel(const SyncStore::Overlay& overlay) {
    using O = SyncStore::Overlay;
    QWidget* content = scroll_->widget();
    if (const auto* c = overlay.as<O::TimeTravel>()) {
        return environment_.timelineScrubber ? environment_.timelineScrubber(store, c->repoID, content) : nullptr;
    }
    if (const auto* c = overlay.as<O::ResolveConflicts>()) return new ConflictResolverView(store, c->repoID, content);
    if (const auto* c = overlay.as<O::Recover>()) return new RecoverView(store, c->repoID, content);
    if (const auto* c = overlay.as<O::Reviews>()) return new ReviewsView(store, c->repoID, content);
    if (const auto* c = overlay.as<O::Search>()) return new SearchView(store, c->repoID, content);
    if (const auto* c = overlay.as<O::Settings>()) return new RepoSettingsView(store, c->repoID, content);
    if (const auto* c = overlay.as<O::EncryptDrive>()) {
        return environment_.encryptDrive ? environment_.encryptDrive(store, c->path, c->repoID, content) : nullptr;
    }
    if (const auto* c = overlay.as<O::AddThisMac>()) {
        // The panel gets the project's status as of this moment. Later changes to that status do
        // not make a new panel; only the project leaving or joining the list does.
        if (const auto repo = store->repo(c->repoID)) {
            return environment_.addThisMac ? environment_.addThisMac(store, *repo, content) : nullptr;
        }
        auto* gone = new QLabel(QString::fromUtf8(noLongerManagedText.data(),
                                                  static_cast<int>(noLongerManagedText.size())),
                                content);
        gone->setObjectName(QStringLiteral("no-longer-managed"));
        gone->setFont(OrvelType::caption());
        gone->setWordWrap(true);
        setSecondary(gone);
        return gone;
    }
    if (const auto* c = overlay.as<O::RecoverDriveKey>()) {
        if (!environment_.recoverDriveKey) return nullptr;
        // The closure holds the store weakly, so keeping it does not keep the store alive, and it
        // does nothing once the store is gone. It does not touch the panel: it clears the store's
        // overlay, and the next render takes the panel away.
        std::weak_ptr<SyncStore> weak = store;
        return environment_.recoverDriveKey(
            store, c->path,
            [weak] {
                if (const auto s = weak.lock()) {
                    s->cancelTimelineMomentum();
                    s->overlay.set(std::nullopt);
                }
            },
            content);
    }
    // Reached by whatever kind was not matched above, so a new kind of overlay needs its own test
    // before this line or it shows the transfer history.
    return new TransferHistoryView(store, content);
}

QWidget* RepoListView::makeBackOnlyPanel(QWidget* parent) {
    auto* header = new OverlayHeader(std::string(), std::string(), OverlayHeader::backToList(store), parent);
    header->setObjectName(QStringLiteral("panel-unavailable"));
    // Hides the box around the title, which would be blank. This counts on the back control not
    // being inside that box.
    header->titleLabel()->parentWidget()->hide();
    return header;
}

// Only watches: the base class's answer is returned, so the events still reach the widgets they
// were sent to.
bool RepoListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->widget() || watched == onboarding_) {
        switch (event->type()) {
            case QEvent::LayoutRequest:
                // The layout's own answer to the request, done first, so the
                // new height is set before anything is painted.
                if (QLayout* layout = static_cast<QWidget*>(watched)->layout()) layout->activate();
                relayout();
                break;
            case QEvent::Show:
            case QEvent::Hide:
                // Sent from within the widget's own show or hide, so the new fit is requested for
                // later instead of being done in the middle of it.
                requestRelayout();
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RepoListView::keyPressEvent(QKeyEvent* event) {
    // The keypad flag is dropped so that it cannot spoil the comparisons below. Any other modifier
    // still counts: Shift with Escape is not the sheet's key.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Escape while the onboarding sheet shows is the sheet's button, also
    // when the dropdown itself has the focus (the popup would close).
    if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier && onboarding_->isPresented()) {
        onboarding_->button()->click();
        event->accept();
        return;
    }
    // Control-Q is Quit's key, while Quit is shown; it reaches the dropdown
    // from whichever of its controls has the focus.
    if (event->key() == Qt::Key_Q && modifiers == Qt::ControlModifier && quitBox_->isVisibleTo(this)) {
        quit_->click();
        event->accept();
        return;
    }
    // Keys not used here go to the base class, which lets Escape close a popup.
    QWidget::keyPressEvent(event);
}

// The base class paints first; only then are the waiting rows asked for, through the render
// request and not within the paint event. exchange() clears the flag as it reads it, and
// `painted_` keeps later paints from coming back here.
bool RepoListView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Paint && !painted_) {
        painted_ = true;
        if (std::exchange(rowsPending_, false) && renderRequest_) renderRequest_->request();
    }
    return handled;
}

// Runs each time the dropdown is shown, so the store's start() has to bear repeated calls.
// render() is called directly, not requested, so the first paint already shows the current state.
void RepoListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    store->start();
    render();
}

}  // namespace orvel::orvel_menu_bar
