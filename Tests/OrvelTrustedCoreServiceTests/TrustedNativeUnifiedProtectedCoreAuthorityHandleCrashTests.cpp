#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalReap.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/TableSample.hpp"

// Lookups, handle reads and opens across crashes, and handle requests concurrently: a process ends with _exit
// at each journal fault point while it answers a request, and the retry
// after reopening both stores answers the same result once; the three peer
// roles and the reaper call one backend at once.
namespace orvel::trusted_core_service {
namespace native_authority_handle_crash_tests {

using namespace native_authority_test_support;
using Failpoint = TrustedUnifiedAuthorityFailpoint;
using ForkedChild = test_support::ForkedChild;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCVolumeWireCodec;

constexpr int kStopped = 42;   // the process ended at its fault point
constexpr int kFinished = 7;   // it answered without reaching it
constexpr int kRefused = 100;  // the request failed
// More occurrences of one fault point than a single request reaches: the
// lock points come once for every store call of the request.
constexpr int kMostOccurrences = 10;

// The fault point the forked process stops at; set only in that process.
std::optional<Failpoint> handleCrashArmed;
int handleCrashOccurrence = 0;
int handleCrashSeen = 0;

void handleCrashInjector(Failpoint reached) {
    if (handleCrashArmed && reached == *handleCrashArmed && ++handleCrashSeen == handleCrashOccurrence) {
        ::_exit(kStopped);
    }
}

// What went wrong, one line per fault, written to the parent's channel.
class HandleCrashReport {
public:
    void check(bool holds, const std::string& what) {
        if (!holds) text_ += what + "\n";
    }
    ~HandleCrashReport() {
        std::size_t written = 0;
        while (written < text_.size()) {
            const auto n = ::write(ForkedChild::channelDescriptor, text_.data() + written, text_.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }

private:
    std::string text_;
};

int handleCrashThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The append points at which the decision's record already has its final
// name in the journal, and those at which it does not yet.
bool handleCrashRecordPublished(Failpoint point) {
    return point == Failpoint::afterDecisionRenamed || point == Failpoint::afterJournalSynced ||
           point == Failpoint::afterHeadFileSynced || point == Failpoint::afterHeadRenamed ||
           point == Failpoint::afterRootSynced;
}
bool handleCrashRecordUnpublished(Failpoint point) {
    return point == Failpoint::afterCapacityReserved || point == Failpoint::afterDecisionFileSynced;
}

int handleCrashCount(const std::vector<std::string>& identifiers, const std::string& identifier) {
    return static_cast<int>(std::count(identifiers.begin(), identifiers.end(), identifier));
}

// The role process holds the volume; for every fault point and occurrence it
// forks a process that sends one request and stops there, then reopens both
// stores and retries. It is single-threaded (checked), so the plain fork is
// sound. Argument: "lookup", "read", "read-open" (through an open) or "open".
const ForkedChild::RegisterRole handleCrashRole(
    "native-handle-crash", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        const std::string operation = args.at(0);
        HandleCrashReport report;
        NativeAuthorityOptions options;
        options.authorityFaults = handleCrashInjector;
        NativeAuthorityVolume volume(options);
        const auto session = volume.mountSession();
        std::optional<std::string> openID;
        if (operation == "read-open") {
            const trusted_ipc::TrustedOpenPayload open{kAlphaInode, kAlphaID, std::nullopt, TrustedVolumeOpenMode::read};
            openID = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeOpenHandle>(
                         volume.send(session, volume.request(session, Operation::openFile, open, "setup-open")).payload())
                         .openID;
        }
        report.check(handleCrashThreads() == 1, "the role process has other threads");

        int stops = 0;
        for (const auto point : allTrustedUnifiedAuthorityFailpoints) {
            for (int occurrence = 1; occurrence <= kMostOccurrences; ++occurrence) {
                const std::string label = std::string(text(point)) + " #" + std::to_string(occurrence);
                const std::string seed = operation + "-" + label;
                Request request = [&] {
                    if (operation == "lookup") {
                        const trusted_ipc::TrustedLookupPayload lookup{kDocsID, "alpha.txt"};
                        return volume.request(session, Operation::lookup, lookup, seed);
                    }
                    if (operation == "open") {
                        const trusted_ipc::TrustedOpenPayload open{kAlphaInode, kAlphaID, std::nullopt,
                                                                   TrustedVolumeOpenMode::readWrite};
                        return volume.request(session, Operation::openFile, open, seed);
                    }
                    const trusted_ipc::TrustedReadPayload read{openID ? kAlphaID : kReadmeID, openID, 3, 2048};
                    return volume.request(session, Operation::read, read, seed, openID);
                }();
                const bool isRead = operation == "read" || operation == "read-open";
                const std::string decisionID = isRead ? "xpc-read-" + request.requestID()
                                                      : "xpc-" + request.operation() + "-" + request.requestID();

                const pid_t pid = ::fork();
                if (pid == 0) {
                    handleCrashArmed = point;
                    handleCrashOccurrence = occurrence;
                    try {
                        static_cast<void>(volume.send(session, request));
                    } catch (...) {
                        ::_exit(kRefused);
                    }
                    ::_exit(kFinished);
                }
                const auto status = ForkedChild::waitForProcess(pid);
                const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
                report.check(code == kStopped || code == kFinished, label + ": ended with " + std::to_string(code));
                if (code != kStopped) break;  // no further occurrence of this point
                ++stops;
                report.check(occurrence < kMostOccurrences, label + ": more occurrences than the test stops at");

                volume.reopen();
                const bool durable = handleCrashCount(volume.decisionIDs(), decisionID) == 1;
                report.check(handleCrashCount(volume.decisionIDs(), decisionID) <= 1, label + ": decided twice");
                // The request's one journal append: once its record has its
                // final name, recovery keeps the decision; before, it has none.
                if (occurrence == 1) {
                    if (handleCrashRecordPublished(point)) report.check(durable, label + ": decision lost");
                    if (handleCrashRecordUnpublished(point)) {
                        report.check(!durable, label + ": decision kept without its record");
                    }
                }
                Reply retried = [&] {
                    try {
                        return volume.send(session, request);
                    } catch (const std::exception& error) {
                        report.check(false, label + ": retry failed: " + error.what());
                        throw;
                    }
                }();
                // A decision that became durable answers the retry as a replay.
                report.check(retried.fields().replayed == durable, label + ": replayed flag");
                report.check(handleCrashCount(volume.decisionIDs(), decisionID) == 1, label + ": not decided once");
                const Reply again = volume.send(session, request);
                report.check(again.fields().replayed, label + ": second retry not replayed");
                report.check(again.payload() == retried.payload(), label + ": second retry differs");
                report.check(handleCrashCount(volume.decisionIDs(), decisionID) == 1, label + ": decided again");

                if (operation == "lookup") {
                    const auto node = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeNode>(retried.payload());
                    report.check(node.inode == kAlphaInode && node.handleID == kAlphaID && node.name == "alpha.txt",
                                 label + ": looked-up node");
                } else if (operation == "open") {
                    const auto handle =
                        TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeOpenHandle>(retried.payload());
                    const std::string expected =
                        "open-" + trusted_ipc::TrustedIPCSHA256::hex(session.peer.recoveryIdentityHash + ":" +
                                                                     request.requestID())
                                      .substr(0, 48);
                    report.check(handle.openID == expected, label + ": open identifier");
                    report.check(handle.mode == TrustedVolumeOpenMode::readWrite, label + ": open mode");
                } else {
                    const auto read = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedReadReply>(retried.payload());
                    report.check(textOf(read.bytes) == (openID ? "ha contents" : "d me"), label + ": bytes");
                    // The replayed read is recomputed from its coordinate, with the digest it was decided with.
                    TrustedUnifiedDecision decided;
                    for (const auto sequence : volume.journal().journalSequences()) {
                        const auto record = volume.journal().record(sequence);
                        if (const auto* d = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
                            if (d->decisionID == decisionID) decided = *d;
                        }
                    }
                    const auto coordinate = TrustedUnifiedCanonical::decode<TrustedUnifiedReadReplayCoordinate>(
                        textOf(decided.replayResult.value_or(TrustedUnifiedReplayResult{}).payload));
                    report.check(coordinate.resultDigest == trusted_ipc::TrustedIPCSHA256::hex(retried.payload()),
                                 label + ": digest");
                }
            }
        }
        // Every decision of the journal is there once.
        const auto identifiers = volume.decisionIDs();
        report.check(std::set<std::string>(identifiers.begin(), identifiers.end()).size() == identifiers.size(),
                     "a decision is journalled twice");
        report.check(stops > 0, "no fault point was reached");
        return 0;
    });

TEST(NativeAuthorityHandleCrash, ARetryAfterACrashAtEveryJournalFaultPointAnswersTheFirstResultOnce) {
    // Each operation's child stops at every journal fault point.
    const std::vector<std::string> operations{"lookup", "read", "read-open", "open"};
    for (const auto& operation : test_support::sampledRows(operations, 2)) {
        SCOPED_TRACE(operation);
        ForkedChild child("native-handle-crash", {operation});
        EXPECT_EQ(child.readUntilClosed(), "");
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST(NativeAuthorityHandleConcurrency, ThreeRolesAndTheReaperCallingAtOnceLoseAndDoubleNoDecision) {
    NativeAuthorityVolume volume;
    // Two mount adapter connections, each deciding on its own thread, so
    // that decisions of the data plane race each other as well as the other
    // roles and the reaper.
    const std::vector<NativeAuthoritySession> sessions = {volume.mountSession('b'), volume.mountSession('d')};
    const auto& session = sessions.front();
    const auto before = volume.decisionIDs();
    constexpr int kRequests = 24;

    std::atomic<bool> go{false};
    // One list per mount adapter thread, written by that thread only.
    std::vector<std::vector<std::string>> answered(sessions.size());
    std::atomic<int> reaps{0};
    std::atomic<int> unexpected{0};
    const auto adapterRole = [&](std::size_t index) {
        return std::thread([&, index] {
            const NativeAuthoritySession& of = sessions[index];
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRequests; ++i) {
                const std::string seed = "concurrent-" + std::to_string(index) + "-" + std::to_string(i);
                try {
                    if (i % 3 == 0) {
                        const trusted_ipc::TrustedOpenPayload open{kAlphaInode, kAlphaID, std::nullopt,
                                                                   TrustedVolumeOpenMode::read};
                        const Request request = volume.request(of, Operation::openFile, open, seed);
                        if (volume.send(of, request).ok()) {
                            answered[index].push_back("xpc-handle.open-" + request.requestID());
                        }
                    } else {
                        const trusted_ipc::TrustedReadPayload read{kReadmeID, std::nullopt,
                                                                   static_cast<std::uint64_t>(i % 7), 4};
                        const Request request = volume.request(of, Operation::read, read, seed);
                        if (volume.send(of, request).ok()) answered[index].push_back("xpc-read-" + request.requestID());
                    }
                } catch (...) {
                    unexpected.fetch_add(1);
                }
            }
        });
    };
    std::vector<std::thread> adapters;
    for (std::size_t index = 0; index < sessions.size(); ++index) adapters.push_back(adapterRole(index));
    const auto peerRole = [&](trusted_ipc::TrustedXPCRole role, char binding) {
        return std::thread([&, role, binding] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRequests; ++i) {
                if (volume.authority().health(role).empty()) unexpected.fetch_add(1);
                volume.authority().connectionInvalidated(role, repeated(binding));
            }
        });
    };
    std::thread host = peerRole(trusted_ipc::TrustedXPCRole::hostControl, 'h');
    std::thread agent = peerRole(trusted_ipc::TrustedXPCRole::syncAgent, 's');
    std::thread reaper([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRequests; ++i) {
            try {
                const auto receipt = volume.authority().reapExpiredProvisionalMounts(
                    trusted_ipc::TrustedXPCProvisionalReapRequest{volume.now.load(), 32});
                if (receipt.reapedCount != 0) unexpected.fetch_add(1);  // nothing was provisional
                reaps.fetch_add(1);
            } catch (...) {
                unexpected.fetch_add(1);
            }
        }
    });
    go.store(true);
    for (auto& adapter : adapters) adapter.join();
    host.join();
    agent.join();
    reaper.join();

    std::vector<std::string> succeeded;
    for (const auto& list : answered) succeeded.insert(succeeded.end(), list.begin(), list.end());
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(succeeded.size(), sessions.size() * static_cast<std::size_t>(kRequests));
    EXPECT_EQ(reaps.load(), kRequests);
    // Every answered request is journalled exactly once, and nothing else
    // is: a reap pass that finds nothing expired decides nothing.
    const auto after = volume.decisionIDs();
    std::map<std::string, int> added;
    for (std::size_t i = before.size(); i < after.size(); ++i) ++added[after[i]];
    for (const auto& identifier : succeeded) EXPECT_EQ(added[identifier], 1) << identifier;
    for (const auto& [identifier, count] : added) {
        EXPECT_EQ(count, 1) << identifier;
        EXPECT_NE(std::find(succeeded.begin(), succeeded.end(), identifier), succeeded.end()) << identifier;
    }
    // The mount adapter's session survived the other roles' invalidations.
    const trusted_ipc::TrustedReadPayload read{kReadmeID, std::nullopt, 0, 7};
    EXPECT_EQ(textOf(TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedReadReply>(
                         volume.send(session, volume.request(session, Operation::read, read, "after")).payload())
                         .bytes),
              "read me");
}

}  // namespace native_authority_handle_crash_tests
}  // namespace orvel::trusted_core_service
