/*
 * Shows one project's pending conflict and lets the user settle it. A store change reaches
 * render(), which reads the conflict afresh and fills the two sides, the option buttons and the
 * staging area from it. A click on an option runs choose(), where the reducer turns the option
 * into an action. Keeping or taking a side is held in `pending_` until "Stage resolution" hands it
 * to the store, while a restore goes at once to the store as a proposal. The conflict is read
 * again at each of these steps, because it may have gone since the last drawing.
 */
#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"

#include <QAccessible>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"
#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

namespace {

constexpr int symbolTitleSpacing = 8;

constexpr std::string_view titlePrefix = "Resolve conflicts \u2014 ";
constexpr std::string_view headerSymbol = "exclamationmark.arrow.triangle.2.circlepath";
constexpr std::string_view explanationTail =
    " never auto-discards a conflict. You can keep your version, take the incoming version, or restore the whole "
    "project to an earlier point. A restore saves your current work as a checkpoint first.";
constexpr std::string_view noConflictText = "No conflict to resolve for this repo.";
constexpr std::string_view keepMineStaging =
    "Stage your version for resolution. Compatibility controls do not yet apply or checkpoint this choice.";
constexpr std::string_view takeTheirsStaging =
    "Stage the incoming version for resolution. Compatibility controls do not yet apply or checkpoint this choice.";
constexpr std::string_view priorVersionTail =
    ". Restore the whole project to this point. Your current work is saved first as a checkpoint.";

// A restore is deliberately not staged: it has its own proposal in the store, so the staging area
// and the Return key must not act on it. No action at all gives false too.
bool isStaged(const std::optional<sm::ConflictResolutionAction>& action) {
    return action && (action->actionCase() == sm::ConflictResolutionAction::Case::keepMine ||
                      action->actionCase() == sm::ConflictResolutionAction::Case::takeTheirs);
}

}  // namespace

// --- Texts ---

std::string ConflictResolverView::sideAccessibleName(const std::string& label, const sm::ConflictSide& side) {
    // The label "Yours" with the summary "2 edits" gives "Yours: 2 edits, " followed by the
    // provenance sentence.
    return label + ": " + side.summary + ", " + side.provenance.provenanceSentence();
}

std::string ConflictResolverView::optionAccessibleName(const sm::ConflictResolutionOption& option,
                                                       const std::string& filename) {
    std::string name = option.title() + " for " + filename;
    // The tail begins with a full stop and so closes the name as a sentence: an option titled T
    // for a.txt reads "T for a.txt. Restore the whole project to this point. …". The button's
    // visible title stays just T.
    if (option.optionCase() == sm::ConflictResolutionOption::Case::restorePriorVersion) name += priorVersionTail;
    return name;
}

std::string ConflictResolverView::stagingText(const sm::ConflictResolutionAction& action) {
    switch (action.actionCase()) {
        case sm::ConflictResolutionAction::Case::keepMine:
            return std::string(keepMineStaging);
        case sm::ConflictResolutionAction::Case::takeTheirs:
            return std::string(takeTheirsStaging);
        case sm::ConflictResolutionAction::Case::restore:
            // A restore has no staging text and falls through to the empty string below.
            break;
    }
    return {};
}

// --- Building ---

ConflictResolverView::ConflictResolverView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent,
                                           DisplayTime time)
    : ConflictResolverView(store, std::move(repoID), nullptr, parent, std::move(time)) {}

// A null `conflicts` selects the store's own pendingConflict() as the source. That default
// captures the member `store`, not the parameter, which has been moved from by then; so `store`
// has to be declared before `conflicts_` in the class, since members are initialised in
// declaration order.
ConflictResolverView::ConflictResolverView(std::shared_ptr<SyncStore> storeIn, std::string repoIDIn,
                                           ConflictSource conflicts, QWidget* parent, DisplayTime time)
    : QWidget(parent),
      store(std::move(storeIn)),
      repoID(std::move(repoIDIn)),
      conflicts_(conflicts ? std::move(conflicts)
                           : ConflictSource([weak = std::weak_ptr<SyncStore>(store)](const std::string& id) {
                                 // The source holds the store weakly, so a copy of it does not
                                 // keep the store alive. A store that is gone, or was null from
                                 // the start, reads as no conflict.
                                 const auto shared = weak.lock();
                                 return shared ? shared->pendingConflict(id) : std::nullopt;
                             })),
      time_(std::move(time)) {
    setObjectName(QStringLiteral("conflict-resolver"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeading);

    // The identifier stands in the title only until the render() at the end of the constructor,
    // which puts the project's name there if the store knows it.
    header_ = new OverlayHeader(std::string(titlePrefix) + repoID, std::string(headerSymbol),
                                OverlayHeader::backToList(store), this);
    layout->addWidget(header_);

    explanation_ = new QLabel(this);
    explanation_->setObjectName(QStringLiteral("explanation"));
    // Plain text keeps Qt from guessing whether the string is rich text and reading characters in
    // it as markup.
    explanation_->setTextFormat(Qt::PlainText);
    styleSecondaryLabel(*explanation_, OrvelType::caption());
    explanation_->setText(utf8(sm::Brand::productName() + std::string(explanationTail)));
    layout->addWidget(explanation_);

    noConflict_ = new QLabel(utf8(noConflictText), this);
    noConflict_->setObjectName(QStringLiteral("no-conflict"));
    styleSecondaryLabel(*noConflict_, OrvelType::caption());
    layout->addWidget(noConflict_);

    sidesDivider_ = makeDivider("sides-divider");
    layout->addWidget(sidesDivider_);
    mine_ = makeSideRow("mine");
    layout->addWidget(mine_.row);
    theirs_ = makeSideRow("theirs");
    layout->addWidget(theirs_.row);
    optionsDivider_ = makeDivider("options-divider");
    layout->addWidget(optionsDivider_);

    // The option buttons, one per option, kept by position.
    optionsBox_ = new QWidget(this);
    optionsBox_->setObjectName(QStringLiteral("options"));
    setAccessibleRole(*optionsBox_, QAccessible::Grouping, false);
    optionsLayout_ = new QVBoxLayout(optionsBox_);
    optionsLayout_->setContentsMargins(0, 0, 0, 0);
    // The options are elements of the panel's stack: 10 points apart too.
    optionsLayout_->setSpacing(10);
    layout->addWidget(optionsBox_);

    // "Restoring…" while a restore runs: one element for assistive tools.
    restoring_ = new QWidget(this);
    restoring_->setObjectName(QStringLiteral("restoring"));
    auto* restoringLayout = new QHBoxLayout(restoring_);
    restoringLayout->setContentsMargins(0, 0, 0, 0);
    restoringLayout->setSpacing(8);
    auto* spinner = new QProgressBar(restoring_);
    spinner->setObjectName(QStringLiteral("restoring-indicator"));
    // The 0 to 0 range makes this a moving busy bar: the panel knows that a restore runs, not how
    // far it has come.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(32, 8);
    auto* restoringText = new QLabel(QStringLiteral("Restoring\u2026"), restoring_);
    restoringText->setObjectName(QStringLiteral("restoring-text"));
    restoringText->setFont(OrvelType::caption());
    setSecondaryStyle(*restoringText);
    restoringLayout->addWidget(spinner, 0, Qt::AlignVCenter);
    restoringLayout->addWidget(restoringText, 0, Qt::AlignVCenter);
    restoringLayout->addStretch(1);
    setAccessibleRole(*restoring_, QAccessible::StaticText, true);
    // The row is announced by this name instead of by its indicator and its label.
    restoring_->setAccessibleName(QStringLiteral("Restoring files"));
    layout->addWidget(restoring_);

    banner_ = new RestoreFeedbackBanner(store, this);
    layout->addWidget(banner_);

    // The staged choice: its text, then "Stage resolution" and "Cancel".
    stagingDivider_ = makeDivider("staging-divider");
    layout->addWidget(stagingDivider_);
    staging_ = new QLabel(this);
    staging_->setObjectName(QStringLiteral("staging"));
    staging_->setTextFormat(Qt::PlainText);
    styleSecondaryLabel(*staging_, OrvelType::caption());
    layout->addWidget(staging_);
    confirmRow_ = new QWidget(this);
    confirmRow_->setObjectName(QStringLiteral("staging-buttons"));
    setAccessibleRole(*confirmRow_, QAccessible::Grouping, false);
    auto* confirmLayout = new QHBoxLayout(confirmRow_);
    confirmLayout->setContentsMargins(0, 0, 0, 0);
    stage_ = new QPushButton(QStringLiteral("Stage resolution"), confirmRow_);
    stage_->setObjectName(QStringLiteral("stage-resolution"));
    // Marks the button as the default one; the Return key itself is handled in keyPressEvent(),
    // which works wherever in the panel the key goes unhandled.
    stage_->setDefault(true);
    cancelStaging_ = new QPushButton(QStringLiteral("Cancel"), confirmRow_);
    cancelStaging_->setObjectName(QStringLiteral("cancel-staging"));
    for (QPushButton* button : {stage_, cancelStaging_}) {
        // Return is the panel's: it stages whichever control has the focus.
        button->setAutoDefault(false);
        confirmLayout->addWidget(button, 0, Qt::AlignVCenter);
    }
    confirmLayout->addStretch(1);
    layout->addWidget(confirmRow_);
    layout->addStretch(1);

    QObject::connect(stage_, &QPushButton::clicked, this, [this] {
        // A conflict gone meanwhile leaves nothing to confirm.
        if (!isStaged(pending_) || !conflicts_(repoID)) return;
        // isStaged() has just shown that `pending_` holds a value, so it can be dereferenced here.
        // The choice is not cleared: the staging area goes away when the conflict source stops
        // reporting the conflict and render() runs again.
        if (store) store->resolveConflict(repoID, *pending_, std::nullopt);
    });
    QObject::connect(cancelStaging_, &QPushButton::clicked, this, [this] {
        // Cancelling forgets the choice in this panel only; the store was never told of it. No
        // store change follows, so the panel has to draw itself.
        pending_.reset();
        render();
    });

    // Built last, over everything above.
    confirmation_ = new RestoreConfirmation(store, this);

    if (store) {
        renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
        storeChanges_ = renderRequest_->observe(store->objectWillChange);
    }
    // The first drawing comes last because render() uses the widgets created above; without a
    // store it is also the only one not caused by a click.
    render();
}

ConflictResolverView::~ConflictResolverView() {
    // Ends the notifications before destroying the request that receives them.
    storeChanges_.reset();
    renderRequest_.reset();
}

QFrame* ConflictResolverView::makeDivider(const char* name) {
    auto* divider = new QFrame(this);
    divider->setObjectName(QString::fromLatin1(name));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    // A divider carries no information, so assistive tools skip it.
    hideFromAccessibility(*divider);
    return divider;
}

// Builds an empty row: symbol and text on one line, provenance below. updateSideRow() fills it at
// each drawing, so both sides share one layout and differ only in their object name and contents.
ConflictResolverView::SideRow ConflictResolverView::makeSideRow(const char* name) {
    SideRow side;
    side.row = new QWidget(this);
    side.row->setObjectName(QString::fromLatin1(name));
    auto* rows = new QVBoxLayout(side.row);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(1);
    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    side.symbol = new QLabel(side.row);
    side.symbol->setObjectName(QStringLiteral("symbol"));
    side.symbol->setAlignment(Qt::AlignCenter);
    // The symbol only repeats what the row's accessible name says with "Yours" or "Incoming".
    hideFromAccessibility(*side.symbol);
    // A side's summary and device name come from outside: they wrap within
    // the panel however long.
    side.text = new WrappingLabel(side.row);
    side.text->setObjectName(QStringLiteral("side-text"));
    side.text->setFont(OrvelType::body());
    line->addWidget(side.symbol, 0, Qt::AlignVCenter);
    line->addWidget(side.text, 1, Qt::AlignVCenter);
    rows->addLayout(line);
    side.provenance = new WrappingLabel(side.row);
    side.provenance->setObjectName(QStringLiteral("provenance"));
    styleSecondaryLabel(*side.provenance, OrvelType::caption());
    rows->addWidget(side.provenance);
    setAccessibleRole(*side.row, QAccessible::StaticText, true);
    return side;
}

// --- Drawing ---

void ConflictResolverView::render() {
    // Falls back to the identifier when there is no store or the store does not know the project,
    // so the title is never left without a subject.
    std::string name = repoID;
    if (store) {
        if (const auto repo = store->repo(repoID)) name = repo->name;
    }
    header_->setTitle(std::string(titlePrefix) + name);

    // Read once and used for the whole drawing, so the sides, the options and the staging area
    // describe the same conflict.
    const auto conflict = conflicts_(repoID);
    const bool shown = conflict.has_value();
    noConflict_->setVisible(!shown);
    for (QWidget* part : {static_cast<QWidget*>(sidesDivider_), mine_.row, theirs_.row,
                          static_cast<QWidget*>(optionsDivider_), optionsBox_, restoring_,
                          static_cast<QWidget*>(banner_)}) {
        // This shows `restoring_` with the other parts whenever there is a conflict; the line
        // below that depends on `running` must come later to hide it again when no restore runs.
        part->setVisible(shown);
    }
    const bool running = store && store->restorePhase->isRunning();
    if (shown) {
        updateSideRow(mine_, "Yours", conflict->mine());
        updateSideRow(theirs_, "Incoming", conflict->theirs());
        renderOptions(*conflict);
        restoring_->setVisible(running);
    } else {
        // Buttons left here would still carry options of a conflict that is gone.
        removeOptions(0);
    }

    // A staged choice shows only while there is a conflict to confirm it on.
    const bool staged = shown && isStaged(pending_);
    stagingDivider_->setVisible(staged);
    staging_->setVisible(staged);
    confirmRow_->setVisible(staged);
    if (staged) {
        const QString text = utf8(stagingText(*pending_));
        // Skips setting an equal text, so store changes that do not concern the choice cause no
        // new layout and no accessibility notice.
        if (staging_->text() != text) {
            staging_->setText(text);
            staging_->setAccessibleName(text);
        }
    }
}

// Brings one row up to date, touching a text only if it differs. The symbol is drawn every time,
// with the label's current text colour, so it follows a palette change at the next drawing. The
// symbol is chosen by the side's own origin, the visible label by the caller.
void ConflictResolverView::updateSideRow(SideRow& row, const std::string& label, const sm::ConflictSide& side) {
    showRowSymbol(*row.symbol, side.origin == sm::ConflictSide::Origin::mine ? "person.fill" : "person.2.fill",
                  row.symbol->palette().color(QPalette::WindowText));
    const QString text = utf8(label + ": " + side.summary);
    if (row.text->text() != text) row.text->setText(text);
    const QString provenance = utf8(side.provenance.provenanceSentence());
    if (row.provenance->text() != provenance) row.provenance->setText(provenance);
    const QString spoken = utf8(sideAccessibleName(label, side));
    if (row.row->accessibleName() != spoken) row.row->setAccessibleName(spoken);
}

// Matches buttons to options by position and reuses them, so a button keeps its focus and its
// place across store changes. Going from 3 options to 4 keeps three buttons and adds one; going
// from 4 to 2 removes the last two. Afterwards `options_` and `options` have the same length,
// which the indexed loop below relies on.
void ConflictResolverView::renderOptions(const sm::ItemConflict& conflict) {
    const auto options = conflict.options();
    removeOptions(options.size());
    while (options_.size() < options.size()) {
        Option option;
        option.button = new WrappingPushButton(optionsBox_);
        option.button->setObjectName(QStringLiteral("option"));
        option.button->setFlat(true);
        option.button->setAutoDefault(false);
        option.button->setFont(OrvelType::body());
        // The whole row takes the click; the title sits at the leading edge,
        // after the symbol, and wraps rather than being cut.
        QSizePolicy policy = option.button->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Expanding);
        option.button->setSizePolicy(policy);
        // The padding is the button's: its title and symbol labels keep
        // all of their room.
        option.button->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 0px; }"));
        option.button->setTitleAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        // The index is fixed in the click handler for the button's whole life. That stays right
        // only because buttons are added and removed at the end; taking one out of the middle
        // would make the later ones choose the wrong option.
        const std::size_t index = options_.size();
        QObject::connect(option.button, &QPushButton::clicked, this, [this, index] { choose(index); });
        optionsLayout_->addWidget(option.button);
        options_.push_back(std::move(option));
    }
    for (std::size_t index = 0; index < options.size(); ++index) {
        Option& option = options_[index];
        const auto& value = options[index];
        // The accessible name is compared as well as the option, because it contains the file
        // name: the same option for another file must still be renamed. A new button has no
        // `shown` value and so never matches.
        if (option.shown == value && option.button->accessibleName() ==
                                         utf8(optionAccessibleName(value, conflict.filename()))) {
            continue;
        }
        option.shown = value;
        const std::string symbol = value.symbolName();
        // Rendering the image is the costly part, so it is done only when the symbol's name
        // differs from the one on the button. The device pixel ratio is passed on to have the
        // image rendered for the button's screen.
        if (option.symbolName != symbol) {
            option.symbolName = symbol;
            option.button->setSymbol(
                QPixmap::fromImage(SymbolImages::image(symbol, rowSymbolPoints,
                                                       option.button->palette().color(QPalette::ButtonText),
                                                       option.button->devicePixelRatioF())),
                rowSymbolWidth, symbolTitleSpacing);
            option.button->setProperty("symbolName", utf8(symbol));
        }
        option.button->setTitle(utf8(value.title()));
        option.button->setAccessibleName(utf8(optionAccessibleName(value, conflict.filename())));
    }

    // Tab goes from "Back" through the options to the buttons below them.
    QWidget* previous = header_->backButton();
    for (auto& option : options_) {
        QWidget::setTabOrder(previous, option.button);
        previous = option.button;
    }
    for (QWidget* next : {static_cast<QWidget*>(banner_->undoButton()), static_cast<QWidget*>(stage_),
                          static_cast<QWidget*>(cancelStaging_)}) {
        // Without an undo button the chain simply continues from the last option.
        if (!next) continue;
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
}

// Removes buttons from the end until at most `kept` remain; 0 clears them, and a number not below
// the present count does nothing.
void ConflictResolverView::removeOptions(std::size_t kept) {
    while (options_.size() > kept) {
        // The button may be the one whose click is being handled: it leaves
        // the panel now and is deleted once that click is over.
        QPushButton* button = options_.back().button;
        // Until its deferred deletion the button still exists, and its stored index may by then
        // belong to another option or to none; disconnecting keeps it from calling choose() again.
        QObject::disconnect(button, nullptr, this, nullptr);
        optionsLayout_->removeWidget(button);
        button->hide();
        button->deleteLater();
        options_.pop_back();
    }
}

// --- Choosing ---

void ConflictResolverView::choose(std::size_t index) {
    // An index past the end or a button not yet filled is ignored; past this check `shown` can be
    // dereferenced.
    if (index >= options_.size() || !options_[index].shown) return;
    const auto conflict = conflicts_(repoID);
    if (!conflict) return;
    // A copy, so the steps below do not depend on the button's entry staying in `options_`.
    const sm::ConflictResolutionOption option = *options_[index].shown;
    const auto clock = [this] {
        // Without a store there is no clock to ask, and the time given is 0 milliseconds.
        const auto millis = store ? store->runtime().clock->wallMillis() : 0;
        return sm::UnixTime::fromMilliseconds(static_cast<double>(millis));
    };
    const auto action = sm::ConflictResolutionReducer::action(option, *conflict, clock,
                                                              &sm::TimelineReducer::defaultCheckpointName);
    if (!action) {
        // A prior version no longer offered.
        pending_.reset();
    } else if (action->actionCase() == sm::ConflictResolutionAction::Case::restore) {
        // Drops a side staged earlier, so the staging area does not stay open beside the restore's
        // confirmation. With "keep mine" staged, a click on a prior version closes that area and
        // opens the proposal instead.
        pending_.reset();
        proposeRestore(*conflict, *action);
    } else {
        // Replaces an earlier choice: clicking one side and then the other leaves only the second
        // staged. The store hears nothing until "Stage resolution" is clicked.
        pending_ = action;
    }
    render();
}

void ConflictResolverView::proposeRestore(const sm::ItemConflict& conflict, const sm::ConflictResolutionAction& action) {
    // The time shown comes from the prior version with the action's snapshot identifier, formatted
    // by `time_`. If no version matches, the action's own label stands in, so the proposal always
    // has the label the reducer gave it to fall back on.
    std::string timeLabel = action.targetLabel();
    for (const auto& version : conflict.priorVersions()) {
        if (version.snapshotID() == action.targetSnapshotID()) {
            timeLabel = time_.shortTime(version.timestamp()).toStdString();
            break;
        }
    }
    sm::RestoreIntent intent;
    intent.repoID = repoID;
    intent.targetSnapshotID = action.targetSnapshotID();
    intent.targetLabel = action.targetLabel();
    intent.presentCheckpointName = action.presentCheckpointName();
    // The options offer a restore of the whole project, never of the conflicting file alone, as
    // their accessible text also says.
    intent.selection = sm::RestoreSelection::project();
    intent.willRemove = false;
    intent.confirmationName = std::nullopt;
    // A proposal starts nothing; while a restore runs it changes nothing.
    if (store) store->proposeRestore(intent, timeLabel);
}

void ConflictResolverView::keyPressEvent(QKeyEvent* event) {
    // Enter on the numeric keypad arrives with KeypadModifier set, so that bit is masked out
    // first. Keypad Enter thus counts as plain, while Shift+Return or Ctrl+Return does not and
    // goes on to QWidget.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // The buttons' row is visible only while a choice is staged, so Return does nothing here
    // otherwise. Going through click() runs the same checks as the mouse does, including the fresh
    // look at the conflict.
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && confirmRow_->isVisible() &&
        stage_->isEnabled()) {
        stage_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

std::vector<QPushButton*> ConflictResolverView::optionButtons() const {
    std::vector<QPushButton*> buttons;
    for (const auto& option : options_) {
        // Visibility is asked relative to the panel, so the buttons are listed even while the
        // panel itself, or the window around it, is not on screen; isVisible() would then give
        // none.
        if (option.button->isVisibleTo(const_cast<ConflictResolverView*>(this))) buttons.push_back(option.button);
    }
    return buttons;
}

}  // namespace orvel::orvel_menu_bar
