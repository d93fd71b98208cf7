#include "Quillbank/UnitShowPrint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "Quillbank/LaunchctlControl.hpp"

namespace {

namespace show = orvel::quillbank::UnitShowPrint;
namespace ds = orvel::quillbank::DaemonService;

const std::string showLabel = "com.vorne.orvel.daemon.bridge";

std::string serviceBlock(const std::string& active, const std::string& sub, const std::string& environment) {
    return "Id=com.vorne.orvel.daemon.bridge.service\nLoadState=loaded\nActiveState=" + active + "\nSubState=" + sub +
           "\nExecStart={ path=/opt/Q b.app/Contents/Helpers/orvel-socket-bridge ; argv[]=:/opt/Q b.app/Contents/"
           "Helpers/orvel-socket-bridge ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; "
           "code=(null) ; status=0/0 }\n" +
           (environment.empty() ? "" : "Environment=" + environment + "\n");
}

std::string socketBlock(const std::string& active) {
    return "Id=com.vorne.orvel.daemon.bridge.socket\nLoadState=loaded\nActiveState=" + active + "\nSubState=x\n";
}

TEST(UnitShowPrint, LoadedOnlyWhileAUnitIsStarted) {
    struct Row {
        std::string output;
        bool loaded;
        bool running;
    };
    const Row rows[] = {
        {serviceBlock("active", "running", "") + "\n" + socketBlock("active"), true, true},
        {serviceBlock("activating", "auto-restart", "") + "\n" + socketBlock("active"), true, false},
        {serviceBlock("deactivating", "stop-sigterm", "") + "\n" + socketBlock("inactive"), true, false},
        // Newer service managers name a unit refreshing while it refreshes its mounted resources.
        {serviceBlock("refreshing", "running", "") + "\n" + socketBlock("inactive"), true, false},
        {serviceBlock("inactive", "dead", "") + "\n" + socketBlock("active"), true, false},
        {serviceBlock("inactive", "dead", "") + "\n" + socketBlock("inactive"), false, false},
        {serviceBlock("failed", "failed", "") + "\n" + socketBlock("failed"), false, false},
        {"Id=com.vorne.orvel.daemon.bridge.service\nLoadState=not-found\nActiveState=inactive\n", false, false},
        {"", false, false},
        // Another unit's block never counts for the label.
        {"Id=com.vorne.orvel.daemon.service\nActiveState=active\nSubState=running\n", false, false},
    };
    for (const auto& row : rows) {
        const auto rendering = show::render(row.output, showLabel);
        EXPECT_EQ(rendering.loaded, row.loaded) << row.output;
        EXPECT_EQ(ds::printShowsRunning(rendering.text), row.running) << row.output;
        if (!row.loaded) {
            EXPECT_EQ(rendering.text, "");
        }
    }
}

TEST(UnitShowPrint, ProgramAndEnvironmentReadAsProbeFacts) {
    const std::string environment =
        "\"ORVEL_CLIENT_SOCKET=/home/a b/Library/Group Containers/G/s\" ORVEL_LAUNCHD_SOCKET_NAME=QuillbankControl "
        "\"ORVEL_APP_GROUP=q\\\"\\\\\\$\\`x\" [unprintable] \"BAD=a\\nb\" \"HALF=x\"y "
        "\"ORVEL_LATE=open";
    const auto rendering = show::render(serviceBlock("active", "running", environment), showLabel);
    ASSERT_TRUE(rendering.loaded);
    EXPECT_EQ(rendering.text,
              "com.vorne.orvel.daemon.bridge = {\n"
              "\tstate = running\n"
              "\tprogram = /opt/Q b.app/Contents/Helpers/orvel-socket-bridge\n"
              "\tenvironment = {\n"
              "\t\tORVEL_CLIENT_SOCKET => /home/a b/Library/Group Containers/G/s\n"
              "\t\tORVEL_LAUNCHD_SOCKET_NAME => QuillbankControl\n"
              "\t\tORVEL_APP_GROUP => q\"\\$`x\n"
              "\t}\n"
              "}\n");
    const std::optional<std::string> text = rendering.text;
    EXPECT_EQ(ds::launchctlProgram(text), "/opt/Q b.app/Contents/Helpers/orvel-socket-bridge");
    EXPECT_EQ(ds::launchctlValue("ORVEL_CLIENT_SOCKET", text), "/home/a b/Library/Group Containers/G/s");
    EXPECT_EQ(ds::launchctlValue("BAD", text), std::nullopt);
    EXPECT_EQ(ds::launchctlValue("HALF", text), std::nullopt);
    EXPECT_EQ(ds::launchctlValue("ORVEL_LATE", text), std::nullopt);
}

TEST(UnitShowPrint, NoValueCanAddALineOfItsOwn) {
    // A value whose decoding would hold a line feed, and a program path with
    // a control character, are left out rather than forging a running state.
    const std::string output =
        "Id=com.vorne.orvel.daemon.bridge.service\nActiveState=active\nSubState=exited\n"
        "ExecStart={ path=/x\x1b ; argv[]=/x ; }\n"
        "Environment=A=\"x\\\nstate = running\"\n";
    const auto rendering = show::render(output, showLabel);
    EXPECT_TRUE(rendering.loaded);
    EXPECT_FALSE(ds::printShowsRunning(rendering.text));
    EXPECT_EQ(ds::launchctlProgram(rendering.text), std::nullopt);
}

}  // namespace
