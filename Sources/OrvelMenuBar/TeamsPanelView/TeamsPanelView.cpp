/*
 * Builds the panel's widgets once, in the constructor, and from then on changes just their
 * visibility, texts and rows. Data flows one way: a change in one of the subscribed model fields
 * asks the CoalescedRedraw for a redraw, which calls render(), and render() reads the model's
 * current values and hands them to the team picker, the folder rows and the members section. User
 * actions flow the other way, from a widget's signal to a model operation or to the reconnect
 * callback. A null model is accepted throughout and draws as signed out. The busy flag and the
 * chosen team id are kept between renders, because the create buttons are judged again on each
 * edit of a field.
 */
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelView.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

#include <QEvent>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSpacing.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsMembersSection.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelCopy.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelRows.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelSpacing;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using ListState = sm::TeamManagementViewModel::ListState;

namespace {

constexpr int teamsPanelSpacing = static_cast<int>(OrvelSpacing::s);
constexpr int teamsRowSpacing = static_cast<int>(OrvelSpacing::s);
constexpr int teamsSectionSpacing = static_cast<int>(OrvelSpacing::xs);
constexpr int folderListSpacing = static_cast<int>(OrvelSpacing::xxs);
// Handed to the CappedScrollArea as the limit on the folder list's height, so a long list scrolls
// instead of pushing the members section down.
constexpr int folderListHeightLimit = 130;
constexpr int teamPickerWidthLimit = 140;
constexpr int headerSymbolPoints = 16;
constexpr std::string_view signInSymbol = "person.crop.circle.badge.checkmark";

using widget_helpers::text;

// A purely visual line, hidden from assistive tools so that they don't stop on an element with
// nothing to say.
QFrame* makeTeamsDivider(QWidget* parent, const char* name) {
    auto* line = new QFrame(parent);
    line->setObjectName(QString::fromLatin1(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    hideFromAccessibility(*line);
    return line;
}

using widget_helpers::makeButton;

// The placeholder doubles as the accessible name, since the field has no label of its own and the
// placeholder is no longer drawn once text is typed.
QLineEdit* makeField(QWidget* parent, std::string_view placeholder, const char* name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setPlaceholderText(text(placeholder));
    field->setAccessibleName(text(placeholder));
    keepReturnInField(*field);
    return field;
}

}  // namespace

// The parameter `model` hides the member of the same name and is empty after the move in the
// initializer list. The body and its lambdas therefore write `this->model`; a plain `model` in
// here would be the emptied parameter.
TeamsPanelView::TeamsPanelView(std::shared_ptr<sm::TeamManagementViewModel> model, std::function<void()> onReconnect,
                               QWidget* parent)
    : QWidget(parent), model(std::move(model)), onReconnect_(std::move(onReconnect)) {
    setObjectName(QStringLiteral("teams-panel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(teamsPanelSpacing);

    // The header: symbol, title, and Refresh while signed in.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(teamsRowSpacing);
    headerSymbol_ = makeTeamsSymbol(this, OrvelSymbols::teams, OrvelColors::primaryText, headerSymbolPoints);
    headerSymbol_->setObjectName(QStringLiteral("teams-symbol"));
    header->addWidget(headerSymbol_, 0, Qt::AlignVCenter);
    title_ = makePlainLabel(this, text(TeamsPanelCopy::title));
    title_->setObjectName(QStringLiteral("teams-title"));
    title_->setFont(OrvelType::headline());
    header->addWidget(title_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    refresh_ = new QToolButton(this);
    refresh_->setObjectName(QStringLiteral("refresh"));
    refresh_->setAutoRaise(true);
    setTeamsIcon(*refresh_, OrvelSymbols::syncNow);
    refresh_->setToolTip(text(TeamsPanelCopy::refreshHelp));
    refresh_->setAccessibleName(text(TeamsPanelCopy::refreshLabel));
    header->addWidget(refresh_, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    connect(refresh_, &QToolButton::clicked, this, [this] {
        if (this->model) this->model->load();
    });

    // Signed out: the explanation and "Sign In", one element.
    signedOut_ = new QWidget(this);
    signedOut_->setObjectName(QStringLiteral("signed-out"));
    auto* signedOut = new QVBoxLayout(signedOut_);
    signedOut->setContentsMargins(0, 0, 0, 0);
    signedOut->setSpacing(teamsPanelSpacing);
    signedOutText_ = makeTeamsSecondaryLabel(signedOut_, OrvelType::caption());
    signedOutText_->setObjectName(QStringLiteral("signed-out-text"));
    signedOutText_->setText(text(TeamsPanelCopy::signedOutExplanation));
    // Heard in the element's name.
    hideFromAccessibility(*signedOutText_);
    signedOut->addWidget(signedOutText_);
    signIn_ = makeButton(signedOut_, TeamsPanelCopy::signIn, "sign-in");
    setTeamsIcon(*signIn_, signInSymbol);
    signedOut->addWidget(signIn_, 0, Qt::AlignLeading);
    setAccessibleRole(*signedOut_, QAccessible::Grouping, false);
    signedOut_->setAccessibleName(text(TeamsPanelCopy::signedOutLabel));
    layout->addWidget(signedOut_);
    // An empty callback is allowed: calling an empty std::function would throw, so the click is
    // ignored instead.
    connect(signIn_, &QPushButton::clicked, this, [this] {
        if (onReconnect_) onReconnect_();
    });

    // Signed in: progress, failure, or the lists.
    progress_ = new TeamsProgressRow(TeamsPanelCopy::loadingTeams, this);
    progress_->setObjectName(QStringLiteral("teams-progress"));
    layout->addWidget(progress_);
    failure_ = new TeamsFailureRow(
        [this] {
            if (this->model) this->model->load();
        },
        this);
    failure_->setObjectName(QStringLiteral("teams-failure"));
    layout->addWidget(failure_);

    teamsSection_ = new QWidget(this);
    teamsSection_->setObjectName(QStringLiteral("teams-section"));
    auto* teams = new QVBoxLayout(teamsSection_);
    teams->setContentsMargins(0, 0, 0, 0);
    teams->setSpacing(teamsSectionSpacing);
    auto* teamRow = new QHBoxLayout;
    teamRow->setContentsMargins(0, 0, 0, 0);
    teamRow->setSpacing(teamsRowSpacing);
    newTeam_ = makeField(teamsSection_, TeamsPanelCopy::newTeamPlaceholder, "new-team-name");
    teamRow->addWidget(newTeam_, 1, Qt::AlignVCenter);
    createTeam_ = makeButton(teamsSection_, TeamsPanelCopy::createTeam, "create-team");
    teamRow->addWidget(createTeam_, 0, Qt::AlignVCenter);
    teams->addLayout(teamRow);
    auto* folderRow = new QHBoxLayout;
    folderRow->setContentsMargins(0, 0, 0, 0);
    folderRow->setSpacing(teamsRowSpacing);
    teamPicker_ = new QComboBox(teamsSection_);
    teamPicker_->setObjectName(QStringLiteral("team-picker"));
    // As wide as its longest item, "Choose team…" included, up to the
    // limit; only longer team names are cut.
    teamPicker_->setMaximumWidth(teamPickerWidthLimit);
    teamPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    teamPicker_->setAccessibleName(text(TeamsPanelCopy::teamPickerLabel));
    setAccessibleLabelledPicker(*teamPicker_);
    folderRow->addWidget(teamPicker_, 0, Qt::AlignVCenter);
    newFolder_ = makeField(teamsSection_, TeamsPanelCopy::newFolderPlaceholder, "new-folder-name");
    folderRow->addWidget(newFolder_, 1, Qt::AlignVCenter);
    createFolder_ = makeButton(teamsSection_, TeamsPanelCopy::createFolder, "create-folder");
    folderRow->addWidget(createFolder_, 0, Qt::AlignVCenter);
    teams->addLayout(folderRow);
    error_ = new TeamsErrorLabel(teamsSection_);
    error_->setObjectName(QStringLiteral("teams-error"));
    teams->addWidget(error_);
    setAccessibleRole(*teamsSection_, QAccessible::Grouping, false);
    layout->addWidget(teamsSection_);
    // textChanged also comes when the code clears a field, so the clear() in createTeam() and
    // createFolder() brings the buttons up to date without a further call.
    connect(newTeam_, &QLineEdit::textChanged, this, [this] { updateCreateButtons(); });
    connect(newFolder_, &QLineEdit::textChanged, this, [this] { updateCreateButtons(); });
    // `activated` comes only from the user: a redrawn picker chooses nothing.
    connect(teamPicker_, &QComboBox::activated, this, [this](int index) {
        // The item's data is the team id, and the first item, "Choose team…", carries a null
        // string. Picking it therefore empties newFolderTeamId_, which disables the create-folder
        // button.
        newFolderTeamId_ = teamPicker_->itemData(index).toString().toStdString();
        updateCreateButtons();
    });
    connect(createTeam_, &QPushButton::clicked, this, [this] { createTeam(); });
    connect(createFolder_, &QPushButton::clicked, this, [this] { createFolder(); });

    foldersDivider_ = makeTeamsDivider(this, "folders-divider");
    layout->addWidget(foldersDivider_);
    noFolders_ = makeTeamsSecondaryLabel(this, OrvelType::caption());
    noFolders_->setObjectName(QStringLiteral("no-folders"));
    noFolders_->setText(text(TeamsPanelCopy::noFolders));
    layout->addWidget(noFolders_);
    folderList_ = new CappedScrollArea(folderListHeightLimit, this);
    folderList_->setObjectName(QStringLiteral("folder-list"));
    folderList_->setFrameShape(QFrame::NoFrame);
    folderList_->setWidgetResizable(true);
    folderList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    folderList_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Made without a parent because setWidget() below hands it to the scroll area, which owns it
    // from then on.
    folderListContent_ = new QWidget;
    folderListContent_->setObjectName(QStringLiteral("folder-list-content"));
    folderListLayout_ = new QVBoxLayout(folderListContent_);
    folderListLayout_->setContentsMargins(0, 0, 0, 0);
    folderListLayout_->setSpacing(folderListSpacing);
    // The stretch takes the spare height, so that a few rows stay together at the top instead of
    // spreading over the list.
    folderListLayout_->addStretch(1);
    setAccessibleRole(*folderListContent_, QAccessible::List, false);
    folderList_->setWidget(folderListContent_);
    layout->addWidget(folderList_);

    membersDivider_ = makeTeamsDivider(this, "members-divider");
    layout->addWidget(membersDivider_);
    members_ = new TeamsMembersSection(this->model, this);
    layout->addWidget(members_);

    setAccessibleRole(*this, QAccessible::Grouping, false);

    // Subscribes after the widgets exist, because render() uses them without null checks. The
    // lambda holds a plain pointer to the redraw, so renderRequest_ has to outlive the connections
    // in modelChanges_.
    if (this->model) {
        renderRequest_ = std::make_unique<CoalescedRedraw>(this->model->mainExecutor(), [this] { render(); });
        const auto request = [redraw = renderRequest_.get()](const auto&) { redraw->request(); };
        const sm::TeamManagementViewModel& m = *this->model;
        // The same request serves each field, so a change to several of them still leads to the
        // one render() that reads them together. A published field newly read by render() needs a
        // subscription here too, or its changes stay undrawn until something else asks for a
        // redraw.
        modelChanges_ = {
            m.teams().subscribe(request),         m.folders().subscribe(request),
            m.listState().subscribe(request),     m.selectedFolderId().subscribe(request),
            m.members().subscribe(request),       m.membersFolderId().subscribe(request),
            m.membersState().subscribe(request),  m.actionError().subscribe(request),
            m.lastInviteToken().subscribe(request), m.busy().subscribe(request),
        };
    }
    // Draws the first state directly, without waiting for a change. With a null model nothing is
    // subscribed, and this call is what puts the panel in its signed-out form.
    render();
}

// The connections go first because their callbacks point at the redraw, and the redraw goes next
// because its callback uses this panel. Both are gone before QWidget's destructor deletes the
// child widgets that render() touches.
TeamsPanelView::~TeamsPanelView() {
    modelChanges_.clear();
    renderRequest_.reset();
}

void TeamsPanelView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A light or dark theme: every token takes its value again.
    if (event->type() == QEvent::PaletteChange) reapplyColorTokens(*this);
}

std::string TeamsPanelView::newTeamName() const { return newTeam_->text().toStdString(); }

std::string TeamsPanelView::newFolderName() const { return newFolder_->text().toStdString(); }

std::string TeamsPanelView::inviteEmail() const { return members_->inviteField()->text().toStdString(); }

sm::FolderRole TeamsPanelView::inviteRole() const noexcept { return members_->inviteRole(); }

const std::optional<sm::FolderMember>& TeamsPanelView::pendingRevoke() const noexcept {
    return members_->pendingRevoke();
}

std::vector<TeamsFolderRow*> TeamsPanelView::folderRows() const {
    std::vector<TeamsFolderRow*> shown;
    for (const auto& [key, row] : folderRows_) shown.push_back(row);
    return shown;
}

// Can be called at any time after construction and any number of times. It sets the visibility of
// each section from the current values instead of tracking what changed, so no earlier state needs
// undoing.
void TeamsPanelView::render() {
    const bool configured = model && model->isConfigured();
    // Stored in a member, not a local, because updateCreateButtons() needs it again when the user
    // types between two renders.
    busy_ = model && model->busy().value();
    refresh_->setVisible(configured);
    refresh_->setEnabled(!busy_);
    signedOut_->setVisible(!configured);

    const ListState state = model ? model->listState().value() : ListState::idle();
    using Case = ListState::Case;
    // Idle counts as loading here: signed in with no load begun yet, the panel shows progress
    // instead of an empty space.
    progress_->setVisible(configured && (state.kind == Case::idle || state.kind == Case::loading));
    failure_->setVisible(configured && state.kind == Case::failed);
    if (configured && state.kind == Case::failed) failure_->present(state.message, busy_);

    const bool loaded = configured && state.kind == Case::loaded;
    teamsSection_->setVisible(loaded);
    foldersDivider_->setVisible(loaded);
    // Local copies, so the picker, the folder rows and the visibility tests below work from the
    // same lists for the whole of this render.
    const std::vector<sm::TeamSummary> teams = model ? model->teams().value() : std::vector<sm::TeamSummary>{};
    const std::vector<sm::SharedFolderSummary> folders =
        model ? model->folders().value() : std::vector<sm::SharedFolderSummary>{};
    // Filled even while the teams section is hidden, so the picker is already right when the
    // section appears. Without teams a folder has nowhere to go, and the three controls of the
    // folder row are hidden.
    renderTeamPicker(teams);
    const bool offersFolders = !teams.empty();
    teamPicker_->setVisible(offersFolders);
    newFolder_->setVisible(offersFolders);
    createFolder_->setVisible(offersFolders);
    const std::optional<std::string> actionError = model ? model->actionError().value() : std::nullopt;
    // The label lies inside teamsSection_, so an action error is seen just in the loaded state,
    // whatever this flag says. A failed load has its own row and message.
    error_->setVisible(actionError.has_value());
    if (actionError) error_->setMessage(*actionError);
    // Has to follow the assignment of busy_ above, which it reads.
    updateCreateButtons();

    const std::optional<std::string> selected = model ? model->selectedFolderId().value() : std::nullopt;
    renderFolders(folders, selected);
    noFolders_->setVisible(loaded && folders.empty());
    folderList_->setVisible(loaded && !folders.empty());

    // The section needs the folder itself, not just its id. If selectedFolder() gives nothing, the
    // divider and the members are hidden even when an id is selected.
    const auto selectedFolder = model ? model->selectedFolder() : std::nullopt;
    const bool showsMembers = loaded && selectedFolder.has_value();
    membersDivider_->setVisible(showsMembers);
    members_->setVisible(showsMembers);
    if (showsMembers) {
        members_->render(*selectedFolder);
    } else {
        // Runs on each render that shows no members, not just on the first one after a folder was
        // shown, so leave() must put up with repeated calls.
        members_->leave();
    }
}

// Rebuilds the items only when an id, a name, the order or the number of teams differs, so an
// unrelated redraw leaves the picker's items alone. Item 0 is "Choose team…", hence the offset:
// with two teams the count must be 3, and item 1 is compared with teams[0].
void TeamsPanelView::renderTeamPicker(const std::vector<sm::TeamSummary>& teams) {
    // clear(), addItem() and setCurrentIndex() emit signals of the picker, which stay blocked
    // until this method returns.
    const QSignalBlocker quiet(teamPicker_);
    bool same = teamPicker_->count() == static_cast<int>(teams.size()) + 1;
    for (int i = 1; same && i < teamPicker_->count(); ++i) {
        const auto& team = teams[static_cast<std::size_t>(i - 1)];
        same = teamPicker_->itemData(i).toString() == utf8(team.teamId) && teamPicker_->itemText(i) == utf8(team.name);
    }
    if (!same) {
        teamPicker_->clear();
        teamPicker_->addItem(text(TeamsPanelCopy::chooseTeam), QString());
        for (const auto& team : teams) teamPicker_->addItem(utf8(team.name), utf8(team.teamId));
    }
    // The chosen team, "Choose team…" for none, and nothing for a team that
    // is no longer listed (it stays chosen).
    const int index = newFolderTeamId_.empty() ? 0 : teamPicker_->findData(utf8(newFolderTeamId_));
    // findData() gives -1 for an id that isn't listed, and index -1 leaves the picker blank. As
    // newFolderTeamId_ is untouched, the team is selected again if a later list contains it. With
    // teams t1 and t2 and t2 chosen, the index is 2.
    if (teamPicker_->currentIndex() != index) teamPicker_->setCurrentIndex(index);
}

// Matches the new list against the existing rows by key, so a folder that stays keeps its widget,
// and with it the keyboard focus, while its contents are updated. Rows are made for new keys and
// deleted for keys that are gone.
void TeamsPanelView::renderFolders(const std::vector<sm::SharedFolderSummary>& folders,
                                   const std::optional<std::string>& selected) {
    using Key = std::pair<std::string, int>;
    std::map<Key, TeamsFolderRow*> kept;
    for (auto& [key, row] : folderRows_) kept.emplace(key, row);
    folderRows_.clear();

    std::map<std::string, int> occurrences;
    std::vector<QWidget*> order;
    for (const auto& folder : folders) {
        // The counter tells repeated ids apart: a, b, a gives the keys (a,0), (b,0) and (a,1).
        // Without it the two rows for a would compete for one entry in the map.
        Key key{folder.folderId, occurrences[folder.folderId]++};
        TeamsFolderRow* row = nullptr;
        if (auto found = kept.find(key); found != kept.end()) {
            row = found->second;
            kept.erase(found);
        } else {
            ++folderRowsMade_;
            row = new TeamsFolderRow(folderListContent_);
            // Connected once, when the row is made. The handler asks the row for its folder id at
            // the time of the click, so a reused row needs no new connection.
            connect(row, &QAbstractButton::clicked, this, [this, row] {
                // Also when the row is selected already.
                if (model) model->selectFolder(row->folderId());
            });
        }
        row->present(folder, selected && *selected == folder.folderId);
        folderRows_.emplace_back(std::move(key), row);
        order.push_back(row);
    }
    // What is left in `kept` was not claimed by the new list. The deletion is immediate, so this
    // must not run from inside a row's own clicked signal; a click just calls the model, and model
    // changes come back through renderRequest_.
    for (auto& [key, row] : kept) delete row;  // folders no longer listed
    placeRowsInOrder(*folderListLayout_, order);
}

// Called by render(), by edits in either name field and by a choice in the picker, which together
// cover the inputs it reads. The busy state is that of the latest render.
void TeamsPanelView::updateCreateButtons() {
    createTeam_->setEnabled(!busy_ && TeamsPanelRules::hasTypedText(newTeam_->text().toStdString()));
    createFolder_->setEnabled(!busy_ && !newFolderTeamId_.empty() &&
                              TeamsPanelRules::hasTypedText(newFolder_->text().toStdString()));
}

void TeamsPanelView::createTeam() {
    // The name as typed; the model trims it.
    const std::string name = newTeam_->text().toStdString();
    // Cleared after the name is copied and before the model is called, so the field is emptied
    // whatever becomes of the operation.
    newTeam_->clear();
    if (model) model->createTeam(name);
}

// Clears the name but keeps the chosen team, so that another folder can be added to the same team
// straight away.
void TeamsPanelView::createFolder() {
    const std::string name = newFolder_->text().toStdString();
    const std::string teamId = newFolderTeamId_;
    newFolder_->clear();
    if (model) model->createFolder(teamId, name);
}

}  // namespace orvel::orvel_menu_bar
