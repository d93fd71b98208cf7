/*
 * Stands in for the teams service, hosts the teams panel over a real view model, and turns what
 * the panel shows into plain text lines. The scripted client writes each call down before it
 * answers or throws, so a failed call is on record too. The fixture joins that client, two
 * hand-stepped executors and the model, and settle() moves them on until nothing is queued. After
 * that shownWidgets() walks the widget tree, with describe() and describeOne() calling each other,
 * and the token functions name the fonts and colours it meets.
 */
#include "TestSupport/TeamsPanelFixture.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelRows.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::test_support {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelType;

// MARK: scripted client

sm::TeamsOverview ScriptedTeamsClient::listTeams() {
    calls.push_back("listTeams");
    if (listFailure) std::rethrow_exception(listFailure);
    return overview;
}

std::string ScriptedTeamsClient::createTeam(const std::string& name) {
    calls.push_back("createTeam " + name);
    // The five methods that change something share actionFailure. Rethrowing does not clear the
    // pointer, so each of them keeps failing until the test resets it.
    if (actionFailure) std::rethrow_exception(actionFailure);
    return "team-new";
}

std::string ScriptedTeamsClient::createFolder(const std::string& teamId, const std::string& name) {
    calls.push_back("createFolder " + teamId + " " + name);
    if (actionFailure) std::rethrow_exception(actionFailure);
    return "folder-new";
}

std::vector<sm::FolderMember> ScriptedTeamsClient::members(const std::string& folderId) {
    calls.push_back("members " + folderId);
    // Kept apart from listFailure, so a test can let the overview load and have only the member
    // list fail.
    if (membersFailure) std::rethrow_exception(membersFailure);
    // find() rather than operator[], which would add an empty entry for every folder asked about.
    const auto found = membersByFolder.find(folderId);
    return found == membersByFolder.end() ? std::vector<sm::FolderMember>{} : found->second;
}

std::string ScriptedTeamsClient::invite(const std::string& folderId, const std::string& email, sm::FolderRole role) {
    calls.push_back("invite " + folderId + " " + email + " " + std::string(sm::rawValue(role)));
    if (actionFailure) std::rethrow_exception(actionFailure);
    return inviteToken;
}

void ScriptedTeamsClient::changeRole(const std::string& folderId, const std::string& accountId, sm::FolderRole role) {
    calls.push_back("changeRole " + folderId + " " + accountId + " " + std::string(sm::rawValue(role)));
    if (actionFailure) std::rethrow_exception(actionFailure);
}

void ScriptedTeamsClient::revokeGrant(const std::string& folderId, const std::string& accountId) {
    calls.push_back("revokeGrant " + folderId + " " + accountId);
    if (actionFailure) std::rethrow_exception(actionFailure);
}

// MARK: fixture

TeamsPanelFixture::TeamsPanelFixture(bool configured)
    : model(sm::TeamManagementViewModel::create(configured ? client : nullptr, main, calls)) {
    // Qt needs the application object before the first widget is built, so this comes ahead of the
    // panel.
    offscreenApplication();
    panel = new orvel_menu_bar::TeamsPanelView(model, [this] { ++reconnects; });
    host = std::make_unique<WidthHost>(panel, panelWidth);
    // Has to come last, because settle() ends by laying out `host`.
    settle();
}

TeamsPanelFixture::~TeamsPanelFixture() {
    // Reset by hand rather than left to member destruction, so that deletions posted while the
    // host goes are among those sent next.
    host.reset();
    // Posted deletions (closed dialogs) go before the model does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TeamsPanelFixture::settle() {
    // The bound ends the loop when work keeps queueing more work, so such a test fails on its
    // checks instead of hanging.
    for (int round = 0; round < 100; ++round) {
        const std::size_t ran = main->runAll() + calls->runAll();
        QCoreApplication::processEvents();
        // Qt events handled just above can queue new work in a round that ran none, so the counts
        // are checked as well as `ran`.
        if (ran == 0 && main->pendingCount() == 0 && calls->pendingCount() == 0) break;
    }
    host->relayout();
}

void TeamsPanelFixture::loadAndSelect(const std::optional<std::string>& folderId) {
    model->load();
    // The overview has to be in the model before a folder of it is selected.
    settle();
    if (folderId) {
        model->selectFolder(*folderId);
        settle();
    }
}

// MARK: tokens

std::string fontToken(const QFont& font) {
    // QFont compares all its attributes, so a style that differs only in weight or size ends up as
    // "other".
    if (font == OrvelType::headline()) return "headline";
    if (font == OrvelType::body()) return "body";
    if (font == OrvelType::caption()) return "caption";
    if (font == OrvelType::caption2()) return "caption2";
    if (font == OrvelType::monoCaption()) return "monoCaption";
    return "other " + font.toString().toStdString();
}

std::string colorToken(const QColor& color) {
    for (const auto token : OrvelColors::all) {
        // The first match wins: of two tokens resolving to the same colour, the one earlier in
        // OrvelColors::all is reported.
        if (color == token.resolved()) return std::string(token.name());
    }
    // HexArgb keeps the alpha: half-transparent black reads "other #80000000".
    return "other " + color.name(QColor::HexArgb).toStdString();
}

// MARK: widget tree

namespace {

// The quotation marks keep empty text and spaces at either end visible in a line.
std::string quoted(const QString& text) { return "\u201c" + text.toStdString() + "\u201d"; }

std::string disabled(const QWidget& widget) { return widget.isEnabled() ? "" : " disabled"; }

void describe(QWidget& root, QWidget& parent, std::vector<std::string>& lines);

// The token the widget was given, checked against the colour it draws its
// text in; the token that colour is when it was given none.
std::string tokenShown(const std::optional<orvel_design::OrvelColor>& token, const QColor& shown) {
    if (!token) return colorToken(shown);
    // A label given "secondary" but drawn in the colour of "critical" reads "secondary (stale
    // critical)".
    if (token->resolved() != shown) return std::string(token->name()) + " (stale " + colorToken(shown) + ")";
    return std::string(token->name());
}

// One line for the widget, or none for a plain container; then its content.
void describeOne(QWidget& root, QWidget& widget, std::vector<std::string>& lines) {
    // The order of the casts matters: QLabel is also a QFrame, and push and tool buttons are also
    // QAbstractButtons, so the narrower types are tried before the wider ones. The branches that
    // return leave out the widget's own inner children.
    if (auto* label = qobject_cast<QLabel*>(&widget)) {
        const QVariant symbol = label->property("symbolName");
        // A label with both a symbol name and text is described by its text.
        if (symbol.isValid() && label->text().isEmpty()) {
            const auto token = orvel_menu_bar::symbolTokenOf(*label);
            lines.push_back("symbol " + symbol.toString().toStdString() + " " +
                            (token ? std::string(token->name()) : std::string("none")) +
                            (label->width() == 18 ? " 18 wide" : ""));
        } else {
            lines.push_back("text " + quoted(label->text()) + " " + fontToken(label->font()) + " " +
                            tokenShown(orvel_menu_bar::colorTokenOf(*label),
                                       label->palette().color(label->foregroundRole())));
        }
        return;
    }
    if (qobject_cast<QProgressBar*>(&widget)) {
        lines.push_back("progress");
        return;
    }
    if (auto* button = qobject_cast<QPushButton*>(&widget)) {
        const QVariant symbol = button->property("symbolName");
        lines.push_back("button " + quoted(button->text()) +
                        (symbol.isValid() ? " symbol " + symbol.toString().toStdString() : "") + disabled(*button));
        return;
    }
    if (auto* tool = qobject_cast<QToolButton*>(&widget)) {
        lines.push_back("tool " + tool->property("symbolName").toString().toStdString() + " help " +
                        quoted(tool->toolTip()) + disabled(*tool));
        return;
    }
    if (auto* field = qobject_cast<QLineEdit*>(&widget)) {
        lines.push_back("field " + quoted(field->placeholderText()) + " " + quoted(field->text()) + disabled(*field));
        return;
    }
    if (auto* picker = qobject_cast<QComboBox*>(&widget)) {
        std::string items;
        // Items are joined without a leading bar: two items A and B give "A|B".
        for (int i = 0; i < picker->count(); ++i) items += (i ? "|" : "") + picker->itemText(i).toStdString();
        lines.push_back("picker " + quoted(picker->accessibleName()) + " [" + items + "] " +
                        quoted(picker->currentText()) + disabled(*picker));
        return;
    }
    // A frame of another shape falls through to the end and counts as a plain container.
    if (auto* frame = qobject_cast<QFrame*>(&widget); frame && frame->frameShape() == QFrame::HLine) {
        lines.push_back("divider");
        return;
    }
    if (auto* scroll = qobject_cast<QScrollArea*>(&widget)) {
        lines.push_back("scroll");
        // Goes straight to the content widget, passing over the viewport and scroll bars that Qt
        // puts in between.
        if (QWidget* content = scroll->widget()) describe(root, *content, lines);
        return;
    }
    // No return here: a custom button gets its own line and the widgets inside it follow.
    if (auto* row = qobject_cast<QAbstractButton*>(&widget)) {
        lines.push_back(std::string("row") + (orvel_menu_bar::isAccessibleSelected(*row) ? " selected" : "") +
                        disabled(*row));
    }
    describe(root, widget, lines);
}

void describe(QWidget& root, QWidget& parent, std::vector<std::string>& lines) {
    for (QObject* object : parent.children()) {
        auto* child = qobject_cast<QWidget*>(object);
        // children() also holds layouts and other non-widgets, and dialogs parented to the panel
        // are windows of their own. isVisibleTo() asks whether the child would show if `root` did,
        // so `root` itself need not be on screen.
        if (!child || child->isWindow() || !child->isVisibleTo(&root)) continue;
        describeOne(root, *child, lines);
    }
}

}  // namespace

std::vector<std::string> shownWidgets(QWidget& root) {
    std::vector<std::string> lines;
    describe(root, root, lines);
    return lines;
}

}  // namespace orvel::test_support
