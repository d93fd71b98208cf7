/*
 * Feeds request lines to ActionExtensionHost::run and checks the status it returns together with
 * the exact text it writes to standard error. Input comes from an in-memory descriptor and output
 * goes through a callback, so refusals and scripted controllers can run inside the test process.
 * Requests that show a window run in a forked child, where a timer plays the user. The last test
 * starts the built program with no display variables, which also shows that a bad request is
 * refused before a display is needed. A descriptor from inputHolding belongs to its caller, which
 * closes it after the run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelFileProviderUI/FileProviderUIStub.hpp"
#include "Platform/FileProvider/ActionExtension/ActionControllerClasses.hpp"
#include "Platform/FileProvider/ActionExtension/ActionExtensionHost.hpp"
#include "Platform/FileProvider/ActionExtension/ActionViewController.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/QtTestApplication.hpp"

// POSIX leaves this declaration to the program. It has to stand at global scope, because inside
// the namespace it would declare a different variable.
extern char** environ;

namespace orvel::orvel_file_provider_ui::action_extension_host_tests {

using platform::file_provider::ActionControllerClasses;
using platform::file_provider::ActionExtensionHost;
using test_support::ForkedChild;

// Serves as the prefix of the expected messages and, in builtExecutable, as both the folder name
// and the file name of the program.
constexpr const char* program = "orvel-file-provider-ui";
// Has no newline of its own. Cases append one where they want a terminated line, and the class
// lookup case sends it bare.
const std::string oneItemLine =
    R"({"actionIdentifier":"com.vorne.orvel.action.resolve-conflict","itemIdentifiers":["item-1"]})";

// A descriptor, read from its start, that holds `input` and then ends.
int inputHolding(const std::string& input) {
    // A memory file takes the whole input before anyone reads it. A pipe could block here on the
    // 300,000-byte case, since nothing reads from it until the host runs.
    const int descriptor = ::memfd_create("action-request", MFD_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error("memfd_create");
    // A short write counts as a failure too, so a test can't run on a truncated request. The write
    // leaves the offset at the end, which is why it is moved back before the descriptor is handed
    // out.
    if (::write(descriptor, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        throw std::runtime_error("write");
    }
    ::lseek(descriptor, 0, SEEK_SET);
    return descriptor;
}

// The principal defaults to the real conflict controller. Tests that need another class, or one
// that doesn't exist, pass its name.
ActionExtensionHost::Options hostOptions(int input, std::function<void(std::string_view)> standardError,
                                         std::string principal = std::string(OrvelConflictResolveViewController::className)) {
    ActionExtensionHost::Options options;
    options.programName = program;
    options.principalClass = std::move(principal);
    options.requestDescriptor = input;
    options.standardError = std::move(standardError);
    return options;
}

// Runs the host routine on `line`; the user, when there is one, acts on the
// window once it shows: "keyboard" presses Space on whatever has the focus
// once Close has it, "return" presses Return there instead, "window" closes
// the window. What the routine writes to
// standard error goes to the channel.
int runHost(const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
    const std::string& line = arguments.at(0);
    const std::string& user = arguments.at(1);
    test_support::offscreenApplication();
    ActionControllerClasses classes;
    OrvelConflictResolveViewController::registerClass(classes, [] { return std::nullopt; });

    // Counts the ticks on which a window is visible but Close lacks the focus. At 5 ms a tick,
    // 20,000 of them give Close about 100 seconds before the run is given up.
    int waited = 0;
    QTimer act;
    act.setInterval(5);
    QObject::connect(&act, &QTimer::timeout, [&] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        QWidget* shown = nullptr;
        for (QWidget* window : windows) {
            if (window->isVisible()) shown = window;
        }
        // The host has not shown its window yet, so wait for the next tick without counting this
        // one.
        if (shown == nullptr) return;
        if (user == "window") {
            act.stop();
            shown->close();
            return;
        }
        // The cast gives null both when nothing has the focus and when the focused widget is no
        // push button, so one check covers both.
        auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
        if (focused != nullptr && focused->objectName() == QLatin1String("close")) {
            // Stopped before the key is sent so that a later tick can't press it a second time.
            act.stop();
            // The key goes to the window and not to the button, so the case also covers the way Qt
            // passes it on to the focused widget.
            QTest::keyClick(shown->windowHandle(), user == "return" ? Qt::Key_Return : Qt::Key_Space);
        } else if (++waited > 20'000) {
            // Close never got the focus: end the loop without completing.
            act.stop();
            QCoreApplication::exit(0);
        }
    });
    if (user != "none") act.start();

    // Static, so the count and the strings outlive this call. Qt requires that of arguments an
    // application object is built from.
    static int argc = 1;
    static char name[] = "orvel-file-provider-ui";
    static char* argv[] = {name, nullptr};
    const int input = inputHolding(line);
    // Writing to the channel lets the parent compare the text, while the returned status reaches
    // it through wait().
    const int status = ActionExtensionHost::run(argc, argv, classes, hostOptions(input, [](std::string_view text) {
        (void)::write(ForkedChild::channelDescriptor, text.data(), text.size());
    }));
    ::close(input);
    return status;
}

// Registered during static initialisation under the name that the ForkedChild below asks for, so
// the two strings must match. The arguments arrive in the order given there: the line, then the
// user.
const ForkedChild::RegisterRole hostRole("orvel-file-provider-ui-host", runHost);

TEST(ActionExtensionHost, ARequestThatCloseCompletesEndsWithStatusZero) {
    struct Case {
        const char* name;
        std::string line;
        std::string user;
        int status;
        std::string standardError;
    };
    // The third line differs from the supported action only in its capitals and lists no items. It
    // still gets a sheet, and closing that completes the request with status 0. It also lacks a
    // newline, so the end of input ends a line as well. Closing the window without Close gives
    // status 1 and a message.
    const std::vector<Case> cases = {
        {"Close pressed from the keyboard", oneItemLine + "\n", "keyboard", 0, ""},
        {"Return, which presses Close", oneItemLine + "\n", "return", 0, ""},
        {"an unsupported action, closed the same way",
         R"({"actionIdentifier":"com.vorne.orvel.action.Resolve-Conflict","itemIdentifiers":[]})", "keyboard", 0, ""},
        {"the window closed instead", oneItemLine + "\n", "window", 1,
         "orvel-file-provider-ui: the window was closed before the request ended\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForkedChild child("orvel-file-provider-ui-host", {c.line, c.user});
        // Reading to the end comes first, so the child can't be stuck writing while the parent
        // waits for it to exit.
        EXPECT_EQ(child.readUntilClosed(), c.standardError);
        EXPECT_EQ(child.wait(), c.status);
    }
}

TEST(ActionExtensionHost, ARefusedRequestOrAMissingClassShowsNothing) {
    // No timer plays the user in this test, so run has to return by itself in each case.
    test_support::offscreenApplication();
    ActionControllerClasses classes;
    OrvelConflictResolveViewController::registerClass(classes, [] { return std::nullopt; });
    struct Case {
        const char* name;
        std::string input;
        std::string principal;
        int status;
        std::string standardError;
    };
    // The first four name a registered class, so the refusal must come from the input: status 65.
    // A repeated key is refused and not settled in favour of one value. The 300,000 spaces exceed
    // the limit of 262,144 bytes and hold no newline. The last case turns this round: a good
    // request with one letter too many in the class name gives 70.
    const std::vector<Case> cases = {
        {"no input", "", "OrvelFileProviderUIStub", 65,
         "orvel-file-provider-ui: the request was refused: empty: the input ended before a request line\n"},
        {"not JSON", "resolve item-1\n", "OrvelFileProviderUIStub", 65,
         "orvel-file-provider-ui: the request was refused: malformed: not one JSON object (invalid-json)\n"},
        {"a duplicate key", R"({"actionIdentifier":"a","actionIdentifier":"b","itemIdentifiers":[]})",
         "OrvelFileProviderUIStub", 65,
         "orvel-file-provider-ui: the request was refused: malformed: not one JSON object (duplicate-key)\n"},
        {"a line too long", std::string(300'000, ' '), "OrvelFileProviderUIStub", 65,
         "orvel-file-provider-ui: the request was refused: line-too-long: more than 262144 bytes\n"},
        {"no class of that name", oneItemLine, "OrvelFileProviderUIStubs", 70,
         "orvel-file-provider-ui: no controller class OrvelFileProviderUIStubs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        static int argc = 1;
        static char name[] = "orvel-file-provider-ui";
        static char* argv[] = {name, nullptr};
        const int input = inputHolding(c.input);
        const int status = ActionExtensionHost::run(
            argc, argv, classes, hostOptions(input, [&](std::string_view text) { written += text; }, c.principal));
        ::close(input);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(written, c.standardError);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                    std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                                 [](QWidget* window) { return window->isVisible(); }))
            << "nothing is shown";
    }
}

// A controller that ends its request, or fails, while it prepares, as its
// class's name says.
class EndingController final : public platform::file_provider::ActionViewController {
public:
    EndingController(const platform::file_provider::ActionControllerCoder& coder, std::string how)
        : ActionViewController(coder), how_(std::move(how)) {}

    // Ignores the request and acts on how_ alone. "Completes" and "Cancels" both fall through to
    // the final cancel, which must not alter the outcome, while "Throws" leaves before it with the
    // request still open.
    void prepare(const std::string&, const std::vector<std::string>&) override {
        if (how_ == "Completes") extensionContext()->completeRequest();
        // The message holds a newline on purpose: the host has to print it as "first line second
        // line" to keep its report on one line.
        if (how_ == "Cancels") {
            extensionContext()->cancelRequest(platform::file_provider::ExtensionError(
                "FPUIErrorDomain", platform::file_provider::ActionExtensionContext::ErrorCode::failed,
                "first line\nsecond line"));
        }
        if (how_ == "Throws") throw std::runtime_error("no sheet");
        // A later call changes nothing.
        extensionContext()->cancelRequest(platform::file_provider::ExtensionError("FPUIErrorDomain", 0, std::nullopt));
    }

private:
    std::string how_;
};

TEST(ActionExtensionHost, EveryOtherOutcomeWritesOneLine) {
    test_support::offscreenApplication();
    ActionControllerClasses classes;
    for (const char* how : {"Completes", "Cancels", "Throws"}) {
        // Captures the pointer by value because the loop variable changes. It points to a string
        // literal, so it stays valid for as long as the factory is kept.
        classes.add(how, [how](const platform::file_provider::ActionControllerCoder& coder) {
            return std::make_unique<EndingController>(coder, how);
        });
    }
    classes.add("MakesNone", [](const platform::file_provider::ActionControllerCoder&) { return nullptr; });
    // The return type is written out because a body that only throws would be deduced as returning
    // void.
    classes.add("FailsToMake", [](const platform::file_provider::ActionControllerCoder&)
                    -> std::unique_ptr<platform::file_provider::ActionViewController> {
        throw std::runtime_error("cannot decode");
    });
    struct Case {
        const char* principal;
        int status;
        std::string standardError;
    };
    // "Completes" must stay silent with status 0 even though a cancel follows it. A cancelled
    // request gives 1, and a controller that can't be made or can't prepare gives 70, with the
    // exception's text in the message where there is one.
    const std::vector<Case> cases = {
        {"Completes", 0, ""},
        {"Cancels", 1,
         "orvel-file-provider-ui: the request was cancelled: FPUIErrorDomain 1: first line second line\n"},
        {"Throws", 70, "orvel-file-provider-ui: the controller could not prepare the action: no sheet\n"},
        {"MakesNone", 70, "orvel-file-provider-ui: the controller class MakesNone made no controller\n"},
        {"FailsToMake", 70, "orvel-file-provider-ui: the controller class FailsToMake failed: cannot decode\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.principal);
        std::string written;
        static int argc = 1;
        static char name[] = "orvel-file-provider-ui";
        static char* argv[] = {name, nullptr};
        const int input = inputHolding(oneItemLine + "\n");
        const int status = ActionExtensionHost::run(
            argc, argv, classes, hostOptions(input, [&](std::string_view text) { written += text; }, c.principal));
        ::close(input);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(written, c.standardError);
        EXPECT_TRUE(std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                                 [](QWidget* window) { return window->isVisible(); }))
            << "a request that ended while preparing shows nothing";
    }
}

// Goes up three levels from the running test, then down into Sources. A test at /b/Tests/T/t gives
// /b/Sources/orvel-file-provider-ui/orvel-file-provider-ui, so the build tree has to keep this
// layout.
std::filesystem::path builtExecutable() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path().parent_path() / "Sources" / program / program;
}

struct Finished {
    // Stays -1 when the program can't be started or doesn't exit normally, for example when a
    // signal ends it.
    int status = -1;
    std::string standardError;
};

// Runs the built executable with `input` on its standard input, without the
// display variables.
Finished runExecutable(const std::string& input) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The "=" in each prefix keeps longer names such as QT_QPA_PLATFORM_PLUGIN_PATH.
        // QT_QPA_PLATFORM has to go as well, since an inherited "offscreen" would let Qt start
        // without a display.
        if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") || text.starts_with("QT_QPA_PLATFORM=")) {
            continue;
        }
        environment.emplace_back(text);
    }
    std::vector<char*> envp;
    // The pointers are taken after the vector is complete. Growing it later could move the strings
    // and leave them dangling.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = builtExecutable().string();
    char* argv[] = {path.data(), nullptr};

    const int in = inputHolding(input);
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 don't carry the close-on-exec flag, so the child gets them as its
    // standard streams while the original descriptors close when it starts.
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    ::close(errorPipe[1]);
    Finished finished;
    // posix_spawn returns an error number instead of setting errno, so zero is the one value that
    // means success.
    if (spawned != 0) {
        ::close(errorPipe[0]);
        ADD_FAILURE() << "cannot start " << path;
        return finished;
    }
    const auto status = ForkedChild::waitForProcess(pid);
    // The parent's own write end is already closed, so read returns 0 once the child's copy is
    // gone too. Left open, it would keep this loop waiting for good.
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(errorPipe[0], buffer, sizeof buffer)) > 0) finished.standardError.append(buffer, got);
    ::close(errorPipe[0]);
    if (status && WIFEXITED(*status)) finished.status = WEXITSTATUS(*status);
    return finished;
}

TEST(ActionExtensionHost, TheBuiltExecutableRefusesABadRequestAndNeedsADisplay) {
    ASSERT_TRUE(std::filesystem::exists(builtExecutable())) << builtExecutable();
    // The newline sits in a separate ordinary literal because a raw string would keep the
    // backslash and the n as they are. The 7 is a number in first place, hence "item identifier
    // 0".
    const Finished refused = runExecutable(R"({"actionIdentifier":"a","itemIdentifiers":[7]})" "\n");
    EXPECT_EQ(refused.status, 65);
    EXPECT_EQ(refused.standardError,
              "orvel-file-provider-ui: the request was refused: malformed: item identifier 0 is not a string\n");
    // The same environment with a valid request gets as far as the display check and gives 69
    // instead of 65.
    const Finished noDisplay = runExecutable(oneItemLine + "\n");
    EXPECT_EQ(noDisplay.status, 69);
    EXPECT_EQ(noDisplay.standardError,
              "orvel-file-provider-ui: no display to show the action on (DISPLAY and WAYLAND_DISPLAY are not set)\n");
}

}  // namespace orvel::orvel_file_provider_ui::action_extension_host_tests
