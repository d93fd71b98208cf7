/*
 * Makes change requests of an OrvelEnumerator and checks what the observer hears, which anchor
 * stays cached, what is logged and whether a reprojection becomes active. A test that needs the
 * worker scripts its answer first, then makes the request and runs the executor by hand, since the
 * posted task does the work. Aliases and refresh markers are written into the world's containers,
 * where the enumerator under test finds them. The table tests build a new world for each row,
 * because a reprojection forced by one row would still be pending in the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/OrvelEnumerator.hpp"
#include "OrvelFileProviderTests/EnumeratorTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"

namespace orvel::file_provider::orvel_enumerator_changes_tests {
namespace {

using platform::file_provider::ExtensionError;
using platform::file_provider::FileProviderItemIdentifier;
using sync_model::ContentChanges;
using sync_model::ContentItem;
using sync_model::ContentPage;
using sync_model::DaemonProtocolError;
using testing::contentItem;
using testing::EnumeratorWorld;
using testing::itemID;
using testing::RecordingChangeObserver;
using AliasStore = sync_model::FileProviderCallbackAliasStore;
using Refresh = sync_model::ProjectionRefreshRequest;
using Code = ExtensionError::Code;

constexpr std::string_view kWorkingSet = FileProviderItemIdentifier::workingSet;
// The two refusals are kept apart throughout: expired goes with an anchor that no longer serves
// for changes, unreachable with an answer that could not be applied at this moment and left the
// cached anchor alone.
const ExtensionError kExpired = ExtensionError::fileProvider(Code::syncAnchorExpired);
const ExtensionError kUnreachable = ExtensionError::fileProvider(Code::serverUnreachable);

// A distinct stable item identifier for each number.
std::string numberedItemID(std::size_t number) {
    std::string digits = std::to_string(number);
    // Pads the number to 64 characters after the prefix: 7 becomes 63 zeros and a 7, 400 becomes
    // 61 zeros and 400. A std::size_t has far fewer than 64 digits, so the subtraction cannot
    // wrap.
    return "item:" + std::string(64 - digits.size(), '0') + digits;
}

// Updates are named u0, u1 and so on and deletions get padded identifiers, so no name repeats
// within a list and the sizes are true counts of distinct items.
ContentChanges changesOf(std::size_t updated, std::size_t deleted, bool reset, std::string epoch = "epoch-new") {
    ContentChanges changes;
    for (std::size_t i = 0; i < updated; ++i) changes.updated.push_back(contentItem("u" + std::to_string(i), "v"));
    for (std::size_t i = 0; i < deleted; ++i) changes.deleted.push_back(numberedItemID(i));
    changes.newEpoch = std::move(epoch);
    changes.reset = reset;
    return changes;
}

struct ChangesFixture : ::testing::Test {
    EnumeratorWorld world;

    // Runs one request to its end and checks that the observer got exactly one finishing call,
    // whether success or error. The check is an EXPECT, so the observer still comes back for the
    // caller's own checks. The script must be in place before this is called.
    std::shared_ptr<RecordingChangeObserver> changes(OrvelEnumerator& enumerator, const std::string& anchor) {
        auto observer = std::make_shared<RecordingChangeObserver>();
        enumerator.enumerateChanges(observer, anchor);
        world.executor->runAll();
        EXPECT_EQ(observer->finishingCalls(), 1u);
        return observer;
    }
    bool reprojectionActive() const { return world.containers.activeToken().has_value(); }
};

// The first three members shape the worker's answer; forced is the expected outcome, a
// reprojection in place of forwarded changes.
struct CountCase {
    std::size_t updated;
    std::size_t deleted;
    bool reset;
    bool forced;
};

// The limit applies to updates and deletions together: 400+400 makes 800 and is forwarded, 400+401
// makes 801 and is not, though neither list alone is near the limit. A reset forces a reprojection
// at any size, even 0+0.
TEST_F(ChangesFixture, EightHundredChangesAreForwardedAndEightHundredOneOrAResetForceAReprojection) {
    const std::vector<CountCase> cases = {
        {400, 400, false, false},
        {800, 0, false, false},
        {400, 401, false, true},
        {0, 801, false, true},
        {0, 0, true, true},
        {3, 2, true, true},
    };
    for (const CountCase& c : cases) {
        EnumeratorWorld fresh;
        auto enumerator = fresh.enumerator(kWorkingSet, "before");
        fresh.client->answerChanges(changesOf(c.updated, c.deleted, c.reset));
        auto observer = std::make_shared<RecordingChangeObserver>();
        enumerator->enumerateChanges(observer, "anchor-old");
        fresh.executor->runAll();
        const std::string name = std::to_string(c.updated) + "+" + std::to_string(c.deleted) +
                                 (c.reset ? " reset" : "");
        // The new epoch is cached on both paths, so a forced reprojection does not leave the
        // enumerator on the anchor from before the answer.
        EXPECT_EQ(enumerator->anchor().value(), "epoch-new") << name;
        EXPECT_EQ(fresh.containers.activeToken().has_value(), c.forced) << name;
        if (c.forced) {
            // A forced row must deliver nothing before the error: of 801 changes, not even the
            // first 800 reach the observer.
            EXPECT_EQ(observer->errors, std::vector<ExtensionError>{kExpired}) << name;
            EXPECT_TRUE(observer->updates.empty() && observer->deletions.empty()) << name;
        } else {
            EXPECT_TRUE(observer->errors.empty()) << name;
            // A kind without changes is not reported as an empty batch. For 800+0 the observer
            // gets one update batch of 800 and no deletion call; for 400+400 it gets one batch of
            // each.
            EXPECT_EQ(observer->updates.size(), c.updated ? 1u : 0u) << name;
            if (c.updated) {
                EXPECT_EQ(observer->updates.front().size(), c.updated) << name;
            }
            EXPECT_EQ(observer->deletions.size(), c.deleted ? 1u : 0u) << name;
            if (c.deleted) {
                EXPECT_EQ(observer->deletions.front().size(), c.deleted) << name;
            }
            EXPECT_EQ(observer->finishedAnchors, (std::vector<std::pair<std::string, bool>>{{"epoch-new", false}}))
                << name;
        }
    }
}

// Finishing and caching are separate: the observer is told the new epoch, while the cached anchor
// moves only when the answer held changes or a reset.
TEST_F(ChangesFixture, AnAnswerWithoutChangesFinishesAtTheNewEpochAndLeavesTheCachedAnchor) {
    auto enumerator = world.enumerator(kWorkingSet, "before");
    world.client->answerChanges(changesOf(0, 0, false, "0123456789abcdef"));
    const auto observer = changes(*enumerator, "anchor-old-and-long");
    EXPECT_EQ(observer->finishedAnchors, (std::vector<std::pair<std::string, bool>>{{"0123456789abcdef", false}}));
    EXPECT_EQ(enumerator->anchor().value(), "before");
    // The worker receives the anchor whole. Only the log line below shortens it, to eight
    // characters: "anchor-old-and-long" becomes "anchor-o" and the epoch becomes "01234567".
    EXPECT_EQ(world.client->requests(), std::vector<std::string>{"changesSince anchor-old-and-long"});
    EXPECT_EQ(world.sink->messages(),
              std::vector<std::string>{"ws changes: anchor=anchor-o -> epoch=01234567 updated=0 deleted=0 reset=false"});
}

TEST_F(ChangesFixture, DeletionsDropTheirAliasesUnderTheSharedMutationLeaseAndAreLoggedInOrder) {
    // Only the first of the two deleted items has an alias, so the test also covers a deletion
    // with nothing to drop.
    AliasStore::bind("__fp/fs/fileID(7)", itemID('b'), std::string("r0"), world.containers.group);
    auto enumerator = world.enumerator(kWorkingSet, "before");
    world.client->answerChanges(ContentChanges{{}, {itemID('b'), itemID('a')}, "e-2", false});
    const auto observer = changes(*enumerator, "e-1");
    // The worker's order, b before a, must survive both here and in the log line; sorted
    // identifiers would fail.
    EXPECT_EQ(observer->deletions, (std::vector<std::vector<std::string>>{{itemID('b'), itemID('a')}}));
    EXPECT_TRUE(observer->updates.empty());
    EXPECT_EQ(observer->finishedAnchors, (std::vector<std::pair<std::string, bool>>{{"e-2", false}}));
    EXPECT_EQ(AliasStore::resolve("__fp/fs/fileID(7)", world.containers.group), std::nullopt);
    EXPECT_EQ(enumerator->anchor().value(), "e-2");
    EXPECT_TRUE(world.sink->contains("ws didDeleteItems: " + itemID('b') + "," + itemID('a')));
}

// While the worker answers, the application starts a reprojection: the
// preparing marker appears after the refresh check.
ContentChanges answerWhilePreparing(const EnumeratorWorld& world, ContentChanges changes) {
    // The marker's content has the form of a token, unlike the garbage in a later test, so what is
    // exercised is a pending reprojection and not a marker that cannot be read.
    sync_model::DurableAtomicFile::write("3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b",
                                         world.containers.control / std::string(Refresh::preparingName), 0600);
    return changes;
}

// Deletions change the alias store, so they need the mutation lease, which a pending reprojection
// refuses. The whole answer is then dropped: the update of c is withheld too, the anchor stays at
// "before" and the alias of b still resolves.
TEST_F(ChangesFixture, DeletionsWhileAReprojectionBecamePendingReportNothing) {
    AliasStore::bind("__fp/fs/fileID(7)", itemID('b'), std::string("r0"), world.containers.group);
    auto enumerator = world.enumerator(kWorkingSet, "before");
    // The answer is a callback so that the marker is written when the worker is asked. Passed as a
    // plain value, the marker would exist before the request, which would then be turned away by
    // the earlier refresh check and never get this far.
    world.client->answerChanges([&] {
        return answerWhilePreparing(world, ContentChanges{{contentItem(itemID('c'), "v")}, {itemID('b')}, "e-2", false});
    });
    const auto observer = changes(*enumerator, "e-1");
    EXPECT_EQ(observer->errors, std::vector<ExtensionError>{kUnreachable});
    EXPECT_TRUE(observer->updates.empty());
    EXPECT_TRUE(observer->deletions.empty());
    EXPECT_EQ(enumerator->anchor().value(), "before");
    EXPECT_EQ(AliasStore::resolve("__fp/fs/fileID(7)", world.containers.group), itemID('b'));
}

// The marker appears at the same moment as in the deletion test, yet the request succeeds, because
// without deletions there is no alias to remove and nothing waits for the lease. Two updates go in
// and one comes out, since the working set's own entry is filtered.
TEST_F(ChangesFixture, UpdatesAloneTakeNoMutationLeaseAndLeaveOutTheWorkingSetItself) {
    auto enumerator = world.enumerator(kWorkingSet, "before");
    world.client->answerChanges([&] {
        return answerWhilePreparing(
            world, ContentChanges{{contentItem(std::string(ContentItem::workingSetContainerIdentifier), "w"),
                                   contentItem(itemID('a'), "va")},
                                  {},
                                  "e-2",
                                  false});
    });
    const auto observer = changes(*enumerator, "e-1");
    // Both sizes are asserted because the lines after them call front(), which needs a non-empty
    // container.
    ASSERT_EQ(observer->updates.size(), 1u);
    ASSERT_EQ(observer->updates.front().size(), 1u);
    EXPECT_EQ(observer->updates.front().front()->itemIdentifier(), itemID('a'));
    EXPECT_EQ(observer->finishedAnchors, (std::vector<std::pair<std::string, bool>>{{"e-2", false}}));
    EXPECT_EQ(enumerator->anchor().value(), "e-2");
}

struct PendingCase {
    const char* name;
    std::function<void(const EnumeratorWorld&)> setUp;
};

TEST_F(ChangesFixture, AClaimedRefreshOrAPendingReprojectionForcesOneBeforeAskingTheWorker) {
    const std::vector<PendingCase> cases = {
        {"a claimed refresh request",
         [](const EnumeratorWorld& w) {
             Refresh::request(w.containers.control);
             // ASSERT_TRUE may stand here because the lambda returns void. On failure it leaves
             // only the lambda, and the loop goes on with this row.
             ASSERT_TRUE(Refresh::claim(w.containers.control));
         }},
        {"an active reprojection", [](const EnumeratorWorld& w) { forceAuthoritativeReprojection(w.containers.site(), w.environment().logger); }},
    };
    for (const PendingCase& c : cases) {
        EnumeratorWorld fresh;
        c.setUp(fresh);
        // Taken before the request so that a reprojection already active can be compared
        // afterwards: forcing one again must keep its token, not replace it with a new one.
        const auto before = fresh.containers.activeToken();
        auto enumerator = fresh.enumerator(kWorkingSet, "cached");
        auto observer = std::make_shared<RecordingChangeObserver>();
        enumerator->enumerateChanges(observer, "e-1");
        fresh.executor->runAll();
        EXPECT_EQ(observer->errors, std::vector<ExtensionError>{kExpired}) << c.name;
        // Here the cached anchor is emptied. That differs from a reprojection forced by the
        // worker's answer, which leaves the new epoch, and from one forced by an unknown method,
        // which leaves "cached".
        EXPECT_EQ(enumerator->anchor().value(), "") << c.name;
        // The refresh check comes before the worker call, so these worlds need no scripted answer.
        EXPECT_TRUE(fresh.client->requests().empty()) << c.name;
        EXPECT_TRUE(fresh.containers.activeToken()) << c.name;
        if (before) {
            EXPECT_EQ(fresh.containers.activeToken(), before) << c.name;
        }
        EXPECT_EQ(fresh.sink->messages(),
                  std::vector<std::string>{"ws changes: forced authoritative reprojection for rejected optimistic mutation"})
            << c.name;
    }
}

TEST_F(ChangesFixture, AReprojectionThatCannotBeForcedEndsWithItsMappedError) {
    // A preparing marker that holds no token: pending, and the prepare fails.
    sync_model::DurableAtomicFile::write("garbage", world.containers.control / std::string(Refresh::preparingName),
                                         0600);
    auto enumerator = world.enumerator(kWorkingSet, "cached");
    const auto observer = changes(*enumerator, "e-1");
    ASSERT_EQ(observer->errors.size(), 1u);
    // The observer hears why the reprojection could not be prepared, not that its anchor expired,
    // and the anchor is not emptied as it is after a successful force.
    EXPECT_EQ(observer->errors.front(),
              fileProviderError(sync_model::ProjectionRefreshRequestError::invalidReprojectionToken()));
    EXPECT_EQ(enumerator->anchor().value(), "cached");
}

struct FailureCase {
    const char* name;
    std::string container;
    std::string text;
    ExtensionError expected;
    bool forced;
};

// The worker's text decides by how it begins: "unknown_method", with or without a detail, counts,
// while "no unknown_method here" is mapped like an ordinary daemon error. A folder gets the same
// expired anchor as the working set, but no reprojection is started for it.
TEST_F(ChangesFixture, AWorkerWithoutTheChangeMethodForcesAReprojectionOnlyForTheWorkingSet) {
    const std::vector<FailureCase> cases = {
        {"working set, unknown method", std::string(kWorkingSet), "unknown_method: changes_since", kExpired, true},
        {"folder, unknown method", "folder", "unknown_method", kExpired, false},
        {"working set, unknown item", std::string(kWorkingSet), "unknown_item: x",
         ExtensionError::fileProvider(Code::noSuchItem), false},
        {"working set, a text merely containing the method", std::string(kWorkingSet), "no unknown_method here",
         fileProviderError(DaemonProtocolError::daemonError("no unknown_method here")), false},
    };
    for (const FailureCase& c : cases) {
        EnumeratorWorld fresh;
        auto enumerator = fresh.enumerator(c.container, "cached");
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void and could not stand in for an answer.
        const auto fail = [text = c.text]() -> ContentChanges { throw DaemonProtocolError::daemonError(text); };
        fresh.client->answerChanges(fail);
        // Both kinds of answer fail alike, since a working set asks for changes while a folder
        // asks for a page; a row uses whichever its container needs.
        fresh.client->answerPage([text = c.text]() -> ContentPage { throw DaemonProtocolError::daemonError(text); });
        auto observer = std::make_shared<RecordingChangeObserver>();
        enumerator->enumerateChanges(observer, "e-1");
        fresh.executor->runAll();
        EXPECT_EQ(observer->errors, std::vector<ExtensionError>{c.expected}) << c.name;
        EXPECT_EQ(fresh.containers.activeToken().has_value(), c.forced) << c.name;
        EXPECT_EQ(enumerator->anchor().value(), "cached") << c.name;
    }
}

struct FolderCase {
    const char* name;
    ContentPage page;
    bool expired;
    std::string cached;
};

// A folder's changes are judged from a listing: the version of the first item is compared with the
// anchor. In the first row that is "anchor-1" on the folder's own entry, so the "va" after it
// plays no part. An empty page gives nothing to compare and counts as unchanged.
TEST_F(ChangesFixture, AFolderExpiresItsAnchorExactlyWhenItsEpochMovedOn) {
    const std::vector<FolderCase> cases = {
        {"the first version is the anchor",
         {{contentItem("folder", "anchor-1", 0, true), contentItem("a", "va")}, std::nullopt, std::nullopt,
          std::nullopt},
         false, "cached"},
        {"an empty folder", {}, false, "cached"},
        {"the first version moved on",
         {{contentItem("a", "anchor-2")}, std::string("c-2"), std::nullopt, std::nullopt},
         true, "anchor-2"},
    };
    for (const FolderCase& c : cases) {
        EnumeratorWorld fresh;
        auto enumerator = fresh.enumerator("folder", "cached");
        fresh.client->answerPage(c.page);
        auto observer = std::make_shared<RecordingChangeObserver>();
        enumerator->enumerateChanges(observer, "anchor-1");
        fresh.executor->runAll();
        if (c.expired) {
            EXPECT_EQ(observer->errors, std::vector<ExtensionError>{kExpired}) << c.name;
        } else {
            EXPECT_EQ(observer->finishedAnchors, (std::vector<std::pair<std::string, bool>>{{"anchor-1", false}}))
                << c.name;
        }
        EXPECT_TRUE(observer->updates.empty() && observer->deletions.empty()) << c.name;
        // The cached anchor moves only on expiry, to the version just seen, "anchor-2". An
        // unchanged folder keeps "cached", even though the page showed "anchor-1".
        EXPECT_EQ(enumerator->anchor().value(), c.cached) << c.name;
        // The dash means no cursor. One request is enough even when the page names a next cursor,
        // as "c-2" does in the last row, because only the first item matters.
        EXPECT_EQ(fresh.client->requests(), std::vector<std::string>{"enumerate folder -"}) << c.name;
    }
}

TEST_F(ChangesFixture, AFolderChangeRequestLogsTheWholeContainerAndShortenedAnchors) {
    auto enumerator = world.enumerator(itemID('f'), "cached");
    world.client->answerPage(ContentPage{{contentItem("a", "epoch-0123456789")}, std::nullopt, std::nullopt, std::nullopt});
    // The returned observer is not needed; the helper still checks that the request finished once.
    changes(*enumerator, "anchor-0123456789");
    EXPECT_EQ(world.sink->messages(),
              std::vector<std::string>{"dir changes: container=" + itemID('f') + " anchor=anchor-0 epoch=epoch-01"});
    EXPECT_EQ(world.sink->records().front().category, "enumerator");
    EXPECT_EQ(world.sink->records().front().subsystem, "com.vorne.orvel.fp");
}

}  // namespace
}  // namespace orvel::file_provider::orvel_enumerator_changes_tests
