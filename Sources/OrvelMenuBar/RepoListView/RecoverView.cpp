#include "OrvelMenuBar/RepoListView/RecoverView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

namespace orvel::orvel_menu_bar {

namespace {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;

constexpr int recoverPanelSpacing = 10;
constexpr int recoverHitLineSpacing = 1;
constexpr int recoverHitSymbolSpacing = 6;
constexpr std::string_view hitSymbol = "doc.badge.clock";


// A plain-text label in the secondary style that wraps instead of being cut,
// inside a word too where one is wider than the panel.
QLabel* makeRecoverSecondary(QWidget* parent, const QFont& font, const char* name) {
    QLabel* label = makeWrappingSecondaryLabel(parent, font);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

using widget_helpers::setTextIfChanged;

}  // namespace

void runGhostSearch(const std::shared_ptr<SyncStore>& store, const std::string& repoID,
                    const std::function<std::string()>& query, SyncStore::Completion done) {
    if (!store) return;
    store->searchGhosts(repoID, query ? query() : std::string(), std::move(done));
}

// One deletion record: the symbol, the path and (when restorable) "Restore";
// under them the reason and the time; then, when the file cannot be restored
// on its own, the notice saying so. A container element: its texts and its
// button stay reachable one by one.
class RecoverView::HitRow final : public QWidget {
public:
    HitRow(RecoverView& view, QWidget* parent) : QWidget(parent), view_(view) {
        setObjectName(QStringLiteral("hitRow"));
        auto* lines = new QVBoxLayout(this);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(recoverHitLineSpacing);
        auto* top = new QHBoxLayout;
        top->setContentsMargins(0, 0, 0, 0);
        top->setSpacing(recoverHitSymbolSpacing);
        QLabel* symbol = makeRowSymbol(this, "symbol");
        showRowSymbol(*symbol, hitSymbol, OrvelColors::secondaryLabel());
        top->addWidget(symbol, 0, Qt::AlignVCenter);
        // A path from the worker may hold a name longer than the row: it
        // wraps inside the name rather than pushing "Restore" out of sight.
        path_ = makeWrappingLabel(this, OrvelType::body());
        path_->setObjectName(QStringLiteral("hitPath"));
        top->addWidget(path_, 1, Qt::AlignVCenter);
        restore_ = new QPushButton(utf8(sm::RestoreCopy::restoreDeleted), this);
        restore_->setObjectName(QStringLiteral("restore"));
        restore_->setAutoDefault(false);
        connect(restore_, &QPushButton::clicked, this, [this] { view_.restore(hit_); });
        top->addWidget(restore_, 0, Qt::AlignVCenter);
        lines->addLayout(top);
        detail_ = makeRecoverSecondary(this, OrvelType::caption(), "hitDetail");
        lines->addWidget(detail_);
        notice_ = makeRecoverSecondary(this, OrvelType::caption2(), "singleFileNotice");
        notice_->setText(utf8(sm::RestoreCopy::singleFileUnavailable));
        lines->addWidget(notice_);
        setAccessibleRole(*this, QAccessible::Grouping, false);
    }

    void present(const sm::GhostHit& hit, const std::string& displayName, bool restorable, bool restoring) {
        hit_ = hit;
        setTextIfChanged(*path_, utf8(hit.path));
        setTextIfChanged(*detail_, utf8(RecoverView::reasonLabel(hit.reason)) + QStringLiteral(" \u00b7 ") +
                                       view_.timeFormat_.mediumDateShortTime(hit.killedAt));
        const QString spoken = utf8(RecoverView::restoreAccessibleName(displayName));
        if (restore_->accessibleName() != spoken) restore_->setAccessibleName(spoken);
        restore_->setEnabled(!restoring);
        restore_->setVisible(restorable);
        notice_->setVisible(!restorable);
    }

    QPushButton* restoreButton() const noexcept { return restore_; }

private:
    RecoverView& view_;
    sm::GhostHit hit_;
    QLabel* path_ = nullptr;
    QPushButton* restore_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* notice_ = nullptr;
};

RecoverView::RecoverView(std::shared_ptr<SyncStore> storeIn, std::string repoIDIn, QWidget* parent,
                         TimeFormat timeFormat)
    : QWidget(parent), store(std::move(storeIn)), repoID(std::move(repoIDIn)), timeFormat_(std::move(timeFormat)) {
    setObjectName(QStringLiteral("recoverView"));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(recoverPanelSpacing);

    header_ = new OverlayHeader(std::string(titlePrefix) + repoID, std::string(OrvelSymbols::history),
                                OverlayHeader::backToList(store), this);
    stack->addWidget(header_);

    explanation_ = makeRecoverSecondary(this, OrvelType::caption(), "explanation");
    explanation_->setText(
        utf8(sm::Brand::productName()) +
        QStringLiteral(" keeps deleted and refactored records queryable (Spectrel, GC-proof). Search a filename to "
                       "inspect its history, or restore one file as it was before it was deleted. Everything else "
                       "stays as it is now."));
    stack->addWidget(explanation_);

    auto* searchRow = new QHBoxLayout;
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("query"));
    field_->setPlaceholderText(utf8(fieldPlaceholder));
    // Return in the field reaches the panel, which starts the search.
    searchRow->addWidget(field_, 1, Qt::AlignVCenter);
    findButton_ = new QPushButton(utf8(findTitle), this);
    findButton_->setObjectName(QStringLiteral("find"));
    findButton_->setDefault(true);
    connect(findButton_, &QPushButton::clicked, this, [this] { startSearch(); });
    searchRow->addWidget(findButton_, 0, Qt::AlignVCenter);
    stack->addLayout(searchRow);

    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    hideFromAccessibility(*divider);
    stack->addWidget(divider);

    message_ = makeRecoverSecondary(this, OrvelType::caption(), "message");
    stack->addWidget(message_);

    hitList_ = new QWidget(this);
    hitList_->setObjectName(QStringLiteral("hits"));
    hitLayout_ = new QVBoxLayout(hitList_);
    hitLayout_->setContentsMargins(0, 0, 0, 0);
    hitLayout_->setSpacing(recoverPanelSpacing);
    setAccessibleRole(*hitList_, QAccessible::List, false);
    stack->addWidget(hitList_);
    // Room below the last item keeps the items at the top, each as wide as
    // the panel and as tall as its texts need at that width (a stack aligned
    // to the top would take its preferred height and squeeze wrapped texts).
    stack->addStretch(1);

    setTabOrder(header_->backButton(), field_);
    setTabOrder(field_, findButton_);

    // Over everything else: presented while the store confirms a restore.
    confirmation_ = new RestoreConfirmation(store, this);

    renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    storeChanges_ = renderRequest_->observe(store->objectWillChange);
    render();
}

RecoverView::~RecoverView() {
    storeChanges_.reset();
    renderRequest_.reset();
}

std::string RecoverView::query() const { return field_->text().toStdString(); }

void RecoverView::startSearch() {
    store->runtime().main->post([weak = std::weak_ptr<bool>(alive_), this] {
        if (!weak.lock()) return;
        runGhostSearch(store, repoID, [this] { return query(); });
    });
}

void RecoverView::keyPressEvent(QKeyEvent* event) {
    // "Find" is the panel's default action: Return typed in the field (which
    // passes it on) or anywhere else in the panel that does not take it.
    // A modified Return (Shift, Control, …) is no default action.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        if (findButton_->isEnabled()) startSearch();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool RecoverView::isRestorable(const std::optional<sm::RepoStatus>& repo, const sm::GhostHit& hit) {
    return repo && repo->pathRestore &&
           sm::RestoreAvailability::canRestoreDeletedFile(hit.reason, hit.lastLiveCommit, hit.path);
}

std::string RecoverView::displayName(const sm::GhostHit& hit, const std::vector<sm::GhostHit>& among) {
    std::vector<std::string> paths;
    paths.reserve(among.size());
    for (const auto& other : among) paths.push_back(other.path);
    return sm::TimelineScrubberViewModel::deletedFileConfirmationName(hit.path, paths);
}

std::string RecoverView::reasonLabel(std::string_view reason) {
    if (reason == renamedReason) return "Moved or renamed";
    return std::string(reason);
}

std::string RecoverView::emptyResultText(const std::string& lastQuery) {
    if (lastQuery.empty()) return "Enter a filename to search.";
    return "No historical deletion records for \u201c" + lastQuery + "\u201d.";
}

std::string RecoverView::fieldAccessibleName(std::string_view projectName) {
    return "Search historical deletion records for " + std::string(projectName);
}

std::string RecoverView::restoreAccessibleName(std::string_view hitName) {
    return "Restore " + std::string(hitName) + " as it was before it was deleted";
}

void RecoverView::restore(const sm::GhostHit& hit) {
    if (store->restorePhase->isRunning()) return;
    const auto repo = store->repo(repoID);
    if (!repo) return;
    if (!isRestorable(repo, hit) || !hit.lastLiveCommit || hit.lastLiveCommit->empty()) return;
    // Only a record listed here, found for this project.
    const std::vector<sm::GhostHit>& listed = shownHits();
    if (std::find(listed.begin(), listed.end(), hit) == listed.end()) return;
    const std::string name = displayName(hit, listed);
    const sm::UnixTime now{static_cast<double>(store->runtime().clock->wallMillis()) / 1000.0};
    sm::RestoreIntent intent;
    intent.repoID = repoID;
    intent.targetSnapshotID = *hit.lastLiveCommit;
    intent.targetLabel = name;
    intent.presentCheckpointName = sm::TimelineReducer::defaultCheckpointName(now);
    intent.selection = sm::RestoreSelection::deletedFile(hit.path);
    intent.willRemove = false;
    intent.confirmationName = name;
    store->proposeRestore(intent, std::string(restoreTimeLabel));
}

const std::vector<sm::GhostHit>& RecoverView::shownHits() const {
    // The store keeps the records of the last search, whichever project it
    // was made for: only this project's are listed (and restored) here.
    static const std::vector<sm::GhostHit> none;
    return *store->ghostRepoID == repoID ? *store->ghostHits : none;
}

void RecoverView::render() {
    const auto repo = store->repo(repoID);
    const std::string name = repo ? repo->name : repoID;
    header_->setTitle(std::string(titlePrefix) + name);
    const QString fieldLabel = utf8(fieldAccessibleName(name));
    if (field_->accessibleName() != fieldLabel) field_->setAccessibleName(fieldLabel);

    const std::vector<sm::GhostHit>& hits = shownHits();
    renderHits(hits, repo);
    if (!hits.empty()) {
        message_->hide();
        hitList_->show();
        return;
    }
    hitList_->hide();
    const bool searchedHere = *store->ghostRepoID == repoID;
    setTextIfChanged(*message_, utf8(emptyResultText(searchedHere ? *store->ghostQuery : std::string())));
    message_->show();
}

void RecoverView::renderHits(const std::vector<sm::GhostHit>& hits, const std::optional<sm::RepoStatus>& repo) {
    // Rows are kept by their hit's `id`: a hit still listed keeps its row,
    // which is only told the new state and moved into place.
    const bool restoring = store->restorePhase->isRunning();
    const auto present = [&](HitRow* row, const sm::GhostHit& hit) {
        row->present(hit, displayName(hit, hits), isRestorable(repo, hit), restoring);
    };
    const std::vector<HitRow*> unused = keepRowsByKey(
        rows_, hits, [](const sm::GhostHit& hit) { return hit.id(); },
        [&](const sm::GhostHit& hit) {
            auto* row = new HitRow(*this, hitList_);
            present(row, hit);
            return row;
        },
        present);
    for (HitRow* row : unused) delete row;

    std::vector<QWidget*> ordered;
    for (auto& [key, row] : rows_) ordered.push_back(row);
    placeRowsInOrder(*hitLayout_, ordered);
    QWidget* previous = findButton_;
    for (auto& [key, row] : rows_) {
        setTabOrder(previous, row->restoreButton());
        previous = row->restoreButton();
    }
}

}  // namespace orvel::orvel_menu_bar
