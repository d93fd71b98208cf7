/*
 * Shows which paths a milestone changed and offers to restore single files or folders.
 * ChangedPathsPresentation::of() first turns the preview into plain values: which of three cases
 * applies, the cards, the folder rows and the truncation line. ChangedPathsSection::present() then
 * puts those values into widgets, reusing the cards and rows it already has. A restore button
 * passes the path its card or row currently holds to the matching callback in the section's
 * actions_. The content diff widget is supplied by the caller and placed at the bottom.
 */
#include "OrvelMenuBar/TimelineScrubberView/ChangedPathsSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/ElidedLabel.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineRestoreProposals.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using Colors = orvel_design::OrvelColors;
using TextStyle = orvel_design::OrvelType::Style;
using PathsPresentation = ChangedPathsPresentation;

namespace {

constexpr int changedPathsSectionSpacing = points(orvel_design::OrvelSpacing::s);
constexpr int cardSpacing = points(orvel_design::OrvelSpacing::xxs);
constexpr int changedPathsRowSpacing = points(orvel_design::OrvelSpacing::s);

using widget_helpers::text;

// A caption led by a symbol, wrapping, read as one sentence.
QWidget* makePathsSymbolCaption(QWidget* parent, const char* name, std::string_view symbol, std::string_view caption,
                           std::string_view spoken) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(changedPathsSectionSpacing);
    // The symbol's size is derived from the caption font, so the two stay in proportion when the
    // text style changes.
    const QFont& font = orvel_design::OrvelType::font(TextStyle::caption);
    auto* image = new SymbolLabel(symbol, Colors::secondaryText, symbolPointsFor(font), 0, row);
    image->useSecondaryStyle();
    // Aligned to the top so that the symbol stays beside the first line when the caption wraps.
    layout->addWidget(image, 0, Qt::AlignTop);
    QLabel* label = makeSecondaryCaption(row, TextStyle::caption, "text");
    label->setText(text(caption));
    layout->addWidget(label, 1);
    // The spoken text is separate because it may differ from the one shown, as it can for the
    // unavailable caption; the no-paths caption passes the same text for both.
    row->setAccessibleName(text(spoken));
    setAccessibleRole(*row, QAccessible::StaticText, true);
    return row;
}

// Auto-default is turned off so that Return in a dialog doesn't press a restore button that merely
// has the focus or comes first. The caption style is a starting point that callers may replace, as
// FolderRow does.
QPushButton* makePathsBorderless(QWidget* parent, const char* name, std::string_view title) {
    auto* button = new QPushButton(buttonText(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFlat(true);
    button->setAutoDefault(false);
    setTextStyle(*button, TextStyle::caption);
    return button;
}

}  // namespace

// Has no side effects and touches no widget. The two early returns leave the cards, folders and
// truncation empty, so present() clears whatever was listed before.
PathsPresentation PathsPresentation::of(const sm::TimelineMilestonePreview& preview, bool pathRestoreEnabled,
                              const std::optional<std::vector<sm::MilestonePathChange>>& changes, bool restoring) {
    PathsPresentation shown;
    shown.restoring = restoring;
    // Tested before the empty list, so a preview of the unsupported kind is reported as
    // unavailable and not as a milestone without changes.
    if (preview.kind() == sm::TimelineMilestonePreview::Case::unsupported) {
        shown.kind = Kind::unavailable;
        return shown;
    }
    const std::vector<std::string>& paths = preview.paths();
    if (paths.empty()) {
        shown.kind = Kind::noPaths;
        return shown;
    }
    shown.kind = Kind::paths;
    for (const std::string& path : paths) {
        Card card;
        card.path = path;
        card.offersRestore = TimelineRestoreProposals::offersFile(pathRestoreEnabled, path, changes);
        // The spoken name joins the button's title with the file's name, because a row of cards
        // would otherwise have several buttons that sound alike. It is built even when the restore
        // isn't offered, in which case the button is hidden.
        card.restoreSpoken =
            std::string(sm::RestoreCopy::restoreFile) + " " + sm::RestoreSelection::file(path).name();
        shown.cards.push_back(std::move(card));
    }
    for (std::string& folder : TimelineRestoreProposals::folderRows(pathRestoreEnabled, paths, changes)) {
        Folder row;
        row.restoreSpoken =
            std::string(sm::RestoreCopy::restoreFolder) + " " + sm::RestoreSelection::folder(folder).name();
        // Moved last, since the spoken name above still reads `folder`.
        row.path = std::move(folder);
        shown.folders.push_back(std::move(row));
    }
    // With 50 listed paths out of 120 the line reads "Showing 50 of 120 changed paths.", and the
    // spoken form adds the sentence about truncation. A truncated preview with no listed paths has
    // already returned above as noPaths.
    if (preview.truncated()) {
        const std::string counts =
            "Showing " + std::to_string(paths.size()) + " of " + std::to_string(preview.total()) + " changed paths.";
        shown.truncation = counts;
        shown.truncationSpoken = counts + " The preview is truncated.";
    }
    return shown;
}

// One changed path: its symbol, the path on at most two lines cut in the
// middle, and "Restore this file" where offered; 150 wide on a tinted,
// rounded background. Its parts are elements of their own.
class ChangedPathsSection::PathCard final : public TintedBox {
public:
    // Keeps a reference to the section and reads its actions_ when clicked. The section owns the
    // card through cardBox_, so the reference stays valid for the card's life.
    PathCard(const ChangedPathsSection& section, QWidget* parent) : TintedBox(parent), section_(section) {
        setObjectName(QStringLiteral("path-card"));
        setFixedWidth(cardWidth);
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(padding, padding, padding, padding);
        stack->setSpacing(cardSpacing);
        const QFont& mono = orvel_design::OrvelType::font(TextStyle::monoCaption);
        stack->addWidget(new SymbolLabel(PathsPresentation::cardSymbol, Colors::accent, symbolPointsFor(mono), 0, this), 0,
                         Qt::AlignLeft);
        path_ = new ElidedLabel(Qt::ElideMiddle, this, 2);
        path_->setObjectName(QStringLiteral("path"));
        setTextStyle(*path_, TextStyle::monoCaption);
        stack->addWidget(path_);
        restore_ = makePathsBorderless(this, "restore-file", sm::RestoreCopy::restoreFile);
        // The path is read from card_ at the click, not captured here. Cards are handed on to
        // other paths, and a captured path would restore the file the card showed first.
        connect(restore_, &QPushButton::clicked, this, [this] {
            if (section_.actions_.restoreFile) section_.actions_.restoreFile(card_.path);
        });
        stack->addWidget(restore_, 0, Qt::AlignLeft);
        stack->addStretch(1);
        setAccessibleRole(*this, QAccessible::Grouping, false);
    }

    // Brings a new or reused card fully up to date; each visible part that depends on the path is
    // set here, so nothing of an earlier path remains. A restore that isn't offered hides the
    // button, while one in progress just disables it.
    void present(const PathsPresentation::Card& card, bool restoring) {
        card_ = card;
        path_->setFullText(utf8(card.path));
        restore_->setVisible(card.offersRestore);
        restore_->setEnabled(!restoring);
        const QString spoken = utf8(card.restoreSpoken);
        // Set only on a difference, so that presenting the same card again doesn't report a
        // changed name to assistive tools.
        if (restore_->accessibleName() != spoken) restore_->setAccessibleName(spoken);
    }

private:
    const ChangedPathsSection& section_;
    // A copy, because the presentation passed to present() may be gone by the time the button is
    // clicked.
    PathsPresentation::Card card_;
    ElidedLabel* path_ = nullptr;
    QPushButton* restore_ = nullptr;
};

// One folder the listed paths lie in: its symbol, its path on one line cut
// in the middle, and "Restore this folder".
class ChangedPathsSection::FolderRow final : public QWidget {
public:
    // Unlike a card, a row has no flag for offering the restore: of() makes rows just for the
    // folders that TimelineRestoreProposals::folderRows() returns, so the button is part of each
    // row.
    FolderRow(const ChangedPathsSection& section, QWidget* parent) : QWidget(parent), section_(section) {
        setObjectName(QStringLiteral("folder-row"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(changedPathsRowSpacing);
        const QFont& mono = orvel_design::OrvelType::font(TextStyle::monoCaption);
        row->addWidget(new SymbolLabel(PathsPresentation::folderSymbol, Colors::accent, symbolPointsFor(mono), 0, this), 0,
                       Qt::AlignVCenter);
        path_ = new ElidedLabel(Qt::ElideMiddle, this);
        path_->setObjectName(QStringLiteral("path"));
        setTextStyle(*path_, TextStyle::monoCaption);
        row->addWidget(path_, 1, Qt::AlignVCenter);
        restore_ = makePathsBorderless(this, "restore-folder", sm::RestoreCopy::restoreFolder);
        // Replaces the caption style that makePathsBorderless() set.
        setTextStyle(*restore_, TextStyle::body);
        connect(restore_, &QPushButton::clicked, this, [this] {
            if (section_.actions_.restoreFolder) section_.actions_.restoreFolder(folder_.path);
        });
        row->addWidget(restore_, 0, Qt::AlignVCenter);
        setAccessibleRole(*this, QAccessible::Grouping, false);
    }

    // Stores the folder before a click can read it, in the same way as the card, so that a reused
    // row restores the folder it shows now.
    void present(const PathsPresentation::Folder& folder, bool restoring) {
        folder_ = folder;
        path_->setFullText(utf8(folder.path));
        restore_->setEnabled(!restoring);
        const QString spoken = utf8(folder.restoreSpoken);
        if (restore_->accessibleName() != spoken) restore_->setAccessibleName(spoken);
    }

private:
    const ChangedPathsSection& section_;
    PathsPresentation::Folder folder_;
    ElidedLabel* path_ = nullptr;
    QPushButton* restore_ = nullptr;
};

// Builds the fixed parts in the order they appear from top to bottom; cards and folder rows come
// later, from present(). `contentDiff` may be null, and then just its heading is shown.
ChangedPathsSection::ChangedPathsSection(QWidget* contentDiff, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("changed-paths"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(changedPathsSectionSpacing);

    QLabel* heading = makePlainLabel(this, text(PathsPresentation::heading));
    heading->setObjectName(QStringLiteral("changed-files-heading"));
    setTextStyle(*heading, TextStyle::headline);
    stack->addWidget(heading);

    unavailable_ = makePathsSymbolCaption(this, "preview-unavailable", PathsPresentation::unavailableSymbol,
                                     PathsPresentation::unavailableText, PathsPresentation::unavailableSpoken);
    stack->addWidget(unavailable_);
    noPaths_ = makePathsSymbolCaption(this, "preview-no-paths", PathsPresentation::noPathsSymbol, PathsPresentation::noPathsText,
                                 PathsPresentation::noPathsText);
    stack->addWidget(noPaths_);

    strip_ = new QScrollArea(this);
    strip_->setObjectName(QStringLiteral("path-cards"));
    strip_->setFrameShape(QFrame::NoFrame);
    // Neither scroll bar is drawn. Vertical scrolling isn't needed, as present() fixes the strip's
    // height to that of the tallest card; cards that don't fit the width lie beyond the strip's
    // edge.
    strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setWidgetResizable(true);
    strip_->viewport()->setAutoFillBackground(false);
    cardBox_ = new QWidget(strip_);
    cardBox_->setObjectName(QStringLiteral("path-card-row"));
    cardBox_->setAutoFillBackground(false);
    cardLayout_ = new QHBoxLayout(cardBox_);
    cardLayout_->setContentsMargins(0, 0, 0, 0);
    cardLayout_->setSpacing(changedPathsSectionSpacing);
    // Takes up the spare width, so that a few cards stay together at the leading edge.
    cardLayout_->addStretch(1);
    strip_->setWidget(cardBox_);
    setAccessibleRole(*strip_, QAccessible::Grouping, false);
    stack->addWidget(strip_);

    folderBox_ = new QWidget(this);
    folderBox_->setObjectName(QStringLiteral("folder-rows"));
    folderLayout_ = new QVBoxLayout(folderBox_);
    folderLayout_->setContentsMargins(0, 0, 0, 0);
    folderLayout_->setSpacing(changedPathsSectionSpacing);
    stack->addWidget(folderBox_);

    truncation_ = makeSecondaryCaption(this, TextStyle::caption2, "truncation");
    stack->addWidget(truncation_);

    QLabel* diffHeading = makePlainLabel(this, text(PathsPresentation::diffHeading));
    diffHeading->setObjectName(QStringLiteral("content-diff-heading"));
    setTextStyle(*diffHeading, TextStyle::headline);
    stack->addWidget(diffHeading);
    if (contentDiff) {
        // Reparenting makes the section the owner, so the widget is deleted with it.
        contentDiff->setParent(this);
        stack->addWidget(contentDiff);
    }
    // Applies an empty presentation, so that visibility and the strip's height are settled before
    // the first real one arrives.
    present(PathsPresentation{});
}

// cards_ and folders_ hold plain pointers; the widgets are deleted by their parents, cardBox_ and
// folderBox_.
ChangedPathsSection::~ChangedPathsSection() = default;

// Hands the cards out as plain widgets, in the order shown. The pointers last until a later
// present() deletes a card it has no use for.
std::vector<QWidget*> ChangedPathsSection::cards() const {
    std::vector<QWidget*> shown;
    for (const auto& [path, card] : cards_) shown.push_back(card);
    return shown;
}

std::vector<QWidget*> ChangedPathsSection::folderRows() const {
    std::vector<QWidget*> shown;
    for (const auto& [path, row] : folders_) shown.push_back(row);
    return shown;
}

// Works in two passes, first for the cards and then in the same way for the folder rows. With
// cards for A, B and C and a new list of B and D, the first pass keeps B's card, the second gives
// A's card to D, and C's card is deleted.
void ChangedPathsSection::present(const PathsPresentation& presentation) {
    unavailable_->setVisible(presentation.kind == PathsPresentation::Kind::unavailable);
    noPaths_->setVisible(presentation.kind == PathsPresentation::Kind::noPaths);
    const bool paths = presentation.kind == PathsPresentation::Kind::paths;
    strip_->setVisible(paths);

    // Cards and folder rows by path: one listed twice keeps one widget per
    // listing, in order.
    // Cards of paths no longer listed take new paths before any card is
    // made; only what is left over goes.
    std::multimap<std::string, PathCard*> unusedCards;
    // A multimap, because a path listed twice has two cards under the same key and both must
    // remain available for reuse.
    for (auto& [path, card] : cards_) unusedCards.emplace(path, card);
    cards_.clear();
    std::vector<const PathsPresentation::Card*> unplaced;
    // Sized in advance so that both passes can write by position. A null pointer marks a listing
    // that still needs a card.
    std::vector<std::pair<std::string, PathCard*>> placed(presentation.cards.size());
    for (std::size_t i = 0; i < presentation.cards.size(); ++i) {
        const PathsPresentation::Card& card = presentation.cards[i];
        // This pass has to finish before any card is handed on. Otherwise a new path early in the
        // list could take the card of a path that comes later and is still shown.
        if (auto found = unusedCards.find(card.path); found != unusedCards.end()) {
            placed[i] = {card.path, found->second};
            unusedCards.erase(found);
        }
    }
    // Taken after the first pass, whose erasures could have invalidated an earlier iterator. What
    // remains is sorted by path, so cards are handed on in that order.
    auto spare = unusedCards.begin();
    for (std::size_t i = 0; i < presentation.cards.size(); ++i) {
        const PathsPresentation::Card& card = presentation.cards[i];
        if (!placed[i].second) {
            if (spare != unusedCards.end()) {
                placed[i] = {card.path, spare->second};
                spare = unusedCards.erase(spare);
            } else {
                placed[i] = {card.path, new PathCard(*this, cardBox_)};
            }
        }
        // Also called for cards that kept their path, because the restore offer and the restoring
        // state can change while the path stays the same.
        placed[i].second->present(card, presentation.restoring);
    }
    // `spare` now stands at the first card nobody took, or at the end when there is none.
    for (auto left = spare; left != unusedCards.end(); ++left) delete left->second;
    cards_ = std::move(placed);
    std::vector<QWidget*> orderedCards;
    int stripHeight = 0;
    for (auto& [path, card] : cards_) {
        orderedCards.push_back(card);
        // Measured after present(), since the path's text and a visible restore button affect a
        // card's height. Hints of 60 and 84 give a strip of 84, and no cards give 0.
        stripHeight = std::max(stripHeight, card->sizeHint().height());
    }
    placeRowsInOrder(*cardLayout_, orderedCards);
    // Skipped when nothing changes, to avoid a needless new layout. The maximum is compared as
    // well, because the strip can happen to have the right height without being fixed to it.
    if (strip_->height() != stripHeight || strip_->maximumHeight() != stripHeight) strip_->setFixedHeight(stripHeight);

    // The same two passes as for the cards: rows that match a path first, then spare rows, then
    // new ones. They are kept apart from the cards because the widgets are of another type and
    // live in another layout.
    std::multimap<std::string, FolderRow*> unusedFolders;
    for (auto& [path, row] : folders_) unusedFolders.emplace(path, row);
    folders_.clear();
    std::vector<std::pair<std::string, FolderRow*>> placedFolders(presentation.folders.size());
    for (std::size_t i = 0; i < presentation.folders.size(); ++i) {
        const PathsPresentation::Folder& folder = presentation.folders[i];
        if (auto found = unusedFolders.find(folder.path); found != unusedFolders.end()) {
            placedFolders[i] = {folder.path, found->second};
            unusedFolders.erase(found);
        }
    }
    auto spareFolder = unusedFolders.begin();
    for (std::size_t i = 0; i < presentation.folders.size(); ++i) {
        const PathsPresentation::Folder& folder = presentation.folders[i];
        if (!placedFolders[i].second) {
            if (spareFolder != unusedFolders.end()) {
                placedFolders[i] = {folder.path, spareFolder->second};
                spareFolder = unusedFolders.erase(spareFolder);
            } else {
                placedFolders[i] = {folder.path, new FolderRow(*this, folderBox_)};
            }
        }
        placedFolders[i].second->present(folder, presentation.restoring);
    }
    for (auto left = spareFolder; left != unusedFolders.end(); ++left) delete left->second;
    folders_ = std::move(placedFolders);
    std::vector<QWidget*> orderedFolders;
    for (auto& [path, row] : folders_) orderedFolders.push_back(row);
    placeRowsInOrder(*folderLayout_, orderedFolders);
    // Hidden when it has no rows, because an empty but visible box would still add the stack's
    // spacing around it.
    folderBox_->setVisible(paths && !folders_.empty());

    truncation_->setVisible(paths && presentation.truncation.has_value());
    // Without a truncation the label keeps its old text, which isn't seen because the line above
    // has hidden it.
    if (presentation.truncation) {
        const QString line = utf8(*presentation.truncation);
        if (truncation_->text() != line) truncation_->setText(line);
        // Falls back to the line as shown when the presentation has no spoken form of it.
        truncation_->setAccessibleName(utf8(presentation.truncationSpoken.value_or(*presentation.truncation)));
    }
}

}  // namespace orvel::orvel_menu_bar
