// Crashes of a final chunk, a first chunk and a truncate at every fault
// point of both stores, each performed once after the restart, and a chunk
// whose acknowledgement was lost staged again and its receipt checked.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkAck.hpp"
#include "TestSupport/TableSample.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityWrites/TrustedNativeUnifiedProtectedCoreAuthorityWritesTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_writes_tests {

// Where a child stops: at the `occurrence`-th pass of a fault point of either store.
struct WritesCrashPlan {
    bool armed = false;
    bool counting = false;
    bool journalOnly = false;  // the view store's points pass uncounted
    int stopAt = 0;
    int passes = 0;
    std::vector<std::string> trace;

    void pass(const std::string& name) {
        if (!armed || (journalOnly && !name.starts_with("journal "))) return;
        ++passes;
        if (counting) trace.push_back(name);
        if (!counting && passes == stopAt) ::_exit(test_support::kCrashedStatus);
    }
};

// The journal's fault points and every point of the view store. The
// authority lock's acquire and release and the descriptor closes write
// nothing and are left out.
bool writesCrashCounts(TrustedUnifiedAuthorityFailpoint point) {
    using P = TrustedUnifiedAuthorityFailpoint;
    switch (point) {
        case P::beforeAuthorityLockAcquire:
        case P::beforeScopedUnlock:
        case P::beforeRootDescriptorClose:
        case P::beforeJournalDescriptorClose:
        case P::beforeLockDescriptorClose:
            return false;
        default:
            return true;
    }
}

NativeAuthorityOptions crashOptions(const std::shared_ptr<WritesCrashPlan>& plan) {
    NativeAuthorityOptions options;
    options.authorityFaults = [plan](TrustedUnifiedAuthorityFailpoint point) {
        if (writesCrashCounts(point)) plan->pass("journal " + std::to_string(static_cast<int>(point)));
    };
    options.viewFaults = [plan](trusted_core::TrustedViewStoreFailpoint point) {
        plan->pass("view " + std::string(trusted_core::rawValue(point)));
    };
    return options;
}

// The request a crash interrupts, and what the file holds once the write is done.
struct CrashedMutation {
    const char* name;
    // Sends what comes before the interrupted request and answers that request.
    std::function<Request(const NativeAuthorityVolume&, const NativeAuthoritySession&)> prepare;
    std::string expected;
    // Sends what comes after it; nothing when the interrupted request ends the write.
    std::function<void(const NativeAuthorityVolume&, const NativeAuthoritySession&)> finish;
};

// Whether the journal holds the decision that answers `request`: the
// mutation's own, or a chunk's acknowledgement.
bool writesRequestDecided(const NativeAuthorityVolume& volume, const Request& request) {
    const std::string prefix = "xpc-" + request.operation() + "-";
    const auto ids = volume.decisionIDs();
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return id == prefix + *request.fields().mutationID || id == prefix + request.requestID();
    });
}

void runCrashes(const CrashedMutation& mutation) {
    // Which fault points the request passes, in order.
    std::vector<std::string> trace;
    {
        const auto plan = std::make_shared<WritesCrashPlan>();
        NativeAuthorityVolume volume(crashOptions(plan));
        const auto session = volume.mountSession();
        const Request request = mutation.prepare(volume, session);
        plan->armed = plan->counting = true;
        volume.send(session, request);
        trace = plan->trace;
    }
    ASSERT_FALSE(trace.empty());

    std::vector<int> stops;
    for (int stopAt = 1; stopAt <= static_cast<int>(trace.size()); ++stopAt) stops.push_back(stopAt);
    for (const int stopAt : test_support::sampledRows(stops)) {
        SCOPED_TRACE(std::string(mutation.name) + ", stop " + std::to_string(stopAt) + " at " +
                     trace[static_cast<std::size_t>(stopAt - 1)]);
        const auto plan = std::make_shared<WritesCrashPlan>();
        NativeAuthorityVolume volume(crashOptions(plan));
        const auto session = volume.mountSession();
        const Request request = mutation.prepare(volume, session);
        const int status = test_support::runInCrashingChild([&] {
            plan->armed = true;
            plan->stopAt = stopAt;
            volume.send(session, request);
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);

        // A restarted daemon: both stores reopened, the coordinator recovered.
        try {
            volume.reopen();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the restart failed: " << error.what();
            continue;
        }
        const bool decided = writesRequestDecided(volume, request);
        std::optional<Reply> answered;
        try {
            answered = volume.send(session, request);
            if (mutation.finish) mutation.finish(volume, session);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the retry failed: " << error.what();
            continue;
        }
        const Reply& retried = *answered;
        EXPECT_TRUE(retried.ok());
        EXPECT_EQ(retried.fields().replayed, decided);
        EXPECT_EQ(publishedContent(volume, kAlphaID), mutation.expected);
        EXPECT_EQ(mutationDecisions(volume).size(), 1u) << "performed once";
        EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
        EXPECT_NO_THROW(volume.store().preflight());

        // And once more: the committed reply.
        const Reply again = volume.send(session, request);
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.payload(), retried.payload());
    }
}

TEST(NativeAuthorityWritesCrash, AFinalChunkInterruptedAnywhereIsPerformedOnce) {
    const std::string content = patterned(kChunkBytes + 10);
    runCrashes({"final write chunk",
                [content](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    const auto requests = writeRequests(volume, session, kAlphaID, content, "crash-write");
                    volume.send(session, requests.front());
                    return requests.back();
                },
                content,
                {}});
}

TEST(NativeAuthorityWritesCrash, AFirstChunkInterruptedAnywhereIsStagedAgainAndTheWriteCompletes) {
    const std::string content = patterned(kChunkBytes + 10);
    runCrashes({"first write chunk",
                [content](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    return writeRequests(volume, session, kAlphaID, content, "crash-first").front();
                },
                content,
                [content](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    volume.send(session, writeRequests(volume, session, kAlphaID, content, "crash-first").back());
                }});
}

TEST(NativeAuthorityWritesCrash, ATruncateInterruptedAnywhereIsPerformedOnce) {
    runCrashes({"truncate",
                [](const NativeAuthorityVolume& volume, const NativeAuthoritySession& session) {
                    return truncateRequest(volume, session, kAlphaID, 5, "crash-truncate");
                },
                "alpha",
                {}});
}

// A chunk whose acknowledgement was never journalled is staged again when it
// is resent, and the view store's answer is held against the request: while
// the assembly has gone no further it is acknowledged as before; once a later
// chunk is staged the answer names that chunk, and once the final chunk is
// staged (its commit interrupted too) the answer is of a complete write where
// the request's chunk is not final; either resend is refused. The write still
// completes with its final chunk.
TEST(NativeAuthorityWritesCrash, AChunkWhoseAcknowledgementWasLostIsStagedAgainAndItsReceiptChecked) {
    enum class After { nothing, laterChunkStaged, finalChunkStaged };
    struct Case {
        const char* name;
        After after;
    };
    const std::vector<Case> cases = {{"nothing further", After::nothing},
                                     {"a later chunk staged", After::laterChunkStaged},
                                     {"the final chunk staged, its commit interrupted", After::finalChunkStaged}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = std::make_shared<WritesCrashPlan>();
        NativeAuthorityVolume volume(crashOptions(plan));
        const auto session = volume.mountSession();
        const std::string content =
            patterned(c.after == After::finalChunkStaged ? kChunkBytes + 10 : 3 * kChunkBytes);
        const auto requests = writeRequests(volume, session, kAlphaID, content, "lost-ack");
        // A child sends `request` and stops at the first journal write it makes:
        // after staging the chunk (and preparing a final one), before any decision.
        const auto crashAtFirstJournalWrite = [&](const Request& request) {
            const int status = test_support::runInCrashingChild([&] {
                plan->armed = plan->journalOnly = true;
                plan->stopAt = 1;
                volume.send(session, request);
            });
            ASSERT_EQ(status, test_support::kCrashedStatus);
            volume.reopen();
            for (const auto& id : volume.decisionIDs()) EXPECT_FALSE(id.starts_with("xpc-overlay.write-")) << id;
        };
        crashAtFirstJournalWrite(requests[0]);

        if (c.after == After::nothing) {
            const Reply ack = volume.send(session, requests[0]);
            EXPECT_FALSE(ack.fields().replayed);
            EXPECT_EQ(TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedWriteChunkAck>(ack.payload()),
                      trusted_ipc::TrustedWriteChunkAck{0});
            continue;
        }
        if (c.after == After::laterChunkStaged) {
            volume.send(session, requests[1]);
        } else {
            crashAtFirstJournalWrite(requests.back());
            EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
        }
        const auto failure = dataPlaneFailure([&] { volume.send(session, requests[0]); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::integrityFailure);
        EXPECT_EQ(failure->message(), "");
        EXPECT_EQ(publishedContent(volume, kAlphaID), "alpha contents");
        EXPECT_TRUE(mutationDecisions(volume).empty());

        for (std::size_t i = c.after == After::laterChunkStaged ? 2 : requests.size() - 1; i < requests.size(); ++i) {
            volume.send(session, requests[i]);
        }
        EXPECT_EQ(publishedContent(volume, kAlphaID), content);
        EXPECT_EQ(mutationDecisions(volume).size(), 1u);
    }
}

}  // namespace native_authority_writes_tests
}  // namespace orvel::trusted_core_service
