/*
 * Checks that a registration journal is empty at first and afterwards holds just the outcome
 * recorded last, with failure texts kept byte for byte. Separately constructed journals are shown
 * to be independent, while the shared accessor gives one instance to all threads. The last test
 * runs a writer against a reader and accepts only outcomes that were really recorded. Outcome
 * equality carries these checks, so it is tested too.
 */
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"

namespace orvel::sync_model {
namespace {

class RegistrationJournal : public ::testing::Test {
protected:
    using Outcome = DomainRegistrationJournal::Outcome;
};

TEST_F(RegistrationJournal, EmptyUntilTheFirstRecord) {
    const DomainRegistrationJournal journal;
    EXPECT_FALSE(journal.last().has_value());
}

TEST_F(RegistrationJournal, KeepsOnlyTheMostRecentOutcome) {
    struct Case {
        const char* name;
        std::vector<Outcome> recorded;
        Outcome last;
    };
    // The texts with outer spaces, a newline or no characters pin that recording neither trims a
    // message nor treats an empty one as success.
    const std::vector<Case> cases = {
        {"failure, then success", {Outcome::failed("The drive could not be added."), Outcome::succeeded()},
         Outcome::succeeded()},
        {"success, then failure keeps its text unchanged",
         {Outcome::succeeded(), Outcome::failed("  macOS said: no \n(code 3)  ")},
         Outcome::failed("  macOS said: no \n(code 3)  ")},
        {"skipped while signed out", {Outcome::failed("x"), Outcome::skippedSignedOut()}, Outcome::skippedSignedOut()},
        {"an empty failure text is still a failure", {Outcome::succeeded(), Outcome::failed("")}, Outcome::failed("")},
    };
    for (const auto& c : cases) {
        // A fresh journal per case keeps an earlier case's outcome from satisfying this one.
        DomainRegistrationJournal journal;
        for (const auto& outcome : c.recorded) journal.record(outcome);
        ASSERT_TRUE(journal.last().has_value()) << c.name;
        EXPECT_EQ(*journal.last(), c.last) << c.name;
        EXPECT_EQ(journal.last()->outcomeCase(), c.last.outcomeCase()) << c.name;
    }
    // Equality includes the failure text; otherwise the comparisons above would pass with a
    // changed message.
    EXPECT_NE(Outcome::failed("a"), Outcome::failed("b"));
    EXPECT_NE(Outcome::succeeded(), Outcome::skippedSignedOut());
}

TEST_F(RegistrationJournal, JournalsMadeByTheInitialiserShareNothing) {
    DomainRegistrationJournal first;
    DomainRegistrationJournal second;
    first.record(Outcome::failed("first"));
    EXPECT_FALSE(second.last().has_value());
    second.record(Outcome::succeeded());
    // Comparing the optional directly also covers emptiness, since an empty optional never equals
    // an outcome.
    EXPECT_EQ(first.last(), Outcome::failed("first"));
    EXPECT_NE(&first, &DomainRegistrationJournal::shared());
}

TEST_F(RegistrationJournal, SharedIsOneInstanceForEveryThread) {
    std::vector<DomainRegistrationJournal*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &DomainRegistrationJournal::shared(); });
    for (auto& t : threads) t.join();
    for (auto* journal : seen) EXPECT_EQ(journal, &DomainRegistrationJournal::shared());
}

TEST_F(RegistrationJournal, ConcurrentReadersSeeOnlyWholeOutcomes) {
    // Long messages, so a torn copy would show as a text that was never recorded.
    const std::vector<Outcome> written = {
        Outcome::failed(std::string(4096, 'a')),
        Outcome::succeeded(),
        Outcome::failed(std::string(3000, 'b') + " registration failed"),
        Outcome::skippedSignedOut(),
    };
    DomainRegistrationJournal journal;
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        // The four outcomes are recorded in rotation, so neighbouring records differ in case and
        // text length.
        for (int round = 0; round < 4000; ++round) journal.record(written[round % written.size()]);
        writerDone = true;
    });
    std::size_t reads = 0;
    std::size_t foreign = 0;
    std::set<Outcome::Case> casesSeen;
    std::thread reader([&] {
        // The minimum of 100 reads keeps the test meaningful when the writer finishes before the
        // reader gets going.
        while (!writerDone.load() || reads < 100) {
            const auto last = journal.last();
            ++reads;
            // The reader may run before the first record, and an empty journal is a valid sight
            // then.
            if (!last) continue;
            casesSeen.insert(last->outcomeCase());
            bool known = false;
            for (const auto& outcome : written) known = known || outcome == *last;
            if (!known) ++foreign;
        }
    });
    // Both joins must come before the checks: the counters are plain variables that the reader
    // thread changes.
    writer.join();
    reader.join();
    EXPECT_EQ(foreign, 0U) << "a reader saw a partly replaced outcome";
    EXPECT_GT(reads, 0U);
    // Round 3999 is the last, and 3999 % 4 = 3, so the skipped outcome must remain.
    EXPECT_EQ(journal.last(), written[3999 % written.size()]);
}

}  // namespace
}  // namespace orvel::sync_model
