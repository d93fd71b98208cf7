/*
 * Checks the facts a client gathers about its own process: process, user and group numbers from
 * the system, and the audit session from a proc tree. A temporary tree stands in for /proc where a
 * chosen session text is needed. A session that can't be read must surface as
 * invalidLocalIdentity.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

namespace orvel::trusted_ipc_client::trusted_xpc_client_peer_facts_tests {
namespace {

// Opening the stream truncates an existing file, so a second call replaces the session text. The
// temporary stream closes at the end of the statement, before the text is read back.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(TrustedXPCClientPeerFacts, ReadsThisProcessTheWayAListenerWould) {
    const auto facts = TrustedXPCClientPeerFacts::currentProcess();
    EXPECT_EQ(facts.processIdentifier, ::getpid());
    EXPECT_EQ(facts.effectiveUserIdentifier, ::geteuid());
    EXPECT_EQ(facts.effectiveGroupIdentifier, ::getegid());
    EXPECT_EQ(facts.auditSessionIdentifier, platform::xpc::XpcPeerProcess::auditSessionIdentifier("/proc", ::getpid()));
    EXPECT_TRUE(facts.isValid());
}

// The tree holds nothing but the session file, so the other three facts must come from the system
// calls.
TEST(TrustedXPCClientPeerFacts, TakesTheAuditSessionFromTheGivenProcRoot) {
    test_support::TempTree proc;
    writeFile(proc.root() / std::to_string(::getpid()) / "sessionid", "77\n");
    const auto facts = TrustedXPCClientPeerFacts::currentProcess(proc.root());
    EXPECT_EQ(facts.auditSessionIdentifier, 77);
    EXPECT_EQ(facts.processIdentifier, ::getpid());
    EXPECT_EQ(facts.effectiveUserIdentifier, ::geteuid());
    EXPECT_EQ(facts.effectiveGroupIdentifier, ::getegid());

    // The unset session reads as -1.
    writeFile(proc.root() / std::to_string(::getpid()) / "sessionid", "4294967295\n");
    EXPECT_EQ(TrustedXPCClientPeerFacts::currentProcess(proc.root()).auditSessionIdentifier, -1);
}

TEST(TrustedXPCClientPeerFacts, AnUnreadableAuditSessionIsAnInvalidLocalIdentity) {
    // The empty text means that no file is written at all. 4294967296 is one more than the unset
    // value 4294967295 and no longer fits in 32 bits.
    for (const std::string& sessionText : {std::string(), std::string("not a number\n"), std::string("4294967296\n")}) {
        SCOPED_TRACE(sessionText);
        test_support::TempTree proc;
        if (!sessionText.empty()) writeFile(proc.root() / std::to_string(::getpid()) / "sessionid", sessionText);
        try {
            TrustedXPCClientPeerFacts::currentProcess(proc.root());
            ADD_FAILURE() << "peer facts read from an empty process folder";
        } catch (const TrustedXPCClientError& error) {
            EXPECT_EQ(error, TrustedXPCClientError::invalidLocalIdentity());
        }
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_client_peer_facts_tests
