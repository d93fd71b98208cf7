/*
 * Follows the conflict sheet's controller from being made, through prepare and commit, to Close.
 * HostedController supplies a controller with a recording context and looks up the sheet's labels
 * and button by name, so tests can compare the prepared state, the widgets and the calls made to
 * the context. Other tests make the controller by constructor, by decode or through the class
 * registry, and look at the socket client it was given. The unavailable detail is fixed for the
 * process on first use, while the other texts follow the current product name, so the order in
 * which they are asked for matters.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QPointer>
#include <QTest>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProviderUI/FileProviderUIStub.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/FileProvider/ActionExtension/ActionControllerClasses.hpp"
#include "SheetTesting.hpp"

namespace orvel::orvel_file_provider_ui::conflict_resolve_controller_tests {

using platform::file_provider::ActionControllerClasses;
using platform::file_provider::ActionControllerCoder;
using platform::file_provider::RecordingActionExtensionContext;
using sheet_testing::HostedController;
namespace sm = sync_model;

// Compared exactly: a difference in letter case or a trailing space makes it an unsupported
// action.
constexpr const char* resolve = "com.vorne.orvel.action.resolve-conflict";
// Starts with a space because the product name is put directly in front of it.
constexpr const char* detailSuffix =
    " cannot safely resolve this Finder action yet. Generation-bound hydration is available, but conflict "
    "resolution and restore still require an authorized historical-selection receipt, auto-checkpoint, conflict "
    "CAS, durable application receipt, and verified recovery workflow.";

// Built at each call, so it uses the product name in force at that moment.
std::string selectOne() { return "Select exactly one " + sm::Brand::productName() + " file to resolve a conflict."; }

TEST(ConflictResolveController, TheUnavailableDetailNamesTheProductOnceForTheProcess) {
    // Has to be read before the bundle below is put in place. If this were the first use in the
    // process and came later, the detail would be fixed with "Quillbank" in it.
    const std::string detail = FileProviderUICopy::unavailableDetail();
    EXPECT_EQ(detail, sm::Brand::productName() + detailSuffix);
    // A product name that changes later changes the texts built afresh, not
    // the detail made on first use.
    const platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    EXPECT_EQ(FileProviderUICopy::unavailableDetail(), detail);
    EXPECT_EQ(FileProviderUICopy::selectExactlyOne(), "Select exactly one Quillbank file to resolve a conflict.");
    HostedController hosted;
    // An empty item list leads to the select-one text, which shows that the sheet uses the fresh
    // wording and not a remembered one.
    hosted.controller->prepare(resolve, {});
    EXPECT_EQ(hosted.text("detail"), "Select exactly one Quillbank file to resolve a conflict.");
}

TEST(ConflictResolveController, PrepareChoosesTheStateAndShowsItsSheet) {
    struct Case {
        const char* name;
        std::string action;
        std::vector<std::string> items;
        std::string title;
        std::string detail;
        // Set just for the resolve action on exactly one item. In the other states the sheet has
        // no item line at all.
        std::optional<std::string> itemID;
    };
    const std::string unavailable = "Conflict Resolution Unavailable";
    const std::string unsupported = "Finder Action Unavailable";
    const std::string detail = FileProviderUICopy::unavailableDetail();
    // With the resolve action the number of items picks the detail: one gives the unavailable
    // text, none or two give the select-one text. Any other identifier gives the unsupported state
    // whatever the items are, and is quoted unchanged, so the trailing space shows up before the
    // full stop.
    const std::vector<Case> cases = {
        {"the resolve action on one item", resolve, {"item-1"}, unavailable, detail, "item-1"},
        {"on an item whose identifier looks like markup", resolve, {"<b>x</b> &amp;"}, unavailable, detail,
         "<b>x</b> &amp;"},
        {"on no item", resolve, {}, unavailable, selectOne(), std::nullopt},
        {"on two items", resolve, {"item-1", "item-2"}, unavailable, selectOne(), std::nullopt},
        {"an identifier in other letter case", "com.vorne.orvel.action.Resolve-Conflict", {"item-1"}, unsupported,
         "Unsupported Finder action: com.vorne.orvel.action.Resolve-Conflict.", std::nullopt},
        {"an identifier in capitals", "COM.VORNE.ORVEL.ACTION.RESOLVE-CONFLICT", {}, unsupported,
         "Unsupported Finder action: COM.VORNE.ORVEL.ACTION.RESOLVE-CONFLICT.", std::nullopt},
        {"the identifier with a trailing space", std::string(resolve) + " ", {"item-1"}, unsupported,
         "Unsupported Finder action: com.vorne.orvel.action.resolve-conflict .", std::nullopt},
        {"another action", "com.vorne.orvel.action.open", {"a", "b"}, unsupported,
         "Unsupported Finder action: com.vorne.orvel.action.open.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedController hosted;
        hosted.controller->prepare(c.action, c.items);
        // Compares the state apart from the widgets, so a failure shows whether the choice or its
        // display went wrong.
        EXPECT_EQ(hosted.controller->preparedState(),
                  FileProviderUIPreparedState::unavailable(c.title, c.detail, c.itemID));
        EXPECT_EQ(hosted.text("title"), c.title);
        EXPECT_EQ(hosted.text("detail"), c.detail);
        // text() gives "(none)" when the sheet has no such label, which is expected here whenever
        // no item was selected.
        EXPECT_EQ(hosted.text("selectedItem"), c.itemID ? "Selected item: " + *c.itemID : "(none)");
        for (const char* name : {"title", "detail", "selectedItem"}) {
            if (const QLabel* label = hosted.label(name)) {
                // QLabel guesses the format by default and would show "<b>x</b>" as a bold x. Item
                // and action identifiers come from the request, so they must appear literally.
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
            }
        }
        // Ends the test here if there is no button, because the next line dereferences it.
        ASSERT_NE(hosted.close(), nullptr);
        EXPECT_EQ(hosted.close()->text().toStdString(), "Close");
        EXPECT_TRUE(hosted.context->calls().empty()) << "preparing ends nothing";
    }
}

TEST(ConflictResolveController, TheViewLoadedBeforeAnyPrepareShowsTheDefaultState) {
    HostedController hosted;
    const auto expected = FileProviderUIPreparedState::unavailable("Conflict Resolution Unavailable",
                                                                   FileProviderUICopy::unavailableDetail(), std::nullopt);
    EXPECT_EQ(hosted.controller->preparedState(), expected);
    // Must come before the first text() call, which loads the view. Reading the prepared state
    // above doesn't load it.
    EXPECT_FALSE(hosted.controller->isViewLoaded());
    EXPECT_EQ(hosted.text("title"), "Conflict Resolution Unavailable");
    EXPECT_EQ(hosted.text("detail"), FileProviderUICopy::unavailableDetail());
    EXPECT_EQ(hosted.label("selectedItem"), nullptr);

    // The constructor that takes a content client must start in the same state as the hosted
    // controller.
    const OrvelConflictResolveViewController made(std::make_shared<sm::ContentSocketClient>("/tmp/s", 5));
    EXPECT_EQ(made.preparedState(), expected);
}

TEST(ConflictResolveController, EachPrepareReplacesTheSheetShown) {
    HostedController hosted;
    QWidget& first = hosted.sheet();
    first.show();
    // A QPointer turns null when its object is destroyed. The plain reference above would dangle
    // after the next prepare and must not be used from there on.
    const QPointer<QWidget> shown(&first);
    hosted.controller->prepare(resolve, {"item-1"});
    // The test runs no event loop in between, so the old sheet has to be gone by the time prepare
    // returns. A deletion left to deleteLater would still be pending.
    EXPECT_TRUE(shown.isNull()) << "the first sheet is gone";
    QPointer<QWidget> second(&hosted.sheet());
    // Visibility carries over: the old sheet was shown, so its replacement must be visible without
    // another call to show().
    EXPECT_TRUE(second->isVisible()) << "the new sheet is shown in place of the old one";
    EXPECT_EQ(hosted.text("selectedItem"), "Selected item: item-1");

    // Goes from a state with an item to one without, although an item is passed again. The
    // unsupported state must drop it.
    hosted.controller->prepare("other", {"item-1"});
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(hosted.sheet().isVisible());
    EXPECT_EQ(hosted.text("title"), "Finder Action Unavailable");
    EXPECT_EQ(hosted.label("selectedItem"), nullptr) << "no item line is left over";
    hosted.sheet().hide();
}

TEST(ConflictResolveController, CloseCompletesTheRequestInEveryState) {
    struct Case {
        const char* name;
        // Empty means that prepare is not called at all. Otherwise the pair holds its two
        // arguments, the action and the items.
        std::optional<std::pair<std::string, std::vector<std::string>>> prepared;
    };
    const std::vector<Case> cases = {
        {"before any prepare", std::nullopt},
        {"one item", std::pair<std::string, std::vector<std::string>>{resolve, {"item-1"}}},
        {"no item", std::pair<std::string, std::vector<std::string>>{resolve, {}}},
        {"an unsupported action", std::pair<std::string, std::vector<std::string>>{"other", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedController hosted;
        if (c.prepared) hosted.controller->prepare(c.prepared->first, c.prepared->second);
        // The sheet is shown first so that the click lands on a visible button, as it would for a
        // user.
        hosted.sheet().show();
        QTest::mouseClick(hosted.close(), Qt::LeftButton);
        // The whole record is compared, so a second completion or an added cancel would fail as
        // well as a missing one.
        const std::vector<RecordingActionExtensionContext::Call> completed = {
            {RecordingActionExtensionContext::Call::Kind::complete, std::nullopt}};
        EXPECT_EQ(hosted.context->calls(), completed);
        hosted.sheet().hide();
    }

    // A controller made in code has no context until one is set: Close does nothing.
    OrvelConflictResolveViewController made(std::make_shared<sm::ContentSocketClient>("/tmp/s", 5));
    made.closeAction();
    const auto context = std::make_shared<RecordingActionExtensionContext>();
    made.setExtensionContext(context);
    made.closeAction();
    // One and not two: the close made before the context was set isn't kept and carried out later.
    EXPECT_EQ(context->completions(), 1);
}

TEST(ConflictResolveController, CommitRefusesEveryOptionWithTheUnavailableDetail) {
    const std::vector<sm::ConflictResolutionOption> options = {
        sm::ConflictResolutionOption::keepMine(), sm::ConflictResolutionOption::takeTheirs(),
        sm::ConflictResolutionOption::restorePriorVersion("snap-1", "Morning")};
    // Two rounds of three options make six commits. Having prepared an item must not make any of
    // them succeed.
    for (const bool prepared : {false, true}) {
        for (const auto& option : options) {
            SCOPED_TRACE(option.title() + (prepared ? ", prepared" : ", fresh"));
            HostedController hosted;
            if (prepared) hosted.controller->prepare(resolve, {"item-1"});
            // Written out instead of EXPECT_THROW because the error's contents are checked too. An
            // exception of another type isn't caught here and fails the test.
            try {
                (void)hosted.controller->commit(option);
                ADD_FAILURE() << "committed";
            } catch (const FileProviderUIResolutionError& error) {
                EXPECT_EQ(error, FileProviderUIResolutionError::conflictDataUnavailable(
                                     FileProviderUICopy::unavailableDetail()));
                EXPECT_EQ(error.errorDescription(), FileProviderUICopy::unavailableDetail());
                // what() has to carry the same text as the description, for callers that catch it
                // as a plain std::exception.
                EXPECT_EQ(std::string(error.what()), FileProviderUICopy::unavailableDetail());
                EXPECT_EQ(error.failureReason(), std::nullopt);
                EXPECT_EQ(error.recoverySuggestion(), std::nullopt);
                EXPECT_EQ(error.helpAnchor(), std::nullopt);
            }
            // A refused commit leaves the request open, so the user can still end it with Close.
            EXPECT_TRUE(hosted.context->calls().empty());
        }
    }
}

TEST(ConflictResolveController, ResolutionErrorsDescribeThemselves) {
    struct Case {
        FileProviderUIResolutionError error;
        FileProviderUIResolutionError::Case errorCase;
        std::string description;
    };
    // The first error's description is the text it was given. The second builds its own sentence
    // from the item and the version.
    const std::vector<Case> cases = {
        {FileProviderUIResolutionError::conflictDataUnavailable("No conflict."),
         FileProviderUIResolutionError::Case::conflictDataUnavailable, "No conflict."},
        {FileProviderUIResolutionError::authorizedHistoricalApplicationUnavailable("item-1", "v2"),
         FileProviderUIResolutionError::Case::authorizedHistoricalApplicationUnavailable,
         "Cannot apply item-1 at version v2: the authorized historical-selection and recovery-safe application "
         "workflow is not active."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
    EXPECT_EQ(cases[1].error.itemID(), "item-1");
    EXPECT_EQ(cases[1].error.version(), "v2");
    // Equality must look at the case and at the values: the pair below differs in nothing but the
    // version, "v3" against "v2".
    EXPECT_FALSE(cases[0].error == cases[1].error);
    EXPECT_FALSE(FileProviderUIResolutionError::authorizedHistoricalApplicationUnavailable("item-1", "v3") ==
                 cases[1].error);
}

const sm::ContentSocketClient& socketClient(const OrvelConflictResolveViewController& controller) {
    const auto* client = dynamic_cast<const sm::ContentSocketClient*>(controller.content().get());
    // The function returns a reference and has no null to give back, so a client of another type
    // ends the calling test with an exception. The reference belongs to the controller's client
    // and must not outlive it.
    if (client == nullptr) throw std::runtime_error("not a socket content client");
    return *client;
}

TEST(ConflictResolveController, TheDecodedControllerHasASocketClientOnTheWorkersSocket) {
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> socket;
        std::string path;
    };
    // Without a worker socket the client still gets a path, but one that can't be connected to:
    // /dev/null is not a folder, so nothing can exist beneath it. A path that is supplied is taken
    // over unchanged.
    const std::vector<Case> cases = {
        {"no worker socket", std::nullopt, "/dev/null/orvel-no-control-group.sock"},
        {"the worker's socket", std::filesystem::path("/home/u/Library/Group Containers/g/s"),
         "/home/u/Library/Group Containers/g/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = std::make_shared<RecordingActionExtensionContext>();
        int asked = 0;
        // The callback stands in for the lookup of the worker's socket. It counts its calls, since
        // decoding should ask exactly once.
        const auto controller = OrvelConflictResolveViewController::decode(ActionControllerCoder{context}, [&] {
            ++asked;
            return c.socket;
        });
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(socketClient(*controller).socket().path(), c.path);
        EXPECT_EQ(socketClient(*controller).socket().requestTimeout(), 30.0);
        EXPECT_EQ(controller->extensionContext(), context);
    }
    EXPECT_EQ(OrvelConflictResolveViewController::decode(ActionControllerCoder{}, [] { return std::nullopt; }),
              nullptr)
        << "a coder without a request context makes no controller";
}

TEST(ConflictResolveController, TheProcessFindsTheWorkersSocketOnlyThroughItsOverrideHere) {
    // The test executable has no bundle information naming a control group.
    const char* saved = std::getenv("ORVEL_DAEMON_SOCKET");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("ORVEL_DAEMON_SOCKET", "/run/user/1/worker.sock", 1);
    EXPECT_EQ(OrvelConflictResolveViewController::processWorkerSocketURL(),
              std::filesystem::path("/run/user/1/worker.sock"));
    ::unsetenv("ORVEL_DAEMON_SOCKET");
    // With the override removed and no control group in the bundle information, the lookup has
    // nothing left to go by and returns no path.
    EXPECT_EQ(OrvelConflictResolveViewController::processWorkerSocketURL(), std::nullopt);
    // Puts back the caller's value for later tests in this process. If there was none, the
    // variable is already unset, as it was found.
    if (previous) ::setenv("ORVEL_DAEMON_SOCKET", previous->c_str(), 1);
}

TEST(ConflictResolveController, TheRegisteredClassIsTheDecodingPath) {
    ActionControllerClasses classes;
    // The first registration reports true. The second one under the same name is refused and
    // reports false.
    EXPECT_TRUE(OrvelConflictResolveViewController::registerClass(classes, [] { return std::nullopt; }));
    EXPECT_FALSE(OrvelConflictResolveViewController::registerClass(classes, [] { return std::nullopt; }))
        << "one class per name";
    const auto context = std::make_shared<RecordingActionExtensionContext>();
    // Asks by the name as a string, the way a host does, so a changed class name would be noticed
    // here.
    const auto made = classes.make("OrvelFileProviderUIStub", ActionControllerCoder{context});
    const auto* controller = dynamic_cast<const OrvelConflictResolveViewController*>(made.get());
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(socketClient(*controller).socket().path(), "/dev/null/orvel-no-control-group.sock");
    // Class names are matched by exact letter case, and an unknown one gives null and no
    // exception.
    EXPECT_EQ(classes.make("orvelfileprovideruistub", ActionControllerCoder{context}), nullptr);
    // The class is known here, but the coder has no request context, so the registry passes on the
    // null that decode returns.
    EXPECT_EQ(classes.make("OrvelFileProviderUIStub", ActionControllerCoder{}), nullptr);
}

// A listening socket in a fresh folder that counts the connections made to it.
struct ListeningSocket {
    ListeningSocket() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char folder[] = "/tmp/fpui-socket-XXXXXX";
        directory = ::mkdtemp(folder);
        path = directory / "s";
        // Non-blocking, so that connectionWaiting can return at once when nobody has connected
        // instead of hanging the test.
        descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds, and the zeroed structure supplies the
        // terminator. The path has 25 characters, far below the 108 bytes Linux provides.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // From here on the kernel queues incoming connections without an accept, so one made at
        // any later moment is still there to be found at the end.
        EXPECT_EQ(::listen(descriptor, 8), 0);
    }
    // Closing the descriptor doesn't remove the socket's file, so the folder is deleted with
    // everything in it.
    ~ListeningSocket() {
        ::close(descriptor);
        std::filesystem::remove_all(directory);
    }
    bool connectionWaiting() const {
        // Takes at most one connection off the queue and tells whether there was one, so a call
        // that returns true also uses it up. With an empty queue accept fails at once with -1.
        const int accepted = ::accept(descriptor, nullptr, nullptr);
        if (accepted >= 0) ::close(accepted);
        return accepted >= 0;
    }

    std::filesystem::path directory;
    std::filesystem::path path;
    int descriptor = -1;
};

TEST(ConflictResolveController, NothingIsSentToTheWorker) {
    // view() creates widgets, and Qt needs an application object before any widget is made.
    test_support::offscreenApplication();
    // Has to be listening before the controller is made, so that a connection attempted at any
    // step would succeed and be noticed.
    const ListeningSocket worker;
    const auto context = std::make_shared<RecordingActionExtensionContext>();
    const auto controller = OrvelConflictResolveViewController::decode(ActionControllerCoder{context},
                                                                       [&] { return worker.path; });
    ASSERT_NE(controller, nullptr);
    // Goes through a whole request in order: load the view, prepare, a refused commit, then Close.
    // Any of these steps could have been the one to contact the worker.
    controller->view();
    controller->prepare(resolve, {"item-1"});
    EXPECT_THROW((void)controller->commit(sm::ConflictResolutionOption::keepMine()), FileProviderUIResolutionError);
    controller->closeAction();
    EXPECT_EQ(context->completions(), 1);
    // Checked last so that it covers all the steps above, with a client that points at a socket it
    // really could have reached.
    EXPECT_FALSE(worker.connectionWaiting());
}

}  // namespace orvel::orvel_file_provider_ui::conflict_resolve_controller_tests
