#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace orvel::test_support {

// A milestone known by its snapshot alone.
inline sync_model::TimelineMilestone milestoneWithID(const std::string& snapshotID) {
    sync_model::TimelineMilestone::Fields fields;
    fields.snapshotID = snapshotID;
    fields.label = "label " + snapshotID;
    return sync_model::TimelineMilestone(fields);
}

// `count` milestones named prefix + index ("a0", "a1", ...), starting at
// `first`, with the history's `total` (the count when none is given) and the
// cursor of the following page.
inline sync_model::MilestonePage milestonePage(const std::string& prefix, std::int64_t count,
                                               std::optional<std::int64_t> total = std::nullopt,
                                               std::optional<std::string> nextPage = std::nullopt,
                                               std::int64_t first = 0) {
    sync_model::MilestonePage page;
    for (std::int64_t i = first; i < first + count; ++i) {
        page.items.push_back(milestoneWithID(prefix + std::to_string(i)));
    }
    page.total = total.value_or(count);
    page.nextPage = std::move(nextPage);
    return page;
}

// A line diff of one snapshot with one changed file.
inline sync_model::MilestoneLineDiff lineDiffFor(const std::string& snapshotID) {
    sync_model::MilestoneLineDiff diff;
    diff.snapshotID = snapshotID;
    sync_model::LineDiffFile file;
    file.path = "file-of-" + snapshotID;
    diff.files.push_back(file);
    return diff;
}

// A listed project whose name differs from its identifier.
inline sync_model::RepoStatus listedRepo(const std::string& repoID, bool lineDiff = true) {
    sync_model::RepoStatus status;
    status.repoID = repoID;
    status.name = "Name of " + repoID;
    status.localPath = "/home/me/" + repoID;
    status.lineDiff = lineDiff;
    return status;
}

// Counts the writes of one published field while it is held.
class WriteCounter {
public:
    template <class T>
    explicit WriteCounter(const sync_model::Published<T>& field)
        : connection_(field.subscribe([this](const T&) { ++count_; })) {}
    std::size_t count() const { return count_; }

private:
    std::size_t count_ = 0;
    sync_model::ChangeConnection connection_;
};

// A store whose worker calls run on real threads and are held until the test
// releases them, with the timeline's fetches at hand.
class TimelineStoreFixture : public StoreFixture {
public:
    TimelineStoreFixture() : StoreFixture(Calls::threads) {}

    // The project list, set directly (no snapshot handling runs).
    void list(std::vector<sync_model::RepoStatus> repos) { store->repos.set(std::move(repos)); }

    // The index of the `n`th call (from 1) of `method`, once it was made.
    std::size_t nthCall(const std::string& method, std::size_t n) {
        EXPECT_TRUE(scripted->waitForCalls(n, method)) << n << " calls of " << method;
        const auto made = scripted->calls(method);
        return made.size() >= n ? made[n - 1].index : 0;
    }
    // Runs what the main executor has queued, then releases a held call and
    // applies what comes back.
    template <class T>
    void answer(std::size_t callIndex, T reply) {
        settle();
        EXPECT_TRUE(scripted->release(callIndex, std::move(reply)));
        EXPECT_TRUE(runMain()) << "the reply came back to the main executor";
    }
    template <class E>
    void fail(std::size_t callIndex, E error) {
        settle();
        EXPECT_TRUE(scripted->releaseError(callIndex, std::move(error)));
        EXPECT_TRUE(runMain()) << "the failure came back to the main executor";
    }
    // Loads a project's timeline and answers its first-page fetch.
    void open(const std::string& repoID, sync_model::MilestonePage page) {
        const std::size_t before = scripted->callCount("timeline.milestones");
        store->loadTimeline(repoID);
        answer(nthCall("timeline.milestones", before + 1), std::move(page));
    }
};

}  // namespace orvel::test_support
