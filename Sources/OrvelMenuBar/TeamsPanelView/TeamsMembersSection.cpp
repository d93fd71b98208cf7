/*
 * Draws one shared folder's member list, invite form and removal confirmation from a view model
 * and sends the user's actions back to it. The section makes its widgets once; each render() reads
 * the model's state, decides which parts show, and has renderMembers() and renderInvite() fill the
 * rows and the form. Row callbacks and the form's button reach the model through the section.
 * Removal takes two steps: armRemoval() stores the member and opens a box, whose result leads to
 * confirmRemoval() or cancelRemoval(). render() also stores the folder id, busy flag and offered
 * roles that later actions rely on.
 */
#include "OrvelMenuBar/TeamsPanelView/TeamsMembersSection.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSpacing.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelCopy.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelRows.hpp"
#include "OrvelSyncModel/Teams/FolderAuthz.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelSpacing;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using MembersState = sm::TeamManagementViewModel::MembersState;

namespace {

constexpr int memberSectionSpacing = static_cast<int>(OrvelSpacing::s);
constexpr int memberRowSpacing = static_cast<int>(OrvelSpacing::s);
constexpr int memberListSpacing = static_cast<int>(OrvelSpacing::xxs);
constexpr int inviteSpacing = static_cast<int>(OrvelSpacing::xs);
constexpr int memberLineSpacing = static_cast<int>(OrvelSpacing::hairline);
constexpr int rowInset = static_cast<int>(OrvelSpacing::xxs);
constexpr int listHeightLimit = 130;
// Caps both the role picker in a member row and the one in the invite form.
constexpr int pickerWidthLimit = 110;
constexpr int memberSymbolPoints = 14;
constexpr int memberBadgePoints = 11;
// The rank from which a user sees and manages a folder's members.
constexpr int managerRank = 3;
constexpr std::string_view memberSymbol = "person.crop.circle";
constexpr std::string_view tokenSymbol = "checkmark.circle";

using widget_helpers::text;

// Fills a picker with the roles' words, keeping its signals quiet: only a
// role the user picks is an action. The role shown is `current` when
// offered, else none.
void fillRolePicker(QComboBox& picker, const std::vector<sm::FolderRole>& roles, std::optional<sm::FolderRole> current) {
    const QSignalBlocker quiet(picker);
    // The items are rebuilt only when the count, a role or the order differs. Order matters
    // because the `activated` handlers use the item's index to look up a role in their own copy of
    // the same list.
    bool same = picker.count() == static_cast<int>(roles.size());
    for (int i = 0; same && i < picker.count(); ++i) {
        same = picker.itemData(i).toString() == text(sm::rawValue(roles[static_cast<std::size_t>(i)]));
    }
    if (!same) {
        // Once the first item goes into an empty combo box, Qt selects it by itself. That is one
        // reason for the signal blocker above and for setting the index explicitly below.
        picker.clear();
        for (const sm::FolderRole role : roles) {
            picker.addItem(utf8(TeamsPanelCopy::roleWord(role)), text(sm::rawValue(role)));
        }
    }
    // -1 leaves the picker with no selection. With three roles offered and `current` the second of
    // them, the index becomes 1; with `current` absent or not offered it stays -1, so no wrong
    // role appears as chosen.
    int index = -1;
    if (current) {
        const auto found = std::find(roles.begin(), roles.end(), *current);
        if (found != roles.end()) index = static_cast<int>(found - roles.begin());
    }
    if (picker.currentIndex() != index) picker.setCurrentIndex(index);
}

}  // namespace

// MARK: member row

TeamsMemberRow::TeamsMemberRow(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("member-row"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, rowInset, 0, rowInset);
    layout->setSpacing(memberRowSpacing);
    symbol_ = makeTeamsSymbol(this, memberSymbol, OrvelColors::secondaryText, memberSymbolPoints);
    symbol_->setObjectName(QStringLiteral("member-symbol"));
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(memberLineSpacing);
    name_ = new TeamsNameLabel(TeamsNameLabel::Fit::cutInMiddle, this);
    name_->setObjectName(QStringLiteral("member-name"));
    // The row itself carries the accessible name, set in present(), so the visible name and role
    // labels are hidden to keep them from being read a second time.
    hideFromAccessibility(*name_);
    lines->addWidget(name_);
    layout->addLayout(lines, 1);

    picker_ = new QComboBox(this);
    picker_->setObjectName(QStringLiteral("member-role-picker"));
    picker_->setMaximumWidth(pickerWidthLimit);
    setAccessibleLabelledPicker(*picker_);
    layout->addWidget(picker_, 0, Qt::AlignVCenter);
    // `activated` comes only from the user: a redrawn picker sends nothing.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        // roles_ is the list from the latest present(), the same one the picker was filled from,
        // so the index fits both. An index outside it, or a row made without a changeRole
        // callback, does nothing.
        if (index < 0 || index >= static_cast<int>(roles_.size()) || !actions_.changeRole) return;
        actions_.changeRole(member_.accountId, roles_[static_cast<std::size_t>(index)]);
    });
    roleText_ = makeTeamsSecondaryLabel(this, OrvelType::caption(), false);
    roleText_->setObjectName(QStringLiteral("member-role"));
    hideFromAccessibility(*roleText_);
    layout->addWidget(roleText_, 0, Qt::AlignVCenter);

    remove_ = new QToolButton(this);
    remove_->setObjectName(QStringLiteral("member-remove"));
    remove_->setAutoRaise(true);
    // The destructive role: drawn in the critical colour.
    setTeamsIcon(*remove_, OrvelSymbols::freeUpSpace, OrvelColors::critical);
    remove_->setToolTip(text(TeamsPanelCopy::removeHelp));
    layout->addWidget(remove_, 0, Qt::AlignVCenter);
    connect(remove_, &QToolButton::clicked, this, [this] {
        if (actions_.remove) actions_.remove(member_);
    });
    // Pairs with the List role that the section gives the content widget holding the rows.
    setAccessibleRole(*this, QAccessible::ListItem, false);
}

// Redraws the row in place and may be called any number of times. The member and roles are copied
// first, because the picker and remove handlers read those copies when the user acts later.
void TeamsMemberRow::present(const sm::FolderMember& member, const std::vector<sm::FolderRole>& roles, bool removable,
                             bool busy) {
    member_ = member;
    roles_ = roles;
    const bool accountId = TeamsPanelCopy::showsAccountId(member);
    name_->setFullText(utf8(TeamsPanelCopy::displayName(member)));
    name_->setFont(accountId ? OrvelType::monoCaption() : OrvelType::body());
    // Set on each redraw, in both directions, since a reused row may go from showing an account id
    // to showing an address.
    name_->setProperty("fixedFont", accountId);

    const auto role = member.folderRole();
    // The picker needs both an offered role and a current role that folderRole() can give.
    // Otherwise the label shows the word for `member.role`, so exactly one of picker and label is
    // visible.
    const bool picks = !roles.empty() && role.has_value();
    if (picks) fillRolePicker(*picker_, roles, role);
    picker_->setVisible(picks);
    // While the model is busy the picker and the remove button stay in place but take no input, so
    // the row's layout doesn't shift.
    picker_->setEnabled(!busy);
    const QString pickerLabel = utf8(TeamsPanelCopy::rolePickerLabelFor(member));
    // Setting an accessible name tells assistive technologies of a change, so an equal name is not
    // set again on a redraw. The other accessible names here follow the same rule.
    if (picker_->accessibleName() != pickerLabel) picker_->setAccessibleName(pickerLabel);
    setLabelText(*roleText_, utf8(TeamsPanelCopy::roleWord(member.role)));
    roleText_->setVisible(!picks);

    remove_->setVisible(removable);
    remove_->setEnabled(!busy);
    const QString removeLabel = utf8(TeamsPanelCopy::removeLabel(member));
    if (remove_->accessibleName() != removeLabel) remove_->setAccessibleName(removeLabel);

    const QString label = utf8(TeamsPanelCopy::memberLabel(member));
    if (accessibleName() != label) setAccessibleName(label);
}

// MARK: section

TeamsMembersSection::TeamsMembersSection(std::shared_ptr<sm::TeamManagementViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    // The order in which parts join layout_ is their order from top to bottom. Which of them are
    // visible is left to render(). The model may be null: each use of it in this class checks
    // first.
    setObjectName(QStringLiteral("members-section"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(memberSectionSpacing);

    header_ = new TeamsNameLabel(TeamsNameLabel::Fit::wrap, this);
    header_->setObjectName(QStringLiteral("members-header"));
    header_->setFont(OrvelType::headline());
    layout_->addWidget(header_);

    // Shown as "You're a …", heard as "You are a …".
    restricted_ = new QWidget(this);
    restricted_->setObjectName(QStringLiteral("restricted-notice"));
    auto* restrictedLayout = new QVBoxLayout(restricted_);
    restrictedLayout->setContentsMargins(0, 0, 0, 0);
    restrictedText_ = makeTeamsSecondaryLabel(restricted_, OrvelType::caption());
    restrictedText_->setObjectName(QStringLiteral("restricted-text"));
    restrictedLayout->addWidget(restrictedText_);
    setAccessibleRole(*restricted_, QAccessible::StaticText, true);
    layout_->addWidget(restricted_);

    progress_ = new TeamsProgressRow(TeamsPanelCopy::loadingMembers, this);
    progress_->setObjectName(QStringLiteral("members-progress"));
    layout_->addWidget(progress_);

    restrictedState_ = makeTeamsSecondaryLabel(this, OrvelType::caption());
    restrictedState_->setObjectName(QStringLiteral("members-restricted"));
    restrictedState_->setText(text(TeamsPanelCopy::onlyManagerCanView));
    layout_->addWidget(restrictedState_);

    failure_ = new TeamsFailureRow(
        [this] {
            // Retry starts a new fetch and changes nothing in the section itself; what the row
            // shows next is settled by a later render().
            if (model_) model_->reloadMembers();
        },
        this);
    failure_->setObjectName(QStringLiteral("members-failure"));
    layout_->addWidget(failure_);

    list_ = new CappedScrollArea(listHeightLimit, this);
    list_->setObjectName(QStringLiteral("member-list"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it. The member rows are its children.
    listContent_ = new QWidget;
    listContent_->setObjectName(QStringLiteral("member-list-content"));
    listLayout_ = new QVBoxLayout(listContent_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(memberListSpacing);
    // The resizable content widget fills the viewport, so this stretch takes up the spare height
    // when few rows are listed; otherwise the rows would be spread apart.
    listLayout_->addStretch(1);
    setAccessibleRole(*listContent_, QAccessible::List, false);
    list_->setWidget(listContent_);
    layout_->addWidget(list_);

    note_ = makeTeamsSecondaryLabel(this, OrvelType::caption2());
    note_->setObjectName(QStringLiteral("removal-note"));
    note_->setText(text(TeamsPanelCopy::removalNote));
    layout_->addWidget(note_);

    noMembers_ = makeTeamsSecondaryLabel(this, OrvelType::caption());
    noMembers_->setObjectName(QStringLiteral("no-members"));
    noMembers_->setText(text(TeamsPanelCopy::noMembers));
    layout_->addWidget(noMembers_);

    inviteSection_ = new QWidget(this);
    inviteSection_->setObjectName(QStringLiteral("invite-section"));
    auto* inviteLayout = new QVBoxLayout(inviteSection_);
    inviteLayout->setContentsMargins(0, 0, 0, 0);
    inviteLayout->setSpacing(inviteSpacing);
    auto* form = new QHBoxLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(memberRowSpacing);
    inviteField_ = new QLineEdit(inviteSection_);
    inviteField_->setObjectName(QStringLiteral("invite-email"));
    inviteField_->setPlaceholderText(text(TeamsPanelCopy::invitePlaceholder));
    inviteField_->setAccessibleName(text(TeamsPanelCopy::invitePlaceholder));
    keepReturnInField(*inviteField_);
    form->addWidget(inviteField_, 1, Qt::AlignVCenter);
    invitePicker_ = new QComboBox(inviteSection_);
    invitePicker_->setObjectName(QStringLiteral("invite-role"));
    invitePicker_->setMaximumWidth(pickerWidthLimit);
    invitePicker_->setAccessibleName(text(TeamsPanelCopy::rolePickerLabel));
    setAccessibleLabelledPicker(*invitePicker_);
    form->addWidget(invitePicker_, 0, Qt::AlignVCenter);
    inviteButton_ = new QPushButton(text(TeamsPanelCopy::invite), inviteSection_);
    inviteButton_->setObjectName(QStringLiteral("invite"));
    inviteButton_->setAutoDefault(false);
    form->addWidget(inviteButton_, 0, Qt::AlignVCenter);
    inviteLayout->addLayout(form);
    connect(inviteField_, &QLineEdit::textChanged, this, [this] {
        // Runs on typing and also when invite() clears the field. It uses busy_ from the last
        // render(), and renderInvite() applies the same condition when the busy state changes
        // without any typing.
        inviteButton_->setEnabled(!busy_ && TeamsPanelRules::hasTypedText(inviteField_->text().toStdString()));
    });
    connect(invitePicker_, &QComboBox::activated, this, [this](int index) {
        // Only remembers the choice; nothing is sent until the button is pressed. invitable_ is
        // the list the picker was last filled from, and it is empty while the form is hidden.
        if (index >= 0 && index < static_cast<int>(invitable_.size())) {
            inviteRole_ = invitable_[static_cast<std::size_t>(index)];
        }
    });
    connect(inviteButton_, &QPushButton::clicked, this, [this] { invite(); });

    token_ = new QWidget(inviteSection_);
    token_->setObjectName(QStringLiteral("invite-token"));
    auto* tokenLayout = new QHBoxLayout(token_);
    tokenLayout->setContentsMargins(0, 0, 0, 0);
    tokenLayout->setSpacing(memberRowSpacing);
    auto* tokenSymbolLabel =
        makeTeamsSymbol(token_, tokenSymbol, OrvelColors::success, memberBadgePoints, memberBadgePoints + 2);
    tokenSymbolLabel->setObjectName(QStringLiteral("invite-token-symbol"));
    tokenLayout->addWidget(tokenSymbolLabel, 0, Qt::AlignTop);
    tokenText_ = makePlainLabel(token_);
    tokenText_->setObjectName(QStringLiteral("invite-token-text"));
    tokenText_->setFont(OrvelType::caption());
    tokenText_->setWordWrap(true);
    // Lets the user select the text with the mouse or keyboard and copy the token out of it.
    tokenText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setColorToken(*tokenText_, OrvelColors::success);
    tokenLayout->addWidget(tokenText_, 1);
    setAccessibleRole(*token_, QAccessible::StaticText, true);
    inviteLayout->addWidget(token_);
    setAccessibleRole(*inviteSection_, QAccessible::Grouping, false);
    layout_->addWidget(inviteSection_);

    error_ = new TeamsErrorLabel(this);
    error_->setObjectName(QStringLiteral("members-error"));
    layout_->addWidget(error_);

    setAccessibleRole(*this, QAccessible::Grouping, false);
}

// The box is a child widget, so ~QWidget would delete it anyway, but only after this class's
// members are gone. Deleting it here, with dialog_ emptied first, means a `finished` signal would
// meet a living section and be ignored by its handler.
TeamsMembersSection::~TeamsMembersSection() {
    // A box still open goes with the section, asking nothing.
    if (QMessageBox* box = dialog_.data()) {
        dialog_ = nullptr;
        delete box;
    }
}

QMessageBox* TeamsMembersSection::removalDialog() const { return dialog_.data(); }

std::vector<TeamsMemberRow*> TeamsMembersSection::rows() const {
    std::vector<TeamsMemberRow*> shown;
    for (const auto& [key, row] : rows_) shown.push_back(row);
    return shown;
}

// Works from top to bottom: folder change, header, the user's rank, list state, rows, invite form,
// error, open box. It can be called after any model change, since widgets and rows are reused and
// a repeated call with the same data starts no second reload.
void TeamsMembersSection::render(const sm::SharedFolderSummary& folder) {
    if (folder.folderId != folderId_) {
        // A removal asked on another folder would remove the member from
        // this one.
        if (pendingRevoke_ && pendingFolderId_ != folder.folderId) cancelRemoval();
        folderId_ = folder.folderId;
    }
    header_->setFullText(utf8(TeamsPanelCopy::membersHeader(folder.name)));

    const bool busy = model_ && model_->busy().value();
    busy_ = busy;
    // A rank of 3 or more manages the folder. With rank 2, `manages` is false: the notice shows,
    // and the progress, list, invite and error parts below all stay hidden whatever the model
    // holds.
    const bool manages = sm::FolderAuthz::rank(folder.role) >= managerRank;
    restricted_->setVisible(!manages);
    if (!manages) {
        setLabelText(*restrictedText_, utf8(TeamsPanelCopy::restrictedNotice(folder.role)));
        const QString spoken = utf8(TeamsPanelCopy::restrictedNoticeLabel(folder.role));
        if (restricted_->accessibleName() != spoken) restricted_->setAccessibleName(spoken);
    }

    // A local copy, which the check below may replace for this drawing without touching the
    // model's own state.
    MembersState state = model_ ? model_->membersState().value() : MembersState::idle();
    // Only a loaded or failed state belongs to a particular folder's fetch. Idle, loading and
    // restricted states skip the folder check.
    const bool answered = state.kind == MembersState::Case::loaded || state.kind == MembersState::Case::failed;
    if (manages && answered && model_) {
        const auto& listed = model_->membersFolderId().value();
        if (listed != folder.folderId) {
            // Another folder's members, or its failed fetch: nothing of this
            // folder's. Ask for this folder's once for each such answer.
            state = MembersState::loading();
            // With folder A selected and the model holding B, the pair is (A, B). Further renders
            // with the same pair don't ask again; a change to (A, C) does. An answer without a
            // folder id is recorded as an empty string.
            const std::pair<std::string, std::string> mismatch{folder.folderId, listed.value_or(std::string())};
            if (reloadAskedFor_ != mismatch) {
                // Recorded before the call, so that a render() reached from within reloadMembers()
                // would find the pair already there and not ask again.
                reloadAskedFor_ = mismatch;
                model_->reloadMembers();
            }
        } else {
            // The answer is now for the right folder, so the record is dropped and the same
            // mismatch, should it come back later, asks once more.
            reloadAskedFor_.reset();
        }
    }

    using Case = MembersState::Case;
    const Case kind = state.kind;
    // Idle is drawn like loading, so a manager sees progress even before the fetch has begun.
    progress_->setVisible(manages && (kind == Case::idle || kind == Case::loading));
    restrictedState_->setVisible(manages && kind == Case::restricted);
    failure_->setVisible(manages && kind == Case::failed);
    if (manages && kind == Case::failed) failure_->present(state.message, busy);

    const bool loaded = manages && kind == Case::loaded;
    // One arm of the conditional is a temporary, so the result is a copy of the model's list, kept
    // alive by the reference until render() ends. Later changes in the model don't reach it.
    const auto& members = model_ ? model_->members().value() : std::vector<sm::FolderMember>{};
    // Rows wait hidden while a reload runs, so that it makes none anew.
    if (loaded) renderMembers(members, busy);
    list_->setVisible(loaded && !members.empty());
    note_->setVisible(loaded && !members.empty());
    noMembers_->setVisible(loaded && members.empty());

    // The roles follow from the user's own role in the folder. Until the list is loaded there are
    // none, which makes renderInvite() hide the form.
    const std::vector<sm::FolderRole> invitable =
        loaded ? sm::FolderAuthz::grantableRoles(folder.role) : std::vector<sm::FolderRole>{};
    renderInvite(invitable, busy);

    const auto& actionError = model_ ? model_->actionError().value() : std::optional<std::string>{};
    error_->setVisible(loaded && actionError.has_value());
    if (loaded && actionError) error_->setMessage(*actionError);

    // The text is built from the member copied by armRemoval(), not from the refreshed list, so
    // the question stays about that member even when the list no longer holds it.
    if (dialog_) dialog_->setText(utf8(TeamsPanelCopy::removalTitle(pendingRevoke_)));
}

// Matches the new list against the existing rows by key and reuses those that fit, so a role
// picker or button the user is working with is not replaced by a redraw.
void TeamsMembersSection::renderMembers(const std::vector<sm::FolderMember>& members, bool busy) {
    using Key = std::pair<std::string, int>;
    std::map<Key, TeamsMemberRow*> kept;
    // The rows stay children of listContent_ throughout; only the bookkeeping moves into `kept`.
    // Each row then either returns to rows_ or is deleted below.
    for (auto& [key, row] : rows_) kept.emplace(key, row);
    rows_.clear();

    std::map<std::string, int> occurrences;
    std::vector<QWidget*> order;
    for (const auto& member : members) {
        // The count tells repeated ids apart: the ids a, b, a give (a, 0), (b, 0), (a, 1). If the
        // next list is b, a, the rows (b, 0) and (a, 0) are reused and (a, 1) is deleted.
        Key key{member.accountId, occurrences[member.accountId]++};
        TeamsMemberRow* row = nullptr;
        if (auto found = kept.find(key); found != kept.end()) {
            row = found->second;
            // Taking the match out leaves in `kept` just the rows without a member, which the loop
            // after this one deletes.
            kept.erase(found);
        } else {
            ++rowsMade_;
            row = new TeamsMemberRow(
                {.changeRole =
                     [this](const std::string& accountId, sm::FolderRole role) {
                         if (model_) model_->changeRole(accountId, role);
                     },
                 .remove = [this](const sm::FolderMember& chosen) { armRemoval(chosen); }},
                listContent_);
        }
        // Asked for each member, since what the user may assign or revoke can differ between
        // members.
        std::vector<sm::FolderRole> roles = model_ ? model_->assignableRoles(member) : std::vector<sm::FolderRole>{};
        row->present(member, roles, model_ && model_->canRevoke(member), busy);
        rows_.emplace_back(std::move(key), row);
        order.push_back(row);
    }
    for (auto& [key, row] : kept) delete row;  // members no longer listed
    placeRowsInOrder(*listLayout_, order);
}

// Handles both showing and hiding the form. Hiding leaves the typed address and chosen role as
// they are, so they reappear when the form returns.
void TeamsMembersSection::renderInvite(const std::vector<sm::FolderRole>& invitable, bool busy) {
    const bool shown = !invitable.empty();
    // Corrects the role only on the change from hidden to shown. If the offered roles change while
    // the form is visible, inviteRole_ stays, and the picker shows no selection when that role is
    // no longer among them.
    if (shown && !inviteShown_) inviteRole_ = TeamsPanelRules::inviteRole(inviteRole_, invitable);
    inviteShown_ = shown;
    // Stored even when empty, so that the picker's handler has no index it could accept while the
    // form is hidden.
    invitable_ = invitable;
    inviteSection_->setVisible(shown);
    if (!shown) return;
    fillRolePicker(*invitePicker_, invitable, inviteRole_);
    inviteButton_->setEnabled(!busy && TeamsPanelRules::hasTypedText(inviteField_->text().toStdString()));

    const auto& token = model_ ? model_->lastInviteToken().value() : std::optional<std::string>{};
    // The token line follows the model: it appears while the model holds a last token and goes
    // when that is cleared.
    token_->setVisible(token.has_value());
    if (token) {
        setLabelText(*tokenText_, utf8(TeamsPanelCopy::inviteCreated(*token)));
        const QString spoken = utf8(TeamsPanelCopy::inviteCreatedLabel(*token));
        if (token_->accessibleName() != spoken) token_->setAccessibleName(spoken);
    }
}

// Resets what belongs to being on screen: the pending removal, the form's shown flag and the
// folder id. With the flag cleared, the next visible form counts as newly shown and its role is
// corrected again. The typed address and the role are kept.
void TeamsMembersSection::leave() {
    if (pendingRevoke_) cancelRemoval();
    // The invite form leaves the screen with the section.
    inviteShown_ = false;
    folderId_.clear();
}

// MARK: actions

void TeamsMembersSection::invite() {
    // The address as typed; the model trims it.
    const std::string email = inviteField_->text().toStdString();
    // Put through the same rule again because the offered roles may have changed since the form
    // appeared. The role sent can therefore differ from inviteRole_, which stays unchanged here.
    const sm::FolderRole role = TeamsPanelRules::inviteRole(inviteRole_, invitable_);
    // Must come after the address is copied. It also runs the textChanged handler, which works out
    // the button's state anew.
    inviteField_->clear();
    if (model_) model_->invite(email, role);
}

// Copies the member, because the reference points into a row that a later renderMembers() may
// delete while the box is open. Both fields are set before the box is made, as its title is built
// from pendingRevoke_. Arming another member replaces the first.
void TeamsMembersSection::armRemoval(const sm::FolderMember& member) {
    pendingRevoke_ = member;
    pendingFolderId_ = folderId_;
    presentRemovalDialog();
}

// Reached from the box's `finished` handler, where dialog_ is already empty, or by a direct call,
// where the box is still open and is closed here. Without a pending member it does nothing, so a
// second call sends no second revoke.
void TeamsMembersSection::confirmRemoval() {
    if (!pendingRevoke_) return;
    // Copied out because the reset on the next line destroys the stored member. The pending state
    // and the box are gone before the model is called, so a render() set off by revoke() finds no
    // removal awaiting an answer.
    const sm::FolderMember member = *pendingRevoke_;
    pendingRevoke_.reset();
    closeRemovalDialog();
    if (model_) model_->revoke(member.accountId);
}

// With nothing pending and no box open, both steps have no effect.
void TeamsMembersSection::cancelRemoval() {
    pendingRevoke_.reset();
    closeRemovalDialog();
}

void TeamsMembersSection::presentRemovalDialog() {
    const QString title = utf8(TeamsPanelCopy::removalTitle(pendingRevoke_));
    // A box already open is given the new member's title instead of a second box being stacked on
    // it. Its buttons need no change, since confirmRemoval() reads pendingRevoke_ at the moment of
    // the answer.
    if (QMessageBox* open = dialog_.data()) {
        open->setText(title);
        open->setWindowTitle(title);
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("remove-member-dialog"));
    // The member's address comes from the coordinator: shown as written.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(text(TeamsPanelCopy::removalMessage));
    box->setIcon(QMessageBox::Warning);
    QPushButton* remove = box->addButton(text(TeamsPanelCopy::removeMember), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("remove-member"));
    QPushButton* cancel = box->addButton(text(TeamsPanelCopy::cancel), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Return keeps the member; removing takes the button itself.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    dialog_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, remove](int) {
        // closeRemovalDialog() empties dialog_ before closing the box, so a box closed by the code
        // stops here. Only an answer from the user goes on.
        if (dialog_ != box) return;
        dialog_ = nullptr;
        // The box is still emitting its own signal, so it is deleted later from the event loop and
        // not on the spot. That also keeps it valid for clickedButton() below.
        box->deleteLater();
        // Only the remove button confirms. Cancel, Escape and closing the window all lead to
        // cancelRemoval().
        if (box->clickedButton() == remove) {
            confirmRemoval();
        } else {
            cancelRemoval();
        }
    });
    // open() returns at once and makes the box window-modal; the answer arrives through the
    // `finished` handler connected above.
    box->open();
}

void TeamsMembersSection::closeRemovalDialog() {
    QMessageBox* box = dialog_.data();
    if (!box) return;
    // Must come before close(), which emits `finished` for a visible box. Were dialog_ still set,
    // the handler would take this for the user's answer and run cancelRemoval() in the middle of
    // the call.
    dialog_ = nullptr;
    box->close();
    box->deleteLater();
}

}  // namespace orvel::orvel_menu_bar
