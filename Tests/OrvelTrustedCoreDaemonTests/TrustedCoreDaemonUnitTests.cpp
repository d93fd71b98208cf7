// The trusted core's system unit as the build renders it from its one
// definition: the settings the daemon depends on, the two renderings told
// apart only by the executable, and systemd's own verdict on the file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreDaemonTests/DaemonProcessTestSupport.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"
#include "orvel-trusted-core/TrustedCoreDaemon.hpp"

namespace orvel::orvel_trusted_core {
namespace {

namespace fs = std::filesystem;

// The name the service registration asks systemd about.
constexpr const char* kUnitName = "com.vorne.orvel.trusted-core.service";

fs::path renderedUnit(bool buildTree) {
    const fs::path folder(ORVEL_TRUSTED_CORE_UNIT_DIR);
    return buildTree ? folder / "build-tree" / kUnitName : folder / kUnitName;
}

std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "<section>.<key>" to each value the unit gives it, in order.
std::map<std::string, std::vector<std::string>> settingsOf(const std::string& text) {
    std::map<std::string, std::vector<std::string>> settings;
    std::istringstream lines(text);
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        settings[section + "." + line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    return settings;
}

TEST(TrustedCoreDaemonUnit, SetsWhatTheDaemonReliesOn) {
    ASSERT_TRUE(fs::exists(renderedUnit(false))) << renderedUnit(false);
    const auto settings = settingsOf(textOf(renderedUnit(false)));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Service.Type", "exec"},
        {"Service.ExecStart", "/Applications/Quillbank.app/Contents/Helpers/orvel-trusted-core"},
        {"Service.User", "root"},
        {"Service.UMask", "0077"},
        // The listeners' socket folder, "/run/orvel-trusted-core".
        {"Service.RuntimeDirectory", "orvel-trusted-core"},
        {"Service.RuntimeDirectoryMode", "0755"},
        {"Service.EnvironmentFile", "-/etc/quillbank/trusted-core.env"},
        {"Service.Restart", "on-failure"},
        // A refused start-up never loops.
        {"Service.RestartPreventExitStatus", "70"},
        {"Service.NoNewPrivileges", "yes"},
        {"Service.PrivateTmp", "yes"},
        {"Service.ProtectSystem", "strict"},
        {"Service.ReadWritePaths", "\"-/Library/Application Support/Quillbank/Trusted\""},
    };
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        const auto found = settings.find(key);
        ASSERT_NE(found, settings.end());
        EXPECT_EQ(found->second, std::vector<std::string>{value});
    }
    EXPECT_EQ(std::string(platform::xpc::XpcServiceDirectory::serviceFolder),
              "/run/" + settings.at("Service.RuntimeDirectory").front());
    EXPECT_EQ(std::to_string(TrustedCoreDaemon::refusedExitStatus),
              settings.at("Service.RestartPreventExitStatus").front());
    // The reaper's poisoned-state exit is restarted: it is not the refusal's.
    EXPECT_NE(trusted_core_service::TrustedXPCProvisionalMountReaper::poisonedStateExitStatus,
              TrustedCoreDaemon::refusedExitStatus);
}

TEST(TrustedCoreDaemonUnit, BothRenderingsComeFromOneDefinitionAndDifferOnlyInTheExecutable) {
    auto installed = settingsOf(textOf(renderedUnit(false)));
    auto buildTree = settingsOf(textOf(renderedUnit(true)));
    ASSERT_EQ(buildTree.count("Service.ExecStart"), 1u);
    EXPECT_TRUE(fs::exists(buildTree.at("Service.ExecStart").front())) << buildTree.at("Service.ExecStart").front();
    installed.erase("Service.ExecStart");
    buildTree.erase("Service.ExecStart");
    EXPECT_EQ(installed, buildTree);
}

TEST(TrustedCoreDaemonUnit, SystemdVerifiesItWithoutAWord) {
    fs::path tool;
    for (const char* candidate : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
        if (::access(candidate, X_OK) == 0) {
            tool = candidate;
            break;
        }
    }
    if (tool.empty()) GTEST_SKIP() << "systemd-analyze is not installed here, so the unit cannot be verified";
    daemon_process_test_support::DaemonLaunch launch(tool.string(), {"verify", renderedUnit(true).string()});
    const auto run = daemon_process_test_support::runDaemon(launch);
    ASSERT_TRUE(run.exitStatus.has_value());
    // It exits 0 on an unknown key, with a warning: only silence is a pass.
    EXPECT_EQ(*run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
}

}  // namespace
}  // namespace orvel::orvel_trusted_core
