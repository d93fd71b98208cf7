#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/LoadedAgentVerification.hpp"

namespace {

namespace fs = std::filesystem;
namespace ds = orvel::quillbank::DaemonService;
using orvel::quillbank::AgentValues;

const std::string readBackGroup = "5RVD8K2LQT.com.vorne.orvel.control3";

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

struct ReadBackCase {
    const char* name;
    std::function<void(std::string& bridge, std::string& worker)> change;
    bool preserved;
};

TEST(StagedPlistReadBack, AcceptsExactlyTheWiringItWasWrittenWith) {
    const std::vector<ReadBackCase> cases{
        {"as rendered", [](std::string&, std::string&) {}, true},
        {"other keys are not compared",
         [](std::string& bridge, std::string& worker) {
             replaceOnce(bridge, "<integer>384</integer>", "<integer>420</integer>");
             replaceOnce(bridge, "/daemon.err.log", "/elsewhere.log");
             replaceOnce(worker, "<key>RunAtLoad</key><true/>", "<key>RunAtLoad</key><false/>");
             replaceOnce(worker, "<key>KeepAlive</key><true/>",
                         "<key>KeepAlive</key><true/>\n  <key>Nice</key><integer>5</integer>");
         },
         true},
        {"a further program argument",
         [](std::string& bridge, std::string&) {
             replaceOnce(bridge, "orvel-socket-bridge</string></array>",
                         "orvel-socket-bridge</string><string>-v</string></array>");
         },
         false},
        {"no program argument",
         [](std::string&, std::string& worker) {
             const auto from = worker.find("<array>") + 7;
             worker.erase(from, worker.find("</array>") - from);
         },
         false},
        {"files swapped", [](std::string& bridge, std::string& worker) { std::swap(bridge, worker); }, false},
        {"worker serves another socket",
         [](std::string&, std::string& worker) {
             replaceOnce(worker, "daemon-worker.sock</string>", "daemon-worker2.sock</string>");
         },
         false},
        {"bridge forwards to another socket",
         [](std::string& bridge, std::string&) {
             replaceOnce(bridge, "daemon-worker.sock</string>", "other.sock</string>");
         },
         false},
        {"bridge names another launchd socket",
         [](std::string& bridge, std::string&) {
             replaceOnce(bridge, "<string>QuillbankControl</string>", "<string>Other</string>");
         },
         false},
        {"socket entry under another name",
         [](std::string& bridge, std::string&) {
             replaceOnce(bridge, "<key>QuillbankControl</key>", "<key>Other</key>");
         },
         false},
        {"datagram socket",
         [](std::string& bridge, std::string&) {
             replaceOnce(bridge, "<string>stream</string>", "<string>dgram</string>");
         },
         false},
        {"socket bound elsewhere than the client socket",
         [](std::string& bridge, std::string&) {
             replaceOnce(bridge, "<key>SockPathName</key><string>", "<key>SockPathName</key><string>/x");
         },
         false},
        {"client socket as an integer",
         [](std::string& bridge, std::string&) {
             const auto from = bridge.find("<key>ORVEL_CLIENT_SOCKET</key>") + 30;
             bridge.replace(from, bridge.find("</string>", from) + 9 - from, "<integer>1</integer>");
         },
         false},
        {"not a property list of the accepted form",
         [](std::string& bridge, std::string&) { replaceOnce(bridge, "<dict>", "<!-- x --><dict>"); }, false},
        {"empty file", [](std::string&, std::string& worker) { worker.clear(); }, false},
    };
    for (const std::string home : {"/home/alice", "/home/a&b'c <d> \"e\""}) {
        const auto values = AgentValues::make(home, "/opt/Quillbank.app", readBackGroup,
                                              home + "/Library/Group Containers/" + readBackGroup + "/s");
        for (const auto& c : cases) {
            SCOPED_TRACE(home + ": " + c.name);
            orvel::test_support::TempTree tree;
            std::string bridge = ds::renderBridgePlist(values);
            std::string worker = ds::renderWorkerPlist(values);
            c.change(bridge, worker);
            std::ofstream(tree.root() / "bridge.plist") << bridge;
            std::ofstream(tree.root() / "worker.plist") << worker;
            EXPECT_EQ(ds::stagedPlistsPreserveWiring(tree.root() / "bridge.plist", tree.root() / "worker.plist",
                                                     values.bridgeProgram, values.workerProgram,
                                                     values.controlSocketPath, values.workerSocketPath),
                      c.preserved);
        }
    }
}

TEST(StagedPlistReadBack, AMissingFileIsNoWiring) {
    orvel::test_support::TempTree tree;
    const auto values = AgentValues::make("/home/alice", "/opt/Quillbank.app", readBackGroup, "/s");
    std::ofstream(tree.root() / "bridge.plist") << ds::renderBridgePlist(values);
    EXPECT_FALSE(ds::stagedPlistsPreserveWiring(tree.root() / "bridge.plist", tree.root() / "worker.plist",
                                                values.bridgeProgram, values.workerProgram, values.controlSocketPath,
                                                values.workerSocketPath));
}

}  // namespace
