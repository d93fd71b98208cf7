#include "Quillbank/UserUnits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Process/CommandRunner.hpp"
#include "Quillbank/AgentDefinition.hpp"

namespace {

using namespace orvel::quillbank;
namespace units = orvel::quillbank::UserUnits;

constexpr const char* unitControlGroup = "5RVD8K2LQT.com.vorne.orvel.control3";

AgentValues unitValues(const std::string& home, const std::string& bundle) {
    return AgentValues::make(home, bundle, unitControlGroup, home + "/Library/Group Containers/" + unitControlGroup + "/s");
}

TEST(UserUnits, ReferenceUnits) {
    const auto values = unitValues("/home/alice", "/opt/Quillbank.app");
    const auto bridge = units::render(bridgeDefinition(values));
    ASSERT_EQ(bridge.size(), 2u);
    EXPECT_EQ(bridge[0].name, "com.vorne.orvel.daemon.bridge.socket");
    EXPECT_EQ(bridge[0].text,
              "# Generated from the agent com.vorne.orvel.daemon.bridge; rewritten whenever it is installed.\n"
              "[Unit]\n"
              "Description=com.vorne.orvel.daemon.bridge listening socket\n"
              "\n"
              "[Socket]\n"
              "ListenStream=/home/alice/Library/Group Containers/5RVD8K2LQT.com.vorne.orvel.control3/s\n"
              "SocketMode=0600\n"
              "FileDescriptorName=QuillbankControl\n"
              "Service=com.vorne.orvel.daemon.bridge.service\n"
              "\n"
              "[Install]\n"
              "WantedBy=sockets.target\n");
    EXPECT_EQ(bridge[1].name, "com.vorne.orvel.daemon.bridge.service");
    EXPECT_EQ(bridge[1].text,
              "# Generated from the agent com.vorne.orvel.daemon.bridge; rewritten whenever it is installed.\n"
              "[Unit]\n"
              "Description=com.vorne.orvel.daemon.bridge\n"
              "Requires=com.vorne.orvel.daemon.bridge.socket\n"
              "After=com.vorne.orvel.daemon.bridge.socket\n"
              "\n"
              "[Service]\n"
              "ExecStart=\":/opt/Quillbank.app/Contents/Helpers/orvel-socket-bridge\"\n"
              "Environment=\"ORVEL_CLIENT_SOCKET=/home/alice/Library/Group Containers/"
              "5RVD8K2LQT.com.vorne.orvel.control3/s\"\n"
              "Environment=\"ORVEL_DAEMON_BACKEND_SOCKET=/home/alice/Library/Application Support/Quillbank/"
              "daemon-worker.sock\"\n"
              "Environment=\"ORVEL_LAUNCHD_SOCKET_NAME=QuillbankControl\"\n"
              "Environment=\"ORVEL_APP_GROUP=5RVD8K2LQT.com.vorne.orvel.control3\"\n"
              "Sockets=com.vorne.orvel.daemon.bridge.socket\n"
              "Restart=always\n"
              "RestartSec=10\n"
              "IOSchedulingClass=idle\n"
              "StandardOutput=append:/home/alice/Library/Logs/Orvel/daemon.out.log\n"
              "StandardError=append:/home/alice/Library/Logs/Orvel/daemon.err.log\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
    const auto worker = units::render(workerDefinition(values));
    ASSERT_EQ(worker.size(), 1u);
    EXPECT_EQ(worker[0].name, "com.vorne.orvel.daemon.service");
    EXPECT_EQ(worker[0].text,
              "# Generated from the agent com.vorne.orvel.daemon; rewritten whenever it is installed.\n"
              "[Unit]\n"
              "Description=com.vorne.orvel.daemon\n"
              "\n"
              "[Service]\n"
              "ExecStart=\":/opt/Quillbank.app/Contents/Helpers/orvel-daemon-worker\"\n"
              "WorkingDirectory=/home/alice/Library/Application Support/Quillbank/Drive\n"
              "Environment=\"ORVEL_DAEMON_SOCKET=/home/alice/Library/Application Support/Quillbank/"
              "daemon-worker.sock\"\n"
              "Environment=\"ORVEL_DEVICE_ID_FILE=/home/alice/Library/Application Support/Quillbank/device-id\"\n"
              "Environment=\"ORVEL_REPO_DIRS=/home/alice/Library/Application Support/Quillbank/Drive\"\n"
              "Restart=always\n"
              "RestartSec=10\n"
              "IOSchedulingClass=idle\n"
              "StandardOutput=append:/home/alice/Library/Logs/Orvel/daemon-worker.out.log\n"
              "StandardError=append:/home/alice/Library/Logs/Orvel/daemon-worker.err.log\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
}

TEST(UserUnits, EscapingOfEachFormReadsBackToTheValue) {
    struct Row {
        std::string value;
        std::string quoted;
        std::string plain;
    };
    const Row rows[] = {
        {"/home/a b", "\"/home/a b\"", "/home/a b"},
        {"/home/100%", "\"/home/100%%\"", "/home/100%%"},
        {"/home/a&b'c", "\"/home/a&b'c\"", "/home/a&b'c"},
        {"/home/say \"hi\"", "\"/home/say \\\"hi\\\"\"", "/home/say \"hi\""},
        {"/home/back\\slash", "\"/home/back\\\\slash\"", "/home/back\\slash"},
        {"/home/$USER ${X}", "\"/home/$USER ${X}\"", "/home/$USER ${X}"},
        {"/home/caf\xC3\xA9;#", "\"/home/caf\xC3\xA9;#\"", "/home/caf\xC3\xA9;#"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(units::quoteWord(row.value, "Environment"), row.quoted);
        EXPECT_EQ(units::plainValue(row.value, "WorkingDirectory"), row.plain);
        EXPECT_EQ(units::unquoteWord(row.quoted), row.value);
        EXPECT_EQ(units::unescapePlainValue(row.plain), row.value);
    }
    // Text the escapes never produce does not read back as a value.
    for (const char* text : {"\"%h\"", "\"a\\nb\"", "\"a\"b\"", "noquotes", "\"", "\"100%\""}) {
        EXPECT_EQ(units::unquoteWord(text), std::nullopt) << text;
    }
    // The program runs without variable substitution, so its "$" stays literal.
    auto definition = workerDefinition(unitValues("/home/alice", "/opt/$Q%.app"));
    EXPECT_NE(units::render(definition).back().text.find(
                  "ExecStart=\":/opt/$Q%%.app/Contents/Helpers/orvel-daemon-worker\"\n"),
              std::string::npos);
}

TEST(UserUnits, ValuesTheUnitsCannotHoldAreRefusedWithTheirSetting) {
    using Case = UserUnitError::Case;
    struct Row {
        const char* name;
        std::function<void(AgentDefinition&)> change;
        Case errorCase;
        std::string setting;
    };
    const Row rows[] = {
        {"line feed in the program", [](AgentDefinition& d) { d.program += "\nExecStartPre=/bin/evil"; },
         Case::controlCharacter, "ExecStart"},
        {"tab in an environment value", [](AgentDefinition& d) { d.environment[0].second += "\t"; },
         Case::controlCharacter, "Environment"},
        {"escape byte in a log path", [](AgentDefinition& d) { d.standardErrorPath += "\x1b"; },
         Case::controlCharacter, "StandardError"},
        {"delete in the socket path", [](AgentDefinition& d) { d.socket->path += "\x7f"; }, Case::controlCharacter,
         "ListenStream"},
        {"not UTF-8", [](AgentDefinition& d) { d.standardOutPath += "\xff"; }, Case::invalidEncoding,
         "StandardOutput"},
        {"relative program", [](AgentDefinition& d) { d.program = "bin/x"; }, Case::unrepresentable, "ExecStart"},
        {"quote in the program", [](AgentDefinition& d) { d.program = "/opt/Q'.app/x"; }, Case::unrepresentable,
         "ExecStart"},
        {"backslash in the program", [](AgentDefinition& d) { d.program = "/opt/Q\\.app/x"; },
         Case::unrepresentable, "ExecStart"},
        {"trailing backslash", [](AgentDefinition& d) { d.standardOutPath += "\\"; }, Case::unrepresentable,
         "StandardOutput"},
        {"trailing space", [](AgentDefinition& d) { d.socket->path += " "; }, Case::unrepresentable, "ListenStream"},
        {"socket path of 108 bytes", [](AgentDefinition& d) { d.socket->path = "/" + std::string(107, 's'); },
         Case::unrepresentable, "ListenStream"},
        {"environment name", [](AgentDefinition& d) { d.environment[0].first = "A B"; }, Case::unrepresentable,
         "Environment"},
        {"socket name", [](AgentDefinition& d) { d.socket->name = "a:b"; }, Case::unrepresentable,
         "FileDescriptorName"},
    };
    for (const auto& row : rows) {
        auto definition = bridgeDefinition(unitValues("/home/alice", "/opt/Quillbank.app"));
        row.change(definition);
        try {
            (void)units::render(definition);
            ADD_FAILURE() << "rendered: " << row.name;
        } catch (const UserUnitError& error) {
            EXPECT_EQ(error.errorCase(), row.errorCase) << row.name;
            EXPECT_EQ(error.setting(), row.setting) << row.name;
        }
    }
    // The longest socket path that fits renders.
    auto longest = bridgeDefinition(unitValues("/home/alice", "/opt/Quillbank.app"));
    longest.socket->path = "/" + std::string(106, 's');
    EXPECT_NO_THROW((void)units::render(longest));
}

TEST(UserUnits, FolderFollowsXdgConfigHome) {
    using orvel::platform::system::Environment;
    EXPECT_EQ(units::folder(Environment{}, "/home/alice"), "/home/alice/.config/systemd/user");
    EXPECT_EQ(units::folder(Environment{{"XDG_CONFIG_HOME", ""}}, "/home/alice"), "/home/alice/.config/systemd/user");
    EXPECT_EQ(units::folder(Environment{{"XDG_CONFIG_HOME", "relative"}}, "/home/alice"),
              "/home/alice/.config/systemd/user");
    EXPECT_EQ(units::folder(Environment{{"XDG_CONFIG_HOME", "/cfg"}}, "/home/alice"), "/cfg/systemd/user");
}

TEST(UserUnits, UnitsAreWantedAtLoginThroughTheLinksAnEnableMakes) {
    const auto values = unitValues("/home/alice", "/opt/Quillbank.app");
    auto rendered = units::render(bridgeDefinition(values));
    ASSERT_EQ(rendered.size(), 2u);
    EXPECT_EQ(rendered[0].wantedBy, "sockets.target");
    EXPECT_EQ(rendered[1].wantedBy, "default.target");
    auto notAtLoad = workerDefinition(values);
    notAtLoad.runAtLoad = false;
    EXPECT_EQ(units::render(notAtLoad).back().wantedBy, "");

    // What is at the link's place before: it ends as the link to the unit.
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path& link)> arrange;
    };
    const Row rows[] = {
        {"nothing", [](const std::filesystem::path&) {}},
        {"a link to an older unit",
         [](const std::filesystem::path& link) {
             std::ofstream(link.parent_path() / "old.service") << "[Service]\n";
             std::filesystem::create_symlink(link.parent_path() / "old.service", link);
         }},
        {"a dangling link", [](const std::filesystem::path& link) {
             std::filesystem::create_symlink("/opt/Old.app/gone.service", link);
         }},
        {"a relative link", [](const std::filesystem::path& link) {
             std::filesystem::create_symlink("../elsewhere.service", link);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        orvel::test_support::TempTree tree;
        const auto folder = tree.root() / "config/systemd/user";
        const auto& service = rendered[1];
        const auto link = folder / "default.target.wants" / service.name;
        // The folders made get their mode whatever the process's mask says.
        const mode_t mask = ::umask(077);
        units::ensureFolder(folder);
        std::filesystem::create_directories(link.parent_path());
        row.arrange(link);
        std::ofstream(folder / service.name) << service.text;
        units::enableAtLogin(folder, service);
        units::enableAtLogin(folder, rendered[0]);
        ::umask(mask);

        EXPECT_EQ(std::filesystem::read_symlink(link), folder / service.name);
        EXPECT_EQ(std::filesystem::read_symlink(folder / "sockets.target.wants" / rendered[0].name),
                  folder / rendered[0].name);
        // Nothing else is left in the folders the links live in.
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(link.parent_path())) {
            entries += entry.path().filename() == "old.service" ? 0 : 1;
        }
        EXPECT_EQ(entries, 1u);
        for (const auto& made : {tree.root() / "config", folder, folder / "sockets.target.wants"}) {
            struct stat info {};
            ASSERT_EQ(::stat(made.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0755u) << made;
        }
    }
}

// The service manager's own checker accepts the units for homes whose paths
// hold every character that needs escaping. Needs no running user manager.
TEST(UserUnits, ServiceManagerVerifiesTheUnits) {
    const std::filesystem::path analyze = "/usr/bin/systemd-analyze";
    if (!std::filesystem::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    const auto root = std::filesystem::path(testing::TempDir()) / ("units-verify-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    const std::string homes[] = {"h sp", "h%p", "h&a", "h'q", "h\"d", "h $x\\y"};
    for (const auto& name : homes) {
        const auto home = root / name;
        // The bundle lies outside the home: the service manager runs no
        // program whose path holds a quote or a backslash.
        const auto bundle = root / "Q $x%.app";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(bundle / "Contents/Helpers");
        for (const char* program : {"orvel-socket-bridge", "orvel-daemon-worker"}) {
            const auto path = bundle / "Contents/Helpers" / program;
            std::ofstream(path) << "#!/bin/sh\n";
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        const auto values = unitValues(home.string(), bundle.string());
        const auto folder = home / "units";
        std::filesystem::create_directories(folder);
        std::vector<std::string> arguments = {"XDG_RUNTIME_DIR=" + (root / "run").string(), "HOME=" + home.string(),
                                              analyze.string(), "verify", "--user"};
        for (const auto& definition : {bridgeDefinition(values), workerDefinition(values)}) {
            for (const auto& unit : units::render(definition)) {
                std::ofstream(folder / unit.name) << unit.text;
                arguments.push_back((folder / unit.name).string());
            }
        }
        orvel::platform::process::PosixCommandRunner runner;
        const auto outcome = runner.run("/usr/bin/env", arguments, {});
        const std::string standardError(outcome.standardError.begin(), outcome.standardError.end());
        EXPECT_EQ(outcome.termination.kind, orvel::platform::process::CommandTermination::Kind::exited) << name;
        EXPECT_EQ(outcome.termination.value, 0) << name << ": " << standardError;
        EXPECT_EQ(standardError, "") << name;
    }
    std::filesystem::remove_all(root);
}

}  // namespace
