// Several processes, each with its own authority on one root, staging and
// cancelling protected releases at the same time: the store's lock on
// "LOCK" serialises them, so exactly one staging wins the pending slot, the
// others see it pending, and every receipt a process was answered with is
// in the log, chained at a revision of its own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AdapterBuildAuthorityTestSupport.hpp"

namespace orvel::adapter_build_test::process_staging {
namespace {

using State = TrustedAdapterBuildState;
using Receipt = TrustedAdapterBuildTransitionReceipt;

constexpr int kProcesses = 8;
constexpr int kCancellationsEach = 6;

// Process `index` stages release 1 + index; its cancellations are of
// releases of its own, from 100 on.
TrustedAdapterBuildAuthorization stagedRelease(int index) { return strictUpdate(static_cast<std::uint64_t>(1 + index)); }
TrustedAdapterBuildAuthorization cancelledRelease(int index, int n) {
    return strictUpdate(static_cast<std::uint64_t>(100 + index * kCancellationsEach + n));
}

// What a process answers, one line each: "staged" or the staging's error,
// then the canonical bytes of every receipt it was given.
std::string runProcess(TrustedSignedAdapterBuildAuthority& authority, int index) {
    std::ostringstream answer;
    std::vector<Receipt> receipts;
    const auto release = stagedRelease(index);
    const auto fence = fenceFor(release.operationID);
    try {
        receipts.push_back(
            authority.stageProtectedRelease(release, fence.installerEnvelopeDigest, fence.resourceID, vouching(true)));
        answer << "staged\n";
    } catch (const TrustedUnifiedActivationError& error) {
        answer << error.rendered() << "\n";
    }
    for (int n = 0; n < kCancellationsEach; ++n) {
        const auto cancelled = cancelledRelease(index, n);
        const auto cancelledFence = fenceFor(cancelled.operationID);
        receipts.push_back(authority.cancelUnstagedProtectedRelease(cancelled, cancelledFence.installerEnvelopeDigest,
                                                                     cancelledFence.resourceID));
    }
    for (const Receipt& receipt : receipts) answer << TrustedActivationCanonical::data(receipt) << "\n";
    return answer.str();
}

struct ProcessAnswer {
    int status = 128;
    std::string text;
};

// Forks every process first. They open their authorities one at a time,
// each when the parent gives it its turn, and then start their operations
// together when the start pipe closes. (An open while another process is
// inside an operation, a construction's bootstrap included, fails that
// operation: see the test below.)
std::vector<ProcessAnswer> runTogether(const AdapterBuildRoot& root) {
    int start[2];
    int ready[2];
    EXPECT_EQ(::pipe(start), 0);
    EXPECT_EQ(::pipe(ready), 0);
    std::vector<pid_t> children;
    std::vector<int> channels;
    std::vector<int> turns;
    for (int index = 0; index < kProcesses; ++index) {
        int channel[2];
        int turn[2];
        EXPECT_EQ(::pipe(channel), 0);
        EXPECT_EQ(::pipe(turn), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(start[1]);
            ::close(ready[0]);
            ::close(channel[0]);
            ::close(turn[1]);
            char byte = 0;
            [[maybe_unused]] const auto given = ::read(turn[0], &byte, 1);
            int status = 0;
            std::string text;
            std::unique_ptr<TrustedSignedAdapterBuildAuthority> authority;
            try {
                authority = root.open(strictEnrollment());
            } catch (const std::exception& error) {
                text = std::string("open failed: ") + error.what();
                status = 3;
            }
            // Told also after a failed open, so the parent never waits in vain.
            [[maybe_unused]] const auto told = ::write(ready[1], "r", 1);
            [[maybe_unused]] const auto released = ::read(start[0], &byte, 1);
            if (authority) {
                try {
                    text = runProcess(*authority, index);
                } catch (const std::exception& error) {
                    text = std::string("failed: ") + error.what();
                    status = 3;
                }
            }
            for (std::size_t sent = 0; sent < text.size();) {
                const ssize_t written = ::write(channel[1], text.data() + sent, text.size() - sent);
                if (written <= 0) ::_exit(4);
                sent += static_cast<std::size_t>(written);
            }
            ::_exit(status);
        }
        ::close(channel[1]);
        ::close(turn[0]);
        children.push_back(child);
        channels.push_back(channel[0]);
        turns.push_back(turn[1]);
    }
    ::close(start[0]);
    ::close(ready[1]);
    for (const int turn : turns) {
        [[maybe_unused]] const auto given = ::write(turn, "t", 1);
        ::close(turn);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    }
    ::close(ready[0]);
    ::close(start[1]);

    std::vector<ProcessAnswer> answers(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Each answer fits the pipe, so a child never waits for this read.
        const auto status = test_support::ForkedChild::waitForProcess(children[i]);
        answers[i].status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 128;
        char buffer[4096];
        for (ssize_t got; (got = ::read(channels[i], buffer, sizeof buffer)) > 0;) {
            answers[i].text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(channels[i]);
    }
    return answers;
}

TEST(TrustedSignedAdapterBuildProcesses, ProcessesStagingOnOneRootLeaveOnePendingAndLoseNoReceipt) {
    AdapterBuildRoot root;
    root.open(strictEnrollment());
    const std::vector<ProcessAnswer> answers = runTogether(root);

    const std::string refused = activationError(ErrorCase::pendingTransition).rendered();
    std::vector<int> winners;
    std::vector<Receipt> answered;
    for (int index = 0; index < kProcesses; ++index) {
        SCOPED_TRACE("process " + std::to_string(index));
        const ProcessAnswer& answer = answers[static_cast<std::size_t>(index)];
        ASSERT_EQ(answer.status, 0) << answer.text;
        std::istringstream lines(answer.text);
        std::string outcome;
        std::getline(lines, outcome);
        if (outcome == "staged") {
            winners.push_back(index);
        } else {
            EXPECT_EQ(outcome, refused);
        }
        for (std::string line; std::getline(lines, line);) answered.push_back(decodeRecord<Receipt>(line));
    }
    ASSERT_EQ(winners.size(), 1u);
    const auto winner = stagedRelease(winners.front());

    const State state = root.stored();
    // Exactly one pending authorization, with its protected-release record.
    ASSERT_TRUE(state.pending);
    EXPECT_EQ(state.pending->authorization, winner);
    ASSERT_EQ(state.operations.count(winner.operationID), 1u);
    EXPECT_EQ(root.open(strictEnrollment())->recoverProtectedReleaseOperation(winner.operationID),
              TrustedAdapterBuildProtectedReleaseRecovery::pending(state.operations.at(winner.operationID)));

    // Every receipt answered is stored as answered, each at its own
    // revision, and nothing else was stored.
    const std::size_t expected = 1 + kProcesses * kCancellationsEach;
    ASSERT_EQ(answered.size(), expected);
    EXPECT_EQ(state.revision, static_cast<std::int64_t>(expected));
    expectChainHeadOfItsLog(state);
    std::set<std::int64_t> revisions;
    for (const Receipt& receipt : answered) {
        const auto stored = state.operations.find(receipt.operationID);
        ASSERT_NE(stored, state.operations.end()) << receipt.operationID;
        EXPECT_EQ(stored->second, receipt);
        revisions.insert(receipt.revision);
    }
    EXPECT_EQ(revisions.size(), expected);
    EXPECT_EQ(*revisions.begin(), 1);
    EXPECT_EQ(*revisions.rbegin(), static_cast<std::int64_t>(expected));
    EXPECT_EQ(state.protectedReleaseOperations.size(), expected);
}

// Opening an authority on a root (what another process's authority does
// when it starts) sets the owner and mode of "LOCK" again, also when they
// are already right, and so moves its status-change time, outside any lock.
// An operation running in another process at that moment proves "LOCK"
// against its own snapshot at its next seam and fails, after its save when
// the open came after the rename. Here the open runs at each failpoint of a
// running staging, as another process's would.
TEST(TrustedSignedAdapterBuildProcesses, AnotherAuthorityOpeningTheRootDoesNotFailARunningOperation) {
    using Failpoint = TrustedUnifiedActivationFailpoint;
    for (const Failpoint point : {Failpoint::afterStateFileSynced, Failpoint::afterStateRenamed,
                                  Failpoint::afterSlottedStateDirectorySyncedBeforeLegacyUnlink,
                                  Failpoint::afterDirectorySynced}) {
        SCOPED_TRACE(std::string(trusted_core_service::text(point)));
        AdapterBuildRoot root;
        const auto authority = root.open(std::nullopt, kEnrolledBuild, [&root, point](Failpoint reached) {
            if (reached == point) AdapterBuildStore another(root.configuration());
        });
        EXPECT_NO_THROW(authority->stage(unboundUpdate(7, 8, "update-8")));
        EXPECT_EQ(root.stored().revision, 1);
    }
}

}  // namespace
}  // namespace orvel::adapter_build_test::process_staging
