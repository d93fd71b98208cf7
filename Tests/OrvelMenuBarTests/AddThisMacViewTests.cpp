/*
 * Drives the add-this-Mac panel with real Qt widgets on an offscreen application, and checks what
 * it shows and sends and what the store does afterwards. Most tests script a worker reply first,
 * then click or type, settle the fixture's work together with Qt's events, and compare widgets,
 * the panel's flow and the recorded worker calls. The order matters, because settling is what lets
 * a click's reply arrive. Tables whose rows must not influence one another build a new store and
 * panel per row, while the state table walks a single panel through its rows in sequence. The last
 * test swaps the scripted worker for a socket client and worker threads, so it polls for results
 * instead of settling.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QtGlobal>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelMenuBar/EncryptDriveView/AddThisMacView.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWorkerContract.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Workspace/FakePasteboard.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TemporaryRoots.hpp"
#include "TestSupport/TestWorker.hpp"
#include "TestSupport/WidthHost.hpp"

namespace add_this_mac_view_tests {

using orvel::orvel_menu_bar::AddThisMacView;
using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::RepoListViewEnvironment;
using orvel::orvel_menu_bar::SyncStore;
using orvel::platform::workspace::FakePasteboard;
using orvel::platform::workspace::PasteboardItem;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::WidthHost;
namespace sm = orvel::sync_model;
using Role = sm::AddThisMacRole;

// This is the "path" argument expected in the enroll calls, so a panel that sent another project's
// folder would fail the exchange test.
const std::string drivePath = "/home/ada/atlas";

// Builds an equal value on each call, so the store's list and the panel's own project match
// without sharing an object. The id "p" is what the overlay and the tier lookup use further down.
sm::RepoStatus atlas() { return sm::RepoStatus{"p", "Atlas", drivePath, sm::RepoSyncState::live(), std::nullopt}; }

// Reads a dynamic property as text. A property that was not set yields an empty string, so a
// missing token fails the comparison instead of crashing.
std::string prop(const QObject& object, const char* name) { return object.property(name).toString().toStdString(); }

// The named elements in reading order (unnamed containers left out).
std::vector<AccessibleElement> named(QWidget& widget) {
    std::vector<AccessibleElement> out;
    for (auto& element : orvel::test_support::accessibleElements(widget)) {
        if (!element.name.empty()) out.push_back(std::move(element));
    }
    return out;
}

// The symbol drawn in `widget` (found by C++ type: it has no meta-object).
orvel::orvel_menu_bar::SymbolLabel* symbolIn(QWidget& widget) {
    // The search covers descendants at any depth and stops at the first match. With no symbol the
    // result is null, which callers must check before using it.
    for (QWidget* child : widget.findChildren<QWidget*>()) {
        if (auto* symbol = dynamic_cast<orvel::orvel_menu_bar::SymbolLabel*>(child)) return symbol;
    }
    return nullptr;
}

std::string describe(const std::exception_ptr& error) { return sm::DaemonErrorMessage::describe(error); }

// The fixture shared by the TEST_F cases: one store, one panel and a host that gives the panel a
// width. Members are destroyed in reverse order, so the host goes before the pasteboard and the
// store fixture that the panel works with.
class AddThisMacViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt refuses to construct a widget without an application object, so this has to come
        // before the panel.
        orvel::test_support::offscreenApplication();
        f.store->repos.set({atlas()});
        view = new AddThisMacView(f.store, atlas(), pasteboard);
        host = std::make_unique<WidthHost>(view);
        settle();
    }

    // Alternates the store's pending work with Qt's event queue, because either side can queue
    // work for the other: a click starts a call, its answer changes the flow, and the widgets then
    // follow. The number of rounds is fixed, so a longer chain of such steps would need more of
    // them.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            f.settle();
            QApplication::processEvents();
        }
        // Laid out last, so that geometry is measured with the labels and blocks that the finished
        // work has shown or hidden.
        host->relayout();
    }

    // Puts `text` into a field as a paste from the other Mac does (line
    // breaks and tabs included), replacing what it holds.
    void type(QLineEdit& field, const std::string& text) {
        field.setText(QString::fromStdString(text));
        // QLineEdit::setText emits textChanged but not textEdited, which Qt keeps for edits by the
        // user. The signal is therefore emitted by hand; otherwise code listening for user edits
        // would not hear of the new text.
        emit field.textEdited(field.text());
        settle();
    }

    void click(QAbstractButton* button) {
        // A failing ASSERT returns from this helper alone, not from the test. The failure is
        // recorded and a null button is not dereferenced, but the caller's next lines still run.
        ASSERT_NE(button, nullptr);
        // Visibility is asked relative to the panel, so the answer does not depend on whether the
        // host window itself is on screen. Enabled state is not checked here, and a click on a
        // disabled button has no effect.
        ASSERT_TRUE(button->isVisibleTo(view));
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }

    StoreFixture f;
    // Shared with the panel, so a test can read back what the panel's Copy button wrote.
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    AddThisMacView* view = nullptr;
    std::unique_ptr<WidthHost> host;
};

// Every state of both panels: what is shown, read, enabled and in which
// style, with a screenshot each.
TEST_F(AddThisMacViewTest, EachStateShowsAndReadsAsTheTableSays) {
    // The part that stays the same whichever panel is shown. The table's rows add just what
    // follows it in reading order.
    const std::vector<AccessibleElement> top = {
        {QAccessible::Button, "Back to repo list"},
        {QAccessible::StaticText, "Add another Mac"},
        {QAccessible::Grouping, "Enrollment role"},
        {QAccessible::RadioButton, "Joining Mac"},
        {QAccessible::RadioButton, "Holder Mac"},
    };
    const auto with = [&](std::vector<AccessibleElement> rest) {
        std::vector<AccessibleElement> all = top;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    // Built with the same function that turns worker errors into text, so the table checks that
    // the panel shows that text without fixing its wording here.
    const std::string failedText = describe(std::make_exception_ptr(sm::DaemonProtocolError::daemonError("nope")));
    // `reach` goes from the previous row's state to this one on the same panel, so the rows cannot
    // be reordered or run alone. For instance, "joining-failed" expects the code REQ-1 that
    // "joining-request" obtained.
    struct Case {
        const char* artifact;
        std::function<void()> reach;
        std::vector<AccessibleElement> elements;
        bool finishEnabled;
        bool createGrantEnabled;
    };
    // Both enabled flags are checked in each row, also for the button whose panel is hidden. They
    // follow the pasted text: after " GRANT-1\n" is typed, Finish stays enabled through the holder
    // rows, and Create grant turns enabled once "  REQ-2 " is in its field.
    const std::vector<Case> cases = {
        {"joining", [] {},
         with({{QAccessible::StaticText, "Add this Mac to your encrypted Drive"},
               {QAccessible::Button, "Create enrollment request code"}}),
         false, false},
        {"holder", [&] { click(view->holderSegment()); },
         with({{QAccessible::EditableText, "Paste request code"}, {QAccessible::Button, "Create grant code"}}), false,
         false},
        {"joining-request",
         [&] {
             // The row before left the holder panel showing, and the create-request button can be
             // clicked only on the joining panel.
             click(view->joiningSegment());
             // Scripted before the click, because the settle at the end of click() is where the
             // call is answered.
             f.scripted->script("enroll.request", sm::EnrollRequestResult{"REQ-1", "k", "/pending"});
             click(view->createRequestButton());
         },
         with({{QAccessible::StaticText, "Add this Mac to your encrypted Drive"},
               {QAccessible::Button, "Create enrollment request code"},
               {QAccessible::StaticText, "Request code"},
               {QAccessible::EditableText, "Request code: REQ-1"},
               {QAccessible::Button, "Copy Request code"},
               {QAccessible::EditableText, "Paste grant code"},
               {QAccessible::Button, "Finish enrollment"}}),
         false, false},
        {"joining-failed",
         [&] {
             type(*view->grantField(), " GRANT-1\n");
             // The reply is an error, yet the request code block and the pasted grant stay, so the
             // user can try again. The expected list therefore keeps the earlier elements and adds
             // the failure text at the end.
             f.scripted->scriptError("enroll.finish", sm::DaemonProtocolError::daemonError("nope"));
             click(view->finishButton());
         },
         with({{QAccessible::StaticText, "Add this Mac to your encrypted Drive"},
               {QAccessible::Button, "Create enrollment request code"},
               {QAccessible::StaticText, "Request code"},
               {QAccessible::EditableText, "Request code: REQ-1"},
               {QAccessible::Button, "Copy Request code"},
               {QAccessible::EditableText, "Paste grant code"},
               {QAccessible::Button, "Finish enrollment"},
               {QAccessible::StaticText, failedText}}),
         true, false},
        {"holder-failed", [&] { click(view->holderSegment()); },
         with({{QAccessible::EditableText, "Paste request code"},
               {QAccessible::Button, "Create grant code"},
               {QAccessible::StaticText, failedText}}),
         true, false},
        {"holder-grant",
         [&] {
             type(*view->requestField(), "  REQ-2 ");
             // This success also removes the failure left by the joining side: the row's expected
             // list no longer ends with the failure text.
             f.scripted->script("enroll.device", sm::EnrollDeviceResult{"GRANT-2", "scope", 1, 2});
             click(view->createGrantButton());
         },
         with({{QAccessible::EditableText, "Paste request code"},
               {QAccessible::Button, "Create grant code"},
               {QAccessible::StaticText, "Grant code"},
               {QAccessible::EditableText, "Grant code: GRANT-2"},
               {QAccessible::Button, "Copy Grant code"}}),
         true, true},
        {"joining-finished",
         [&] {
             click(view->joiningSegment());
             // Answers the second press of Finish, with the grant still in the field from
             // "joining-failed". The success text belongs to the joining panel, so the following
             // "holder-finished" row expects no trace of it, unlike a failure, which shows under
             // both panels.
             f.scripted->script("enroll.finish", sm::EnrollFinishResult{"scope-9", 3, "prov"});
             click(view->finishButton());
         },
         with({{QAccessible::StaticText, "Add this Mac to your encrypted Drive"},
               {QAccessible::Button, "Create enrollment request code"},
               {QAccessible::StaticText, "Request code"},
               {QAccessible::EditableText, "Request code: REQ-1"},
               {QAccessible::Button, "Copy Request code"},
               {QAccessible::EditableText, "Paste grant code"},
               {QAccessible::Button, "Finish enrollment"},
               {QAccessible::StaticText, "This Mac is now part of your encrypted Drive"}}),
         true, true},
        {"holder-finished", [&] { click(view->holderSegment()); },
         with({{QAccessible::EditableText, "Paste request code"},
               {QAccessible::Button, "Create grant code"},
               {QAccessible::StaticText, "Grant code"},
               {QAccessible::EditableText, "Grant code: GRANT-2"},
               {QAccessible::Button, "Copy Grant code"}}),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.artifact);
        c.reach();
        // Compares the complete list in order, so an element that should be hidden fails the row
        // just as a missing one does.
        EXPECT_EQ(named(*view), c.elements);
        EXPECT_EQ(view->finishButton()->isEnabled(), c.finishEnabled);
        EXPECT_EQ(view->createGrantButton()->isEnabled(), c.createGrantEnabled);
        EXPECT_TRUE(view->createRequestButton()->isEnabled()) << "always enabled";
        // The segments are compared with the flow's role and not with the last click, so a picker
        // that drifted from the flow is caught. The two checks together demand exactly one checked
        // segment.
        const bool joining = view->flow->role().value() == Role::joining;
        EXPECT_EQ(view->joiningSegment()->isChecked(), joining);
        EXPECT_EQ(view->holderSegment()->isChecked(), !joining);
        orvel::test_support::saveWidgetScreenshot(host->widget, std::string("add-this-mac-") + c.artifact);
    }

    // The tokens and fixed texts.
    EXPECT_EQ(view->header()->titleLabel()->text().toStdString(), "Add another Mac");
    EXPECT_EQ(view->header()->symbol, "laptopcomputer.and.arrow.down");
    EXPECT_EQ(prop(*view->header()->titleLabel(), "fontToken"), "headline");
    EXPECT_EQ(view->joiningSegment()->text().toStdString(), "Joining Mac");
    EXPECT_EQ(view->holderSegment()->text().toStdString(), "Holder Mac");
    EXPECT_EQ(view->createRequestButton()->text().toStdString(), "Create request code");
    EXPECT_TRUE(view->finishButton()->isDefault());
    EXPECT_TRUE(view->createGrantButton()->isDefault());
    for (QLineEdit* field : {view->grantField(), view->requestField()}) {
        EXPECT_EQ(prop(*field, "fontToken"), "monoCaption");
        EXPECT_TRUE(field->hasFrame()) << "rounded border";
    }
    EXPECT_EQ(view->grantField()->placeholderText().toStdString(), "Grant code");
    EXPECT_EQ(view->requestField()->placeholderText().toStdString(), "Request code");
    // By now the rows above have produced both codes, so both blocks hold text. Their parts are
    // found by type or object name, which makes the name "code-title" part of what the panel must
    // keep.
    for (QWidget* block : {view->requestCodeBlock(), view->grantCodeBlock()}) {
        auto* code = block->findChild<QPlainTextEdit*>();
        ASSERT_NE(code, nullptr);
        EXPECT_TRUE(code->isReadOnly()) << "edits are not kept";
        EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_GE(code->minimumHeight(), 68);
        EXPECT_EQ(prop(*code, "fontToken"), "monoCaption");
        auto* title = block->findChild<QLabel*>(QStringLiteral("code-title"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(prop(*title, "fontToken"), "caption");
        EXPECT_EQ(prop(*title, "colorToken"), "secondary");
    }
    auto* failureText = view->failureLabel()->findChild<QLabel*>(QStringLiteral("text"));
    ASSERT_NE(failureText, nullptr);
    EXPECT_EQ(prop(*failureText, "fontToken"), "caption");
    EXPECT_EQ(prop(*failureText, "colorToken"), "secondary");
    // QLabel's default format guesses whether a string is rich text, so a message that looked like
    // HTML would be rendered as such. Plain text shows it character by character.
    EXPECT_EQ(failureText->textFormat(), Qt::PlainText) << "a worker text is never markup";
    auto* failureSymbol = symbolIn(*view->failureLabel());
    ASSERT_NE(failureSymbol, nullptr);
    EXPECT_EQ(failureSymbol->symbol(), "exclamationmark.bubble");
    EXPECT_TRUE(failureSymbol->secondaryStyle()) << "the whole failure label is secondary, its symbol too";
    EXPECT_EQ(prop(*failureSymbol, "colorToken"), "secondary");
    auto* finishedSymbol = symbolIn(*view->finishedLabel());
    ASSERT_NE(finishedSymbol, nullptr);
    EXPECT_EQ(finishedSymbol->symbol(), "checkmark.seal.fill");
    EXPECT_FALSE(finishedSymbol->secondaryStyle());
    EXPECT_EQ(prop(*finishedSymbol, "colorToken"), "primaryText");
    auto* finishedText = view->finishedLabel()->findChild<QLabel*>(QStringLiteral("text"));
    ASSERT_NE(finishedText, nullptr);
    EXPECT_EQ(prop(*finishedText, "fontToken"), "caption");
}

// The panel's items, from the back row to the failure label, are one stack:
// 12 points apart inside 16 points of padding, the code block's parts 4.
TEST_F(AddThisMacViewTest, ItsItemsAreTwelveApartInsideSixteenPointsOfPadding) {
    // Two requests bring up the fullest joining panel: the first succeeds and shows the code
    // block, the second fails and adds the failure label while REQ-1 stays. The asserts confirm
    // both are showing before their positions are measured.
    f.scripted->script("enroll.request", sm::EnrollRequestResult{"REQ-1", "k", "/pending"});
    click(view->createRequestButton());
    f.scripted->scriptError("enroll.request", sm::DaemonProtocolError::daemonError("nope"));
    click(view->createRequestButton());
    ASSERT_TRUE(view->failureLabel()->isVisibleTo(view));
    ASSERT_TRUE(view->requestCodeBlock()->isVisibleTo(view));
    // Positions are mapped into the panel's coordinates, since the widgets sit in different nested
    // containers and their own y values could not be compared.
    const auto top = [&](QWidget* widget) { return widget->mapTo(view, QPoint(0, 0)).y(); };
    // The y just past the widget, not its last pixel row. A widget at y 16 that is 20 high ends at
    // 36, and one starting at 48 is then 12 below it.
    const auto bottom = [&](QWidget* widget) { return top(widget) + widget->height(); };
    const auto left = [&](QWidget* widget) { return widget->mapTo(view, QPoint(0, 0)).x(); };
    // The row that holds the title label is measured, not the label, which may be smaller than its
    // row.
    QWidget* titleRow = view->header()->titleLabel()->parentWidget();
    QWidget* intro = view->joiningPanel()->findChild<QLabel*>(QStringLiteral("joining-intro"));
    ASSERT_NE(intro, nullptr);
    EXPECT_EQ(top(view->header()->backButton()), 16);
    EXPECT_EQ(left(view->header()->backButton()), 16);
    struct Gap {
        const char* name;
        QWidget* above;
        QWidget* below;
        int points;
    };
    auto* block = view->requestCodeBlock();
    // Gaps are taken between neighbours in reading order and cross container borders: the last
    // button of one block and the first item of the next must be as far apart as two items in the
    // same container.
    const Gap gaps[] = {
        {"back row, title", view->header()->backButton(), titleRow, 12},
        {"title, role picker", view->header(), view->rolePicker(), 12},
        {"role picker, joining panel", view->rolePicker(), view->joiningPanel(), 12},
        {"intro, create request", intro, view->createRequestButton(), 12},
        {"create request, request code", view->createRequestButton(), block, 12},
        {"request code, grant field", block, view->grantField(), 12},
        {"grant field, finish", view->grantField(), view->finishButton(), 12},
        {"joining panel, failure", view->joiningPanel(), view->failureLabel(), 12},
        {"code title, code", block->findChild<QLabel*>(QStringLiteral("code-title")),
         block->findChild<QPlainTextEdit*>(), 4},
        {"code, copy", block->findChild<QPlainTextEdit*>(), block->findChild<QPushButton*>(QStringLiteral("copy")),
         4},
    };
    for (const auto& gap : gaps) {
        SCOPED_TRACE(gap.name);
        ASSERT_NE(gap.above, nullptr);
        ASSERT_NE(gap.below, nullptr);
        EXPECT_EQ(top(gap.below) - bottom(gap.above), gap.points);
    }
    // The right padding: what is left of the panel's width after the failure label's right edge.
    // The left and top padding were checked on the back button.
    EXPECT_EQ(view->width() - (left(view->failureLabel()) + view->failureLabel()->width()), 16);
}

// One panel plays both Macs in turn, which works because switching the role keeps the other side's
// state. The pasted codes differ from the ones the panel obtained itself, so sending its own code
// by mistake would show up in the arguments.
TEST_F(AddThisMacViewTest, TheWholeExchangeSendsTheTrimmedCodesForTheProjectsFolder) {
    f.scripted->script("enroll.request", sm::EnrollRequestResult{"REQ", "k", "/pending"});
    click(view->createRequestButton());
    click(view->holderSegment());
    type(*view->requestField(), "\n REQ-FROM-OTHER \t");
    f.scripted->script("enroll.device", sm::EnrollDeviceResult{"GRANT", "scope", 1, 2});
    click(view->createGrantButton());
    click(view->joiningSegment());
    type(*view->grantField(), "  GRANT-FROM-OTHER\n");
    f.scripted->script("enroll.finish", sm::EnrollFinishResult{"scope", 1, ""});
    click(view->finishButton());

    const auto request = f.scripted->calls("enroll.request");
    const auto device = f.scripted->calls("enroll.device");
    const auto finish = f.scripted->calls("enroll.finish");
    // Each operation must have reached the worker exactly once. These are asserts because the
    // lines below index the first call.
    ASSERT_EQ(request.size(), 1u);
    ASSERT_EQ(device.size(), 1u);
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(request[0].arguments, (nlohmann::json{{"path", drivePath}}));
    EXPECT_EQ(device[0].arguments, (nlohmann::json{{"path", drivePath}, {"requestToken", "REQ-FROM-OTHER"}}));
    // The comparison covers the whole argument object, so an extra key fails too. "
    // GRANT-FROM-OTHER\n" was typed and "GRANT-FROM-OTHER" must arrive: trimming happens on the
    // way out, while the field and the flow keep the raw text.
    EXPECT_EQ(finish[0].arguments, (nlohmann::json{{"path", drivePath}, {"grantToken", "GRANT-FROM-OTHER"}}));
    EXPECT_EQ(view->flow->step().value(), sm::AddThisMacStep::finished("scope"));
    EXPECT_EQ(view->flow->pastedRequestToken().value(), "\n REQ-FROM-OTHER \t") << "the field's text as typed";
    EXPECT_EQ(view->requestField()->text().toStdString(), "\n REQ-FROM-OTHER \t");
}

// Return runs the shown panel's default action only while it is enabled, in
// the field or anywhere else in the panel; a modified Return does nothing.
TEST_F(AddThisMacViewTest, ReturnRunsTheDefaultActionOnlyWhileItIsEnabled) {
    struct Case {
        const char* name;
        Role role;
        bool withRequestCode;
        std::string pasted;
        Qt::KeyboardModifiers modifiers;
        bool inField;
        // Empty means that no call at all may be made for the row's method.
        std::optional<std::string> sent;  // the code the worker gets, if any
    };
    // The first row separates shown from enabled: "GRANT" is put into the hidden field and Finish
    // counts as enabled, yet Return must send nothing, because without a request code the button
    // is not shown.
    const Case cases[] = {
        {"joining, no request code yet", Role::joining, false, "GRANT", Qt::NoModifier, false, std::nullopt},
        {"joining, blank grant", Role::joining, true, " \n\t", Qt::NoModifier, true, std::nullopt},
        {"joining, grant in the field", Role::joining, true, " GRANT ", Qt::NoModifier, true, "GRANT"},
        {"joining, grant, Return on the panel", Role::joining, true, "GRANT", Qt::NoModifier, false, "GRANT"},
        {"joining, Shift+Return", Role::joining, true, "GRANT", Qt::ShiftModifier, true, std::nullopt},
        {"holder, blank request", Role::holder, false, "   ", Qt::NoModifier, true, std::nullopt},
        {"holder, request in the field", Role::holder, false, "\nREQ\n", Qt::NoModifier, true, "REQ"},
        {"holder, Ctrl+Return", Role::holder, false, "REQ", Qt::ControlModifier, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store and panel per row, so recorded calls and scripted replies from one row
        // cannot count in the next. The fixture's own panel stays idle in this test.
        StoreFixture g;
        auto* made = new AddThisMacView(g.store, atlas(), nullptr);
        WidthHost stage(made);
        AddThisMacView& panel = *made;
        const auto run = [&] {
            for (int i = 0; i < 3; ++i) {
                g.settle();
                QApplication::processEvents();
            }
            stage.relayout();
        };
        if (c.role == Role::holder) {
            QTest::mouseClick(panel.holderSegment(), Qt::LeftButton);
            run();
        }
        if (c.withRequestCode) {
            g.scripted->script("enroll.request", sm::EnrollRequestResult{"REQ-0", "k", "/p"});
            QTest::mouseClick(panel.createRequestButton(), Qt::LeftButton);
            run();
        }
        QLineEdit* field = c.role == Role::joining ? panel.grantField() : panel.requestField();
        field->setText(QString::fromStdString(c.pasted));
        // Works on a hidden field as well, which the first row relies on; setText alone would not
        // emit textEdited.
        emit field->textEdited(field->text());
        run();
        // A reply is scripted even for rows that expect no call. A Return that wrongly sends then
        // shows up as a recorded call, not as trouble over a missing reply.
        const std::string method = c.role == Role::joining ? "enroll.finish" : "enroll.device";
        if (c.role == Role::joining) {
            g.scripted->script(method, sm::EnrollFinishResult{"s", 1, ""});
        } else {
            g.scripted->script(method, sm::EnrollDeviceResult{"G", "s", 1, 1});
        }
        // Surrounding white space and line breaks enable the button; white
        // space alone does not.
        QPushButton* button = c.role == Role::joining ? panel.finishButton() : panel.createGrantButton();
        // Uses the model's own trimming to decide what counts as blank: " \n\t" trims to nothing,
        // so the button must be disabled, while "\nREQ\n" leaves "REQ" and enables it.
        const bool blank = sm::trimWhitespaceAndNewlines(c.pasted).empty();
        EXPECT_EQ(button->isEnabled(), !blank);
        // Return is sent either to the text field or to the panel itself, so the shortcut may not
        // depend on the field having received the key.
        QWidget* target = c.inField ? static_cast<QWidget*>(field) : static_cast<QWidget*>(&panel);
        QTest::keyClick(target, Qt::Key_Return, c.modifiers);
        run();
        const auto calls = g.scripted->calls(method);
        if (c.sent) {
            // Exactly one call: a Return handled by both the field and the panel around it would
            // send the code twice.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].arguments.at(c.role == Role::joining ? "grantToken" : "requestToken"), *c.sent);
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(AddThisMacViewTest, TheGrantFieldAndFinishAreAbsentUntilThisMacHasARequestCode) {
    EXPECT_FALSE(view->grantField()->isVisibleTo(view));
    EXPECT_FALSE(view->finishButton()->isVisibleTo(view));
    EXPECT_FALSE(view->requestCodeBlock()->isVisibleTo(view));
    f.scripted->scriptError("enroll.request", sm::DaemonError::daemonUnreachable());
    click(view->createRequestButton());
    EXPECT_FALSE(view->grantField()->isVisibleTo(view)) << "a failed request shows no field";
    EXPECT_TRUE(view->failureLabel()->isVisibleTo(view));
    // A second press asks again; its code replaces what was shown.
    f.scripted->script("enroll.request", sm::EnrollRequestResult{"FIRST", "k", "/p"});
    // Two replies for two presses, used in the order they were scripted, so "SECOND" is the later
    // answer.
    f.scripted->script("enroll.request", sm::EnrollRequestResult{"SECOND", "k", "/p"});
    // These clicks bypass click() on purpose of timing: with no settle between them, the second
    // press comes before the first answer has been processed.
    QTest::mouseClick(view->createRequestButton(), Qt::LeftButton);
    QTest::mouseClick(view->createRequestButton(), Qt::LeftButton);
    settle();
    // The failed request plus the two presses. The button is not blocked while a request is
    // running, so neither press is dropped.
    EXPECT_EQ(f.scripted->calls("enroll.request").size(), 3u);
    EXPECT_TRUE(view->grantField()->isVisibleTo(view));
    EXPECT_TRUE(view->finishButton()->isVisibleTo(view));
    EXPECT_FALSE(view->failureLabel()->isVisibleTo(view)) << "a later operation replaces the failure";
    auto* code = view->requestCodeBlock()->findChild<QPlainTextEdit*>();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->toPlainText().toStdString(), "SECOND");
}

TEST_F(AddThisMacViewTest, AHolderThatHasNotUnlockedTheDriveSaysSoUnderEitherPanel) {
    click(view->holderSegment());
    type(*view->requestField(), "REQ");
    f.scripted->scriptError("enroll.device", sm::DaemonProtocolError::scopeLocked());
    click(view->createGrantButton());
    // Written out literally, unlike in the state table, so this test also fixes the wording for a
    // locked scope.
    const std::vector<std::string> shownBoth = {"This Mac has not unlocked the encrypted Drive."};
    // The first click lands on the segment already chosen, the next two switch away and back. The
    // failure must survive all three, as changing the role is not a new operation.
    for (QAbstractButton* segment : {view->holderSegment(), view->joiningSegment(), view->holderSegment()}) {
        click(segment);
        ASSERT_TRUE(view->failureLabel()->isVisibleTo(view));
        EXPECT_EQ(view->failureLabel()->accessibleName().toStdString(), shownBoth[0]);
    }
    EXPECT_FALSE(view->grantCodeBlock()->isVisibleTo(view));
}

TEST_F(AddThisMacViewTest, CopyReplacesTheWholeClipboardWithExactlyTheCodeAndLeavesItThere) {
    // The code contains a character outside ASCII, written as its UTF-8 bytes, so a conversion
    // between std::string and QString that lost the encoding would change the copied text.
    f.scripted->script("enroll.request", sm::EnrollRequestResult{"REQ \xE2\x80\x94 code", "k", "/p"});
    click(view->createRequestButton());
    // Fills the clipboard with a text and an image first. If Copy replaced just the text, the
    // image would remain and the comparison of the whole contents would fail.
    pasteboard->copyFromAnotherProgram({{"text/plain", "earlier"}, {"image/png", "\x89PNG"}});
    click(view->requestCodeBlock()->findChild<QPushButton*>(QStringLiteral("copy")));
    EXPECT_EQ(pasteboard->contents(), (std::vector<PasteboardItem>{{"text/plain", "REQ \xE2\x80\x94 code"}}));
    // Moves the fixture's time well forward, giving a timed clear the chance to run before the
    // checks below.
    f.advance(std::chrono::minutes(5));
    EXPECT_EQ(pasteboard->ownClears(), 0) << "an enrolment code is not cleared";
    EXPECT_EQ(pasteboard->text(), std::optional<std::string>("REQ \xE2\x80\x94 code"));
}

// After this Mac joined, the store lists the projects again (reconnecting
// when that fails) and then reads the tiers; a failed finish does neither.
TEST_F(AddThisMacViewTest, FinishingRefreshesTheProjectsAndTiersAndAFailedFinishRefreshesNothing) {
    struct Case {
        const char* name;
        bool finishFails;
        bool listingFails;
    };
    const Case cases[] = {
        {"finished, listed", false, false},
        {"finished, listing fails", false, true},
        {"finish fails", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture g;
        g.store->repos.set({atlas()});
        auto* made = new AddThisMacView(g.store, atlas(), nullptr);
        WidthHost stage(made);
        AddThisMacView& panel = *made;
        const auto run = [&] {
            for (int i = 0; i < 3; ++i) {
                g.settle();
                QApplication::processEvents();
            }
            stage.relayout();
        };
        g.scripted->script("enroll.request", sm::EnrollRequestResult{"REQ", "k", "/p"});
        QTest::mouseClick(panel.createRequestButton(), Qt::LeftButton);
        run();
        panel.grantField()->setText(QStringLiteral("GRANT"));
        emit panel.grantField()->textEdited(panel.grantField()->text());
        run();
        if (c.finishFails) {
            g.scripted->scriptError("enroll.finish", sm::DaemonProtocolError::daemonError("refused"));
        } else {
            g.scripted->script("enroll.finish", sm::EnrollFinishResult{"scope", 1, ""});
        }
        // This project appears only in the listing that follows the finish, so a tier read for "q"
        // proves that the tiers were read from the new list and not from the one the store held
        // before.
        const sm::RepoStatus joined{"q", "Quill", "/home/ada/quill", sm::RepoSyncState::live(), std::nullopt};
        if (c.listingFails) {
            // With the listing failing, the projects can come only from the "sync.status" reply,
            // so the same two-project result at the end shows that the reconnect took place.
            g.scripted->scriptError("repo.list", sm::DaemonError::daemonUnreachable());
            g.scripted->script("sync.status", std::vector<sm::RepoStatus>{atlas(), joined});
        } else {
            g.scripted->script("repo.list", std::vector<sm::RepoStatus>{atlas(), joined});
        }
        // More replies than the two projects need, so a tier that is read again still finds an
        // answer.
        for (int i = 0; i < 4; ++i) {
            g.scripted->script("repo.settings",
                               sm::RepoSettings{true, sm::RepoSettings::EncryptionTier::ciphertext, {}});
        }
        // Counted just before Finish is pressed, so that the earlier request for a code is left
        // out of the calls examined below.
        const std::size_t before = g.scripted->calls().size();
        ASSERT_TRUE(panel.finishButton()->isVisibleTo(&panel));
        ASSERT_TRUE(panel.finishButton()->isEnabled());
        QTest::mouseClick(panel.finishButton(), Qt::LeftButton);
        run();
        std::vector<std::string> after;
        const auto calls = g.scripted->calls();
        for (std::size_t i = before; i < calls.size(); ++i) after.push_back(calls[i].method);
        if (c.finishFails) {
            // Compared as a whole list: a failed finish must be the last thing the worker hears,
            // with no listing and no tier read after it.
            EXPECT_EQ(after, (std::vector<std::string>{"enroll.finish"}));
            EXPECT_TRUE(g.store->encryptionTiers->empty());
            continue;
        }
        // Only the first two calls have a fixed position. What follows depends on whether the
        // listing failed and on the tier reads, so those are searched for by method.
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after[0], "enroll.finish");
        EXPECT_EQ(after[1], "repo.list");
        std::vector<std::string> tierReads;
        for (const auto& call : g.scripted->calls("repo.settings")) tierReads.push_back(call.arguments.at("repoID"));
        EXPECT_NE(std::find(tierReads.begin(), tierReads.end(), "q"), tierReads.end())
            << "the tiers are read for the projects listed after joining";
        ASSERT_EQ(g.store->repos->size(), 2u);
        EXPECT_EQ(g.store->repos->at(1).repoID, "q");
        EXPECT_EQ(g.store->encryptionTier("q"), sm::RepoSettings::EncryptionTier::ciphertext);
        EXPECT_TRUE(panel.finishedLabel()->isVisibleTo(&panel)) << "the panel stays open with the success label";
    }
}

// Back closes the panel at once; an operation started before goes on to its
// end, the refresh after a finish included, once the panel is gone.
TEST_F(AddThisMacViewTest, BackClosesThePanelAndAStartedFinishStillRunsToItsEnd) {
    // Here the panel is not built by hand: the installer registers it in the environment, and the
    // dropdown creates it because the store's overlay names project "p". This checks the wiring
    // between them as well as the panel.
    RepoListViewEnvironment environment;
    orvel::orvel_menu_bar::installAddThisMacView(environment, pasteboard);
    StoreFixture g;
    g.store->repos.set({atlas()});
    g.store->overlay.set(SyncStore::Overlay::addThisMac("p"));
    RepoListView dropdown(g.store, environment);
    dropdown.show();
    const auto run = [&] {
        for (int i = 0; i < 3; ++i) {
            g.settle();
            QApplication::processEvents();
        }
    };
    run();
    auto* panel = dynamic_cast<AddThisMacView*>(dropdown.overlayPanel());
    ASSERT_NE(panel, nullptr) << "the application's dropdown shows the add-this-Mac panel";
    EXPECT_EQ(panel->repo, atlas());
    // A long code without spaces gives a line nowhere to break at a word, the hardest case for the
    // width check below.
    g.scripted->script("enroll.request", sm::EnrollRequestResult{std::string(300, 'Q'), "k", "/p"});
    QTest::mouseClick(panel->createRequestButton(), Qt::LeftButton);
    run();
    panel->grantField()->setText(QStringLiteral("GRANT"));
    emit panel->grantField()->textEdited(panel->grantField()->text());
    run();
    EXPECT_LE(panel->width(), RepoListView::dropdownWidth) << "the codes never widen the dropdown";
    orvel::test_support::saveWidgetScreenshot(dropdown, "add-this-mac-in-dropdown");

    g.scripted->script("enroll.finish", sm::EnrollFinishResult{"scope", 1, ""});
    g.scripted->script("repo.list", std::vector<sm::RepoStatus>{atlas()});
    g.scripted->script("repo.settings", sm::RepoSettings{true, sm::RepoSettings::EncryptionTier::ciphertext, {}});
    QTest::mouseClick(panel->finishButton(), Qt::LeftButton);
    // Pressed with no run between it and Finish, so the panel closes while the finish is still
    // under way. From here on `panel` must not be used, because closing removes it; the checks go
    // through the store and the recorded calls.
    QTest::mouseClick(panel->header()->backButton(), Qt::LeftButton);
    // Checked before events are processed again: Back must clear the overlay at once and not wait
    // for the running operation.
    EXPECT_EQ(*g.store->overlay, std::nullopt);
    run();
    EXPECT_EQ(dropdown.overlayPanel(), nullptr);
    EXPECT_EQ(g.scripted->calls("enroll.finish").size(), 1u);
    EXPECT_EQ(g.scripted->calls("repo.list").size(), 1u) << "the refresh after the finish ran";
    EXPECT_EQ(g.store->encryptionTier("p"), sm::RepoSettings::EncryptionTier::ciphertext);
}

// Qt's own log lines while held, kept for the test.
class QtLogCapture {
public:
    // The kept lines are static and outlive an instance, so they are emptied before this one
    // starts to collect. The handler is process-wide, and Qt returns the one it replaces, which
    // the destructor puts back; captures must therefore not overlap.
    QtLogCapture() {
        lines().clear();
        previous_ = qInstallMessageHandler(&QtLogCapture::keep);
    }
    ~QtLogCapture() { qInstallMessageHandler(previous_); }
    // A copy would restore the earlier handler a second time, possibly while another instance is
    // still capturing.
    QtLogCapture(const QtLogCapture&) = delete;
    QtLogCapture& operator=(const QtLogCapture&) = delete;

    // Returns a copy made under the lock, so the caller can go through it while other threads may
    // still be logging.
    static std::vector<std::string> captured() {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

private:
    // Qt may call this from whichever thread writes a message, hence the lock. It must be static,
    // since Qt takes a plain function pointer, and it must not log through Qt itself, as that
    // would lead straight back here.
    static void keep(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(message.toStdString());
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> kept;
        return kept;
    }
    static std::mutex& mutex() {
        static std::mutex guard;
        return guard;
    }
    QtMessageHandler previous_ = nullptr;
};

// The whole exchange over the application's own worker client and a worker
// on a real socket: no request or grant code, as created or as pasted, is in
// any line the client logs or Qt writes.
TEST(AddThisMacViewLogs, NoCodeReachesAnyLogLine) {
    orvel::test_support::offscreenApplication();
    namespace contract = orvel::sync_model;
    using Contract = contract::DaemonWorkerContract;
    // Four different values, so a hit names which code leaked and whether it was one the worker
    // created or one the user pasted.
    const std::string requestCode = "REQ-5f1c9a0e-secret";
    const std::string grantCode = "GRANT-77d2b4c1-secret";
    const std::string pastedRequest = "PASTED-REQ-0b3e-secret";
    const std::string pastedGrant = "PASTED-GRANT-9a41-secret";

    orvel::test_support::TemporaryRoots roots("add-this-mac-logs");
    contract::testing::TestWorker worker(roots.home() / "worker.sock");
    // The replies are put in place before the worker starts, so the first request already finds
    // its answer. They are encoded with the contract's own functions, giving the client lines in
    // the format it expects.
    worker.setReposJSON(Contract::encode(std::vector<sm::RepoStatus>{atlas()}).dump());
    worker.setReply("enroll.request", Contract::okLine(Contract::encode(sm::EnrollRequestResult{requestCode, "k", "/p"})));
    worker.setReply("enroll.device",
                    Contract::okLine(Contract::encode(sm::EnrollDeviceResult{grantCode, "scope", 1, 1})));
    worker.setReply("enroll.finish", Contract::okLine(Contract::encode(sm::EnrollFinishResult{"scope", 1, ""})));
    worker.setReply("repo.settings", Contract::okLine(Contract::encode(
                                         sm::RepoSettings{true, sm::RepoSettings::EncryptionTier::ciphertext, {}})));
    worker.start();

    // Shared with the logger, and kept here so its messages can still be read after the panel is
    // gone.
    const auto sink = std::make_shared<orvel::platform::log::CapturingSink>();
    contract::DaemonSocketClient::Options options;
    options.logger = orvel::platform::log::Logger(sink, "com.vorne.orvel.app", "daemon");
    const auto client =
        std::make_shared<contract::DaemonSocketClient>(worker.socketPath().string(), 5.0, nullptr, options);
    // Declared outside the block below, so Qt messages written while the panel and the fixture are
    // being destroyed are collected too.
    QtLogCapture qtLines;
    {
        // Calls run on threads against the socket client here, so results arrive at their own pace
        // and the fixed settle rounds of the other tests would not be enough.
        StoreFixture f(StoreFixture::Calls::threads, client);
        f.store->repos.set({atlas()});
        auto* made = new AddThisMacView(f.store, atlas(), std::make_shared<FakePasteboard>());
        WidthHost stage(made);
        AddThisMacView& panel = *made;
        // Polls until the condition holds, with at most 2000 rounds of a 2 ms sleep, so a stuck
        // exchange gives up after four seconds or a little more. The main queue and Qt's events
        // are run once more at the end, letting widgets catch up with the state before the result
        // is reported.
        const auto until = [&](const std::function<bool()>& done) {
            for (int i = 0; i < 2000 && !done(); ++i) {
                f.main->runAll();
                QApplication::processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            f.main->runAll();
            QApplication::processEvents();
            stage.relayout();
            return done();
        };
        const auto stepIs = [&](sm::AddThisMacStep::Case kind) {
            // `kind` is captured by value because the returned function outlives this call, and a
            // reference to the parameter would dangle.
            return [&panel, kind] { return panel.flow->step().value().kind == kind; };
        };

        QTest::mouseClick(panel.createRequestButton(), Qt::LeftButton);
        // Waits for the step before going on: the Copy button and the grant field depend on the
        // code having arrived. Copying is part of the exchange, so its log lines are examined as
        // well.
        ASSERT_TRUE(until(stepIs(sm::AddThisMacStep::Case::requestReady)));
        QTest::mouseClick(panel.requestCodeBlock()->findChild<QPushButton*>(QStringLiteral("copy")), Qt::LeftButton);
        QTest::mouseClick(panel.holderSegment(), Qt::LeftButton);
        panel.requestField()->setText(QString::fromStdString(pastedRequest));
        emit panel.requestField()->textEdited(panel.requestField()->text());
        // Waits until the flow holds the pasted text, as the click that follows sends the flow's
        // code.
        ASSERT_TRUE(until([&] { return panel.flow->pastedRequestToken().value() == pastedRequest; }));
        QTest::mouseClick(panel.createGrantButton(), Qt::LeftButton);
        ASSERT_TRUE(until(stepIs(sm::AddThisMacStep::Case::grantReady)));
        QTest::mouseClick(panel.joiningSegment(), Qt::LeftButton);
        panel.grantField()->setText(QString::fromStdString(pastedGrant));
        emit panel.grantField()->textEdited(panel.grantField()->text());
        ASSERT_TRUE(until([&] { return panel.flow->pastedGrantToken().value() == pastedGrant; }));
        QTest::mouseClick(panel.finishButton(), Qt::LeftButton);
        ASSERT_TRUE(until(stepIs(sm::AddThisMacStep::Case::finished)));
        // Waits inside the block for the refresh, so the lines logged by the listing and the tier
        // reads are among those searched.
        ASSERT_TRUE(until([&] { return !f.store->encryptionTiers->empty(); })) << "the refresh ran";
    }
    worker.stop();

    std::vector<std::string> lines = sink->messages();
    const std::vector<std::string> qt = QtLogCapture::captured();
    lines.insert(lines.end(), qt.begin(), qt.end());
    // The worker did get the codes: they went where they belong.
    bool sent = false;
    // Guards against an empty success: if nothing had been sent, the logs would contain no codes
    // either. Finding the pasted grant in what the worker received shows that the exchange really
    // carried a code.
    for (const std::string& line : worker.receivedLines()) sent = sent || line.find(pastedGrant) != std::string::npos;
    EXPECT_TRUE(sent);
    for (const std::string& line : lines) {
        for (const std::string& code : {requestCode, grantCode, pastedRequest, pastedGrant}) {
            // A substring search, so a code embedded in a longer line, such as a logged request,
            // is found too.
            EXPECT_EQ(line.find(code), std::string::npos) << "a code in the log line: " << line;
        }
    }
}

}  // namespace add_this_mac_view_tests
