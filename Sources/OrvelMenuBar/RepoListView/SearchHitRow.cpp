/*
 * Shows one search hit as a button-like row and runs what a click on it means. The constructor
 * builds the labels to suit the hit's kind, and refresh fills them, at first and again whenever
 * present brings a newer hit. A click goes through runAction, which reads the hit held at that
 * moment and either reveals a drive path or opens the deleted-file panel and starts its search.
 * The static text helpers work from a hit alone, except accessibleLabel, which also looks the
 * project up in the store.
 */
#include "OrvelMenuBar/RepoListView/SearchHitRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include <utility>
#include <variant>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/ElidedLabel.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using sync_model::DropdownSearchHit;

constexpr int hitRowSpacing = 6;
constexpr int hitRowLineSpacing = 1;

}  // namespace

SearchHitRow::SearchHitRow(std::shared_ptr<SyncStore> storeIn, DropdownSearchHit hit, DriveFolderLookup driveFolder,
                           QWidget* parent)
    : QAbstractButton(parent), store(std::move(storeIn)), hit_(std::move(hit)), driveFolder_(std::move(driveFolder)) {
    setObjectName(QStringLiteral("searchHitRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(hitRowSpacing);
    symbol_ = makeRowSymbol(this, "symbol");
    row->addWidget(symbol_, 0, Qt::AlignVCenter);

    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(hitRowLineSpacing);
    // The kind is read from hit_, since the parameter has already been moved from. It settles
    // fonts, eliding, the second line, focus and role once for the row's whole life, so present
    // must be given a hit of the same kind.
    const bool omni = std::holds_alternative<DropdownSearchHit::Omni>(hit_.value());
    if (omni) {
        title_ = new ElidedLabel(Qt::ElideRight, this);
        title_->setFont(OrvelType::body());
    } else {
        // Paths are cut in the middle, which keeps the start of the path and the file name at its
        // end readable.
        title_ = new ElidedLabel(Qt::ElideMiddle, this);
        title_->setFont(OrvelType::monospacedCaption());
    }
    title_->setObjectName(QStringLiteral("hitTitle"));
    lines->addWidget(title_);
    // A drive path has no second line: detail_ stays null for the row's life, and code that
    // touches it has to allow for that.
    if (!std::holds_alternative<DropdownSearchHit::DrivePath>(hit_.value())) {
        detail_ = omni ? new ElidedLabel(Qt::ElideRight, this) : makePlainLabel(this);
        detail_->setObjectName(QStringLiteral("hitDetail"));
        detail_->setFont(OrvelType::caption2());
        setSecondaryStyle(*detail_);
        lines->addWidget(detail_);
    }
    row->addLayout(lines, 1);
    row->addStretch(0);

    if (omni) {
        // Not a button: one element whose sentence says it all.
        setFocusPolicy(Qt::NoFocus);
        setAccessibleRole(*this, QAccessible::StaticText, true);
    } else {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // The button's own element carries the sentence; its texts are not
        // read apart.
        hideFromAccessibility(*title_);
        if (detail_) hideFromAccessibility(*detail_);
    }
    // Clicks on the texts reach the row.
    for (QWidget* child : {static_cast<QWidget*>(symbol_), static_cast<QWidget*>(title_)}) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    if (detail_) detail_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A content hit's row is connected too, but runAction has no branch for that kind, so its
    // click does nothing.
    connect(this, &QAbstractButton::clicked, this, [this] { runAction(); });
    // Comes last because it writes to the labels made above.
    refresh();
}

SearchHitRow::~SearchHitRow() = default;

void SearchHitRow::present(DropdownSearchHit hit) {
    // Told again at every redraw: the sentence of a deleted file follows the
    // project list.
    hit_ = std::move(hit);
    refresh();
}

// Has to agree with the kinds runAction handles and with the focus policy and cursor chosen in the
// constructor.
bool SearchHitRow::isActionable() const noexcept {
    return !std::holds_alternative<DropdownSearchHit::Omni>(hit_.value());
}

std::string_view SearchHitRow::symbolName(const DropdownSearchHit& hit) {
    if (std::holds_alternative<DropdownSearchHit::DrivePath>(hit.value())) return OrvelSymbols::folder;
    if (std::holds_alternative<DropdownSearchHit::Ghost>(hit.value())) return OrvelSymbols::restore;
    // The remaining kind is taken by elimination; std::get would throw for an alternative not
    // handled above.
    return std::get<DropdownSearchHit::Omni>(hit.value()).hit.verified ? "checkmark.seal.fill" : "questionmark.diamond";
}

// An unverified hit with the summary "Edited notes" gives "Edited notes · UNVERIFIED".
std::string SearchHitRow::omniDetail(const sync_model::OmniHit& hit) {
    return hit.summary + (hit.verified ? " \u00b7 verified" : " \u00b7 UNVERIFIED");
}

std::string SearchHitRow::accessibleLabel(const SyncStore& store, const DropdownSearchHit& hit) {
    if (const auto* drive = std::get_if<DropdownSearchHit::DrivePath>(&hit.value())) {
        return "Open " + drive->path + " in Finder";
    }
    if (const auto* ghost = std::get_if<DropdownSearchHit::Ghost>(&hit.value())) {
        const auto& deleted = ghost->hit;
        const auto project = store.repo(ghost->repoID);
        // Restoring is offered only if the project is still listed, has pathRestore set and the
        // deletion record passes the check. The order matters: the test of project guards the
        // reads through it. A project gone from the list therefore gets the "unavailable"
        // sentence.
        const bool restorable = project && project->pathRestore &&
                                sync_model::RestoreAvailability::canRestoreDeletedFile(
                                    deleted.reason, deleted.lastLiveCommit, deleted.path);
        if (restorable) {
            return deleted.path + ", historical deletion record. Open deleted-file history to restore it.";
        }
        return deleted.path + ", historical deletion record. " + std::string(sync_model::RestoreCopy::singleFileUnavailable);
    }
    const auto& content = std::get<DropdownSearchHit::Omni>(hit.value()).hit;
    return content.title + ": " + content.summary + ". " +
           (content.verified ? "Provenance verified." : "Unverified \u2014 verify before trust.");
}

void SearchHitRow::runAction() {
    if (const auto* drive = std::get_if<DropdownSearchHit::DrivePath>(&hit_.value())) {
        revealDrivePath(drive->path);
    } else if (const auto* ghost = std::get_if<DropdownSearchHit::Ghost>(&hit_.value())) {
        openDeletedFile(ghost->repoID, ghost->hit.path);
    }
}

void SearchHitRow::revealDrivePath(const std::string& path) const {
    // Calling an empty std::function would throw, so a row made without a lookup stops here, as
    // does one whose runtime has no desktop.
    if (!driveFolder_ || !store->runtime().desktop) return;
    // Looked up at each click rather than kept, so a drive folder that has moved since the row was
    // made is still found.
    const auto folder = driveFolder_();
    if (!folder) return;
    // A path is written by whichever machine named the file: one that would
    // lead out of the drive folder is not shown.
    const auto item = driveItemPath(*folder, path);
    if (!item) return;
    store->runtime().desktop->revealItems({*item});
}

void SearchHitRow::openDeletedFile(const std::string& repoID, const std::string& path) const {
    store->overlay.set(SyncStore::Overlay::recover(repoID));
    // The search is a later task, posted once the overlay has been set. It copies both strings
    // because the arguments refer into this row's hit_, which may be replaced or destroyed before
    // the task runs. The weak pointer keeps a waiting task from prolonging the store's life; if
    // the store is gone, nothing is searched.
    store->runtime().main->post([weak = std::weak_ptr<SyncStore>(store), repoID, path] {
        if (const auto alive = weak.lock()) alive->searchGhosts(repoID, path);
    });
}

void SearchHitRow::refresh() {
    showRowSymbol(*symbol_, symbolName(hit_), OrvelColors::secondaryLabel());
    QString title;
    // Filled for just the kinds whose constructor branch made detail_, so the dereference below
    // never meets the null label of a drive path.
    std::optional<QString> detail;
    if (const auto* drive = std::get_if<DropdownSearchHit::DrivePath>(&hit_.value())) {
        title = utf8(drive->path);
    } else if (const auto* ghost = std::get_if<DropdownSearchHit::Ghost>(&hit_.value())) {
        title = utf8(ghost->hit.path);
        detail = utf8(deletionRecordCaption);
    } else {
        const auto& content = std::get<DropdownSearchHit::Omni>(hit_.value()).hit;
        title = utf8(content.title);
        detail = utf8(omniDetail(content));
    }
    setLabelOrElidedText(*title_, title);
    if (detail) setLabelOrElidedText(*detail_, *detail);
    const QString name = utf8(accessibleLabel(*store, hit_));
    // Compared first, so that a redraw with the same sentence does not set the name again.
    if (accessibleName() != name) setAccessibleName(name);
}

// QAbstractButton leaves painting to its subclasses. The symbol and texts are child widgets that
// paint themselves, so the row itself adds only the focus frame, without which keyboard users
// could not see which hit Space would activate.
void SearchHitRow::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    QPainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

}  // namespace orvel::orvel_menu_bar
