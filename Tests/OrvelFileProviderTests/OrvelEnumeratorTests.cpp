/*
 * Exercises OrvelEnumerator's listings and current anchor, with change requests where admission,
 * leases and threads are concerned. A request is first admitted under the lifecycle lease, on the
 * calling thread; a refused one is answered there and then, while an admitted one becomes a task
 * that asks the scripted worker, reports to the observer and releases the lease. Most tests run
 * that task by hand through the world's executor, and the last one uses a real pool thread. For
 * the working set, an active reprojection turns listings into scan pages that are checked, staged
 * and completed after the last page.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/OrvelEnumerator.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/EnumeratorTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::file_provider::orvel_enumerator_tests {
namespace {

using platform::file_provider::ExtensionError;
using platform::file_provider::FileProviderItemIdentifier;
using platform::file_provider::InitialPage;
using sync_model::ContentChanges;
using sync_model::ContentItem;
using sync_model::ContentPage;
using sync_model::ContentPolicy;
using sync_model::DaemonProtocolError;
using testing::contentItem;
using testing::EnumeratorWorld;
using testing::itemID;
using testing::RecordingEnumerationObserver;
using AliasStore = sync_model::FileProviderCallbackAliasStore;
using Code = ExtensionError::Code;

constexpr std::string_view kWorkingSet = FileProviderItemIdentifier::workingSet;
constexpr std::string_view kRoot = FileProviderItemIdentifier::rootContainer;
const std::string kInitial(InitialPage::sortedByName);

// Asks for the anchor without running the executor, so it suits only requests answered from the
// cache or refused at once: the callback refers to a local vector and must have run before this
// returns. Any count other than one gives a text such as "<0 answers>", which fails the caller's
// comparison and shows the count.
std::string anchorOf(platform::file_provider::FileProviderEnumerator& enumerator) {
    std::vector<std::string> answers;
    enumerator.currentSyncAnchor([&](std::string anchor) { answers.push_back(std::move(anchor)); });
    return answers.size() == 1 ? answers.front() : "<" + std::to_string(answers.size()) + " answers>";
}

// Whether the application could take the lifecycle lock exclusively now.
bool lifecycleLockIsFree(const EnumeratorWorld& world) {
    const auto path = world.containers.control / std::string(sync_model::FileProviderLifecycleLease::lifecycleLockName);
    // A flock lock belongs to the open file description, so a separate open conflicts with a lease
    // held elsewhere in this same process, not only with one held by another process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that cannot be opened, for example because no lease has created it yet, counts
    // as free.
    if (fd < 0) return true;
    // Without LOCK_NB a held lease would block the test instead of giving false. A lock gained
    // here is only a probe and goes away with the close below.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

struct EnumeratorFixture : ::testing::Test {
    EnumeratorWorld world;

    // Lists one page and runs the posted work to its end. Unlike the change tests' helper it
    // checks nothing itself, so callers that care about a single finishing call must check
    // finishingCalls().
    std::shared_ptr<RecordingEnumerationObserver> list(OrvelEnumerator& enumerator, const std::string& page) {
        auto observer = std::make_shared<RecordingEnumerationObserver>();
        enumerator.enumerateItems(observer, page);
        world.executor->runAll();
        return observer;
    }
};

// Only the root and the working set have names of their own on the worker's side; an ordinary item
// identifier passes through unchanged.
TEST_F(EnumeratorFixture, ContainersMapToTheWorkersIdentifiers) {
    EXPECT_EQ(world.enumerator(kRoot)->containerIdentifier(), ContentItem::rootContainerIdentifier);
    EXPECT_EQ(world.enumerator(kWorkingSet)->containerIdentifier(), ContentItem::workingSetContainerIdentifier);
    EXPECT_EQ(world.enumerator(itemID('a'))->containerIdentifier(), itemID('a'));
}

// The epoch is what the enumerator is built with and activeRuntime what the control state admits.
// Admission needs an epoch that is present and equal to the active runtime, and each row breaks
// one of these.
struct AdmissionCase {
    const char* name;
    std::optional<std::string> epoch;
    std::optional<std::string> activeRuntime;
};

TEST_F(EnumeratorFixture, ARefusedAdmissionFailsListingsAsUnreachableAndAnswersTheBootstrapAnchor) {
    const std::vector<AdmissionCase> cases = {
        {"no lifecycle epoch", std::nullopt, "runtime-1"},
        {"the control state admits another runtime", "runtime-1", "runtime-2"},
    };
    for (const AdmissionCase& c : cases) {
        // The dereference requires activeRuntime to be set, as it is in both rows.
        world.containers.activate(*c.activeRuntime);
        auto enumerator = world.enumerator(kWorkingSet, "cached-anchor", c.epoch);
        const auto observer = list(*enumerator, kInitial);
        EXPECT_EQ(observer->errors, std::vector<ExtensionError>{ExtensionError::fileProvider(Code::serverUnreachable)})
            << c.name;
        EXPECT_TRUE(observer->itemBatches.empty()) << c.name;
        auto changes = std::make_shared<testing::RecordingChangeObserver>();
        // No runAll follows this call, so the error must arrive on the calling thread, within
        // enumerateChanges itself.
        enumerator->enumerateChanges(changes, "a-1");
        EXPECT_EQ(changes->errors, std::vector<ExtensionError>{ExtensionError::fileProvider(Code::serverUnreachable)})
            << c.name;
        // Even with an anchor cached, and without touching the cache.
        EXPECT_EQ(anchorOf(*enumerator), "orvel-bootstrap-anchor-v1") << c.name;
        EXPECT_EQ(enumerator->anchor().value(), "cached-anchor") << c.name;
        EXPECT_EQ(world.executor->pendingCount(), 0u) << c.name;
    }
    // Checked once after both rows: a refused admission must not reach the worker for a listing,
    // for changes or for the anchor.
    EXPECT_TRUE(world.client->requests().empty());
}

TEST_F(EnumeratorFixture, TheLifecycleLeaseIsHeldUntilTheTaskEnds) {
    auto enumerator = world.enumerator(kRoot);
    world.client->answerPage(ContentPage{});
    auto observer = std::make_shared<RecordingEnumerationObserver>();
    enumerator->enumerateItems(observer, kInitial);
    // The lease is taken when the request is made, not when its task starts, so a transition
    // cannot slip in while the task is still queued.
    EXPECT_FALSE(lifecycleLockIsFree(world));
    world.executor->runAll();
    EXPECT_TRUE(lifecycleLockIsFree(world));
    EXPECT_EQ(observer->finishingCalls(), 1u);
}

// Every kind of request holds the lifecycle lease from its admission through
// its worker call to the end of its task.
TEST_F(EnumeratorFixture, EveryRequestHoldsTheLifecycleLeaseThroughItsWorkerCall) {
    struct Case {
        const char* name;
        std::string_view container;
        // Makes the request; answers how many answers it has had so far.
        std::function<std::function<std::size_t()>(OrvelEnumerator&)> request;
    };
    // Each of these helpers makes one request and returns a counter of its answers. The returned
    // closure shares ownership of the observer, so the count can be read after the helper has
    // returned.
    const auto listing = [](OrvelEnumerator& enumerator) -> std::function<std::size_t()> {
        auto observer = std::make_shared<RecordingEnumerationObserver>();
        enumerator.enumerateItems(observer, kInitial);
        return [observer] { return observer->finishingCalls(); };
    };
    const auto changes = [](OrvelEnumerator& enumerator) -> std::function<std::size_t()> {
        auto observer = std::make_shared<testing::RecordingChangeObserver>();
        enumerator.enumerateChanges(observer, "a-1");
        return [observer] { return observer->finishingCalls(); };
    };
    const auto anchor = [](OrvelEnumerator& enumerator) -> std::function<std::size_t()> {
        // The count is shared between the callback and the returned closure because the callback
        // runs later, from the task, when this helper's locals are gone.
        auto answers = std::make_shared<std::size_t>(0);
        enumerator.currentSyncAnchor([answers](std::string) { ++*answers; });
        return [answers] { return *answers; };
    };
    // Changes appear twice because the two containers take different routes: the working set calls
    // the worker's change method, a folder asks for a page.
    const std::vector<Case> cases = {
        {"a listing", kRoot, listing},
        {"the current anchor", kWorkingSet, anchor},
        {"the working set's changes", kWorkingSet, changes},
        {"a folder's changes", kRoot, changes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> freeDuringWorkerCall;
        // Called from inside the scripted answer, so it samples the lock at the moment the worker
        // is being asked.
        const auto note = [&] { freeDuringWorkerCall.push_back(lifecycleLockIsFree(world)); };
        world.client->answerPage([&] {
            note();
            // The version "a-1" equals the anchor in the change request, so the folder's row
            // finishes normally and not with an expired anchor.
            return ContentPage{{contentItem(itemID('a'), "a-1")}, std::nullopt, std::nullopt, std::nullopt};
        });
        world.client->answerChanges([&] {
            note();
            return ContentChanges{{}, {}, "e-1", false};
        });
        // No anchor is cached, which makes the current-anchor row go to the worker instead of
        // answering at once.
        auto enumerator = world.enumerator(c.container);
        const auto answered = c.request(*enumerator);
        EXPECT_FALSE(lifecycleLockIsFree(world));
        EXPECT_EQ(answered(), 0u);
        EXPECT_EQ(world.executor->runAll(), 1u);
        // One recorded false proves two things: the worker was asked exactly once, and the lease
        // was held while it answered.
        EXPECT_EQ(freeDuringWorkerCall, std::vector<bool>{false});
        EXPECT_TRUE(lifecycleLockIsFree(world));
        EXPECT_EQ(answered(), 1u);
        // Each case uses one of the two answers: a fresh script for the next.
        world.client = std::make_shared<testing::ScriptedContentClient>();
    }
}

// Registers the role during static initialisation, so it is known by the time a test starts a
// child. The name must match the one the test passes, since the child is found by that text.
const test_support::ForkedChild::RegisterRole holdLifecycleRole(
    "enumerator: hold the lifecycle lease",
    [](const test_support::ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // The lease is a local, so it is held until the role returns, after the release. The first
        // argument is the control directory.
        auto lease = sync_model::FileProviderLifecycleLease::acquireExclusive(std::filesystem::path(arguments.at(0)));
        // Sent only once the lease is held, so a parent that has seen it can count on its requests
        // meeting the lock.
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

// While the application holds the lifecycle lease for a domain transition,
// every request is answered at once, without a task or a worker request:
// listings and change requests fail as unreachable, the current anchor is
// the bootstrap anchor.
TEST_F(EnumeratorFixture, RequestsWhileAnotherProcessHoldsTheLifecycleLeaseAreAnsweredAtOnce) {
    test_support::ForkedChild holder("enumerator: hold the lifecycle lease", {world.containers.control.string()});
    // Without a child that holds the lease the requests below would be admitted, so the test stops
    // here.
    ASSERT_TRUE(holder.awaitReady());
    const std::vector<ExtensionError> unreachable{ExtensionError::fileProvider(Code::serverUnreachable)};
    for (const std::string_view container : {kWorkingSet, kRoot}) {
        SCOPED_TRACE(container);
        // The working set has no cached anchor here, so the bootstrap anchor below comes from the
        // refusal. Nothing is posted in its place, which the pending count confirms.
        auto enumerator = world.enumerator(container);
        auto listing = std::make_shared<RecordingEnumerationObserver>();
        enumerator->enumerateItems(listing, kInitial);
        EXPECT_EQ(listing->errors, unreachable);
        EXPECT_TRUE(listing->itemBatches.empty());
        auto changes = std::make_shared<testing::RecordingChangeObserver>();
        enumerator->enumerateChanges(changes, "a-1");
        EXPECT_EQ(changes->errors, unreachable);
        EXPECT_EQ(anchorOf(*enumerator), "orvel-bootstrap-anchor-v1");
        EXPECT_EQ(world.executor->pendingCount(), 0u);
    }
    EXPECT_TRUE(world.client->requests().empty());
    // The child waits for this before it ends, so waiting for its exit first would never return.
    holder.release();
    EXPECT_EQ(holder.wait(), 0);
}

// The size limit is inclusive: 100 × 1024 × 1024 = 104,857,600 bytes gives r2Pointer, one byte
// less gives downloadLazily. Folders are exempt, so 500,000,000,000 on a folder is still
// downloadLazily.
TEST_F(EnumeratorFixture, ItemsKeepTheWorkersOrderWithoutTheContainerAndTakeTheirPolicyFromTheirSize) {
    const std::vector<ContentItem> worker = {
        contentItem("folder-x", "v0", 0, true),
        contentItem("exactly-100-MiB", "v1", 104'857'600),
        contentItem("just-below", "v2", 104'857'599),
        contentItem("huge-folder", "v3", 500'000'000'000, true),
        contentItem("empty", "v4", 0),
    };
    // The entry whose identifier equals the container is dropped, which leaves four of the five
    // items.
    const auto items = OrvelEnumerator::makeItems(worker, "folder-x");
    ASSERT_EQ(items.size(), 4u);
    const std::vector<std::pair<std::string, ContentPolicy>> expected = {
        {"exactly-100-MiB", ContentPolicy::r2Pointer},
        {"just-below", ContentPolicy::downloadLazily},
        {"huge-folder", ContentPolicy::downloadLazily},
        {"empty", ContentPolicy::downloadLazily},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(items[i]->model().identifier, expected[i].first);
        EXPECT_EQ(items[i]->orvelPolicy(), expected[i].second) << expected[i].first;
        EXPECT_EQ(items[i]->advertisedCapabilities(), std::nullopt);
    }
}

TEST_F(EnumeratorFixture, PagesAreListedFromTheirCursorAndEndWithTheNextPageOrNone) {
    auto enumerator = world.enumerator(itemID('f'));
    // Answers are used up in the order they are scripted, so this page goes to the first listing
    // and the next one to the second. It starts with the folder itself, which must not appear
    // among the reported items.
    world.client->answerPage(ContentPage{{contentItem(itemID('f'), "vf", 0, true), contentItem(itemID('a'), "va")},
                                         std::string("c-2"), std::nullopt, std::nullopt});
    world.client->answerPage(ContentPage{{contentItem(itemID('b'), "vb")}, std::nullopt, std::nullopt, std::nullopt});

    const auto first = list(*enumerator, kInitial);
    EXPECT_EQ(first->identifiers(), std::vector<std::string>{itemID('a')});
    ASSERT_EQ(first->finishedPages.size(), 1u);
    // The fallback keeps the test running when there is no next page, and the comparison below
    // then fails on a readable "none".
    const std::string next = first->finishedPages.front().value_or("none");
    EXPECT_EQ(next, std::string(pageTokenPrefix) + R"({"version":2,"daemonCursor":"c-2"})");

    // The page token is handed back just as the host would do it. The worker must then be asked
    // with the bare cursor "c-2", not with the token wrapped around it.
    const auto last = list(*enumerator, next);
    EXPECT_EQ(last->identifiers(), std::vector<std::string>{itemID('b')});
    EXPECT_EQ(last->finishedPages, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(world.client->requests(),
              (std::vector<std::string>{"enumerate " + itemID('f') + " -", "enumerate " + itemID('f') + " c-2"}));
}

struct AnchorUpdateCase {
    const char* name;
    ContentPage page;
    std::string expected;
};

// The rule has three steps: a non-empty sync anchor wins, then the version of the first item, then
// no change. The first item is looked at before the container is filtered out, hence "v-folder".
// Later items are not tried: with versions "" and "vb" the anchor stays "before".
TEST_F(EnumeratorFixture, AListedPageLeavesItsSyncAnchorOrElseItsFirstVersionAsTheCachedAnchor) {
    const std::vector<AnchorUpdateCase> cases = {
        {"the sync anchor", {{contentItem("a", "va")}, std::nullopt, std::nullopt, "sa-1"}, "sa-1"},
        {"the first version, even of the container itself",
         {{contentItem("folder", "v-folder", 0, true), contentItem("a", "va")}, std::nullopt, std::nullopt,
          std::nullopt},
         "v-folder"},
        {"the first version when the sync anchor is empty",
         {{contentItem("a", "va")}, std::nullopt, std::nullopt, ""},
         "va"},
        {"nothing when the first version is empty",
         {{contentItem("a", ""), contentItem("b", "vb")}, std::nullopt, std::nullopt, std::nullopt},
         "before"},
        {"nothing for an empty page", {}, "before"},
    };
    for (const AnchorUpdateCase& c : cases) {
        // A new enumerator brings the anchor back to "before", so a row that should change nothing
        // cannot pass on an earlier row's value.
        auto enumerator = world.enumerator("folder", "before");
        world.client->answerPage(c.page);
        const auto observer = list(*enumerator, kInitial);
        EXPECT_EQ(observer->finishingCalls(), 1u) << c.name;
        EXPECT_EQ(enumerator->anchor().value(), c.expected) << c.name;
    }
}

struct WorkerFailureCase {
    const char* name;
    std::string text;
    ExtensionError expected;
};

// After a failure the observer hears one error and neither an item batch nor a finished page, and
// the cached anchor is kept.
TEST_F(EnumeratorFixture, AFailedWorkerListingEndsWithTheMappedErrorAlone) {
    const std::vector<WorkerFailureCase> cases = {
        {"an unknown item", "unknown_item: x", ExtensionError::fileProvider(Code::noSuchItem)},
        {"a changed generation", "content_generation_changed: g", ExtensionError::fileProvider(Code::syncAnchorExpired)},
    };
    for (const WorkerFailureCase& c : cases) {
        auto enumerator = world.enumerator("folder", "before");
        world.client->answerPage([text = c.text]() -> ContentPage { throw DaemonProtocolError::daemonError(text); });
        const auto observer = list(*enumerator, kInitial);
        EXPECT_EQ(observer->errors, std::vector<ExtensionError>{c.expected}) << c.name;
        EXPECT_TRUE(observer->itemBatches.empty()) << c.name;
        EXPECT_TRUE(observer->finishedPages.empty()) << c.name;
        EXPECT_EQ(enumerator->anchor().value(), "before") << c.name;
    }
}

TEST_F(EnumeratorFixture, OnlyTheWorkingSetsInitialPagePicksUpTheActiveReprojection) {
    // Makes a reprojection active before either enumerator is used, so the two listings differ
    // only in their container.
    forceAuthoritativeReprojection(world.containers.site(), world.environment().logger);
    const std::string token = world.containers.activeToken().value_or("none");

    // A folder lists as always, even a page no scan would accept.
    auto folder = world.enumerator("folder");
    // An empty revision, a missing generation and a missing sync anchor would each refuse a scan
    // page, so this listing succeeds only if the folder ignores the reprojection.
    world.client->answerPage(ContentPage{{contentItem(itemID('a'), "")}, std::string("c-2"), std::nullopt, std::nullopt});
    const auto folderPage = list(*folder, kInitial);
    EXPECT_EQ(folderPage->identifiers(), std::vector<std::string>{itemID('a')});
    EXPECT_EQ(folderPage->finishedPages.front().value_or(""),
              std::string(pageTokenPrefix) + R"({"version":2,"daemonCursor":"c-2"})");

    // The working set's page is a scan page: checked and staged, and its next
    // page carries the scan's identity.
    auto workingSet = world.enumerator(kWorkingSet);
    // A scan page needs a generation, a sync anchor and a non-empty revision for its item; all
    // three are given so that the page is accepted.
    world.client->answerPage(
        ContentPage{{contentItem(itemID('a'), "r1")}, std::string("c-2"), std::string("gen-1"), std::string("sa-1")});
    const auto scanPage = list(*workingSet, kInitial);
    EXPECT_EQ(scanPage->identifiers(), std::vector<std::string>{itemID('a')});
    // Read back from the alias store, which shows that the page was staged on disk and tied to the
    // active token.
    const auto import = AliasStore::loadStore(world.containers.group).authoritativeImport;
    ASSERT_TRUE(import);
    EXPECT_EQ(import->token, token);
    platform::crypto::SeededRandomSource random(1);
    // No token is passed in, so the one in the result can only come from the page text. Equality
    // with the stored scan identifier shows that the next page continues the same scan instead of
    // starting another.
    const EnumerationPageState next = decodePageState(scanPage->finishedPages.front().value_or(""), std::nullopt, random);
    EXPECT_EQ(next, (EnumerationPageState{"c-2", token, import->scanID}));
}

// A scan identifier that cannot be drawn fails the working set's initial
// page once, before the worker is asked.
TEST_F(EnumeratorFixture, AScanIdentifierThatCannotBeDrawnFailsTheListingOnce) {
    // Refuses at the first use, so the listing fails exactly where it draws the scan identifier.
    struct NoRandomness final : platform::crypto::RandomSource {
        void fill(std::span<std::uint8_t>) override {
            throw platform::crypto::CryptoError(platform::crypto::CryptoError::Case::randomUnavailable, "refused");
        }
    };
    // Without an active reprojection the initial page would be an ordinary listing, as for a
    // folder, and would not need a scan identifier.
    forceAuthoritativeReprojection(world.containers.site(), world.environment().logger);
    auto environment = world.environment();
    environment.random = std::make_shared<NoRandomness>();
    // Built directly because the random source in the environment had to be replaced; the world's
    // helper supplies its own environment.
    OrvelEnumerator workingSet(kWorkingSet, world.client, "", std::string(EnumeratorWorld::runtime),
                               world.containers.control, environment);
    const auto observer = list(workingSet, kInitial);
    EXPECT_EQ(observer->finishingCalls(), 1u);
    ASSERT_EQ(observer->errors.size(), 1u);
    // This is the code of cannotSynchronize, the same one that refused scan pages report.
    EXPECT_EQ(observer->errors.front().code(), -2005);
    EXPECT_TRUE(observer->itemBatches.empty());
    EXPECT_TRUE(world.client->requests().empty());
}

TEST_F(EnumeratorFixture, AnAuthoritativeScanStagesEveryPageAndCompletesAfterTheLast) {
    forceAuthoritativeReprojection(world.containers.site(), world.environment().logger);
    auto enumerator = world.enumerator(kWorkingSet);
    // The working set's own entry has an empty revision, which would refuse the page for an
    // ordinary item. It passes because the container is left out before the revisions are checked.
    world.client->answerPage(ContentPage{{contentItem(std::string(ContentItem::workingSetContainerIdentifier), ""),
                                          contentItem(itemID('a'), "r1")},
                                         std::string("c-2"), std::string("gen-1"), std::string("sa-1")});
    // The last page has no cursor, which ends the scan. It repeats the generation and the sync
    // anchor of the first page, as pages of one unchanged scan do.
    world.client->answerPage(
        ContentPage{{contentItem(itemID('b'), "r2")}, std::nullopt, std::string("gen-1"), std::string("sa-1")});

    auto first = std::make_shared<RecordingEnumerationObserver>();
    std::string anchorWhenReported;
    // Samples the cached anchor while the items are being reported. It must already be "sa-1"
    // then, so that a host asking for the anchor from within the call gets the one that belongs to
    // this page. The hook has to be set before the request, so the list helper is not used.
    first->onItems = [&] { anchorWhenReported = enumerator->anchor().value(); };
    enumerator->enumerateItems(first, kInitial);
    world.executor->runAll();
    EXPECT_EQ(anchorWhenReported, "sa-1");
    EXPECT_EQ(first->identifiers(), std::vector<std::string>{itemID('a')});
    // After the first of two pages nothing may be logged as completed; the reprojection stays open
    // until the last page has been delivered.
    EXPECT_TRUE(world.sink->records().empty());

    const auto last = list(*enumerator, first->finishedPages.front().value_or(""));
    EXPECT_EQ(last->finishedPages, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(world.sink->messages(),
              std::vector<std::string>{"authoritative working-set re-sync completed; mutation admission reopened"});
    EXPECT_EQ(world.containers.activeToken(), std::nullopt);
    // Completion turns the staged pages into stable receipts. Both pages must be there, a at r1
    // and b at r2, which shows that the second page added to the first and did not replace it.
    const auto stable = AliasStore::loadStore(world.containers.group).stableReceipts;
    ASSERT_TRUE(stable);
    EXPECT_EQ(*stable, (sync_model::FileProviderIdentifierMap<std::string>{{itemID('a'), "r1"}, {itemID('b'), "r2"}}));
}

struct RefusedPageCase {
    const char* name;
    ContentPage page;
    ExtensionError expected;
};

// Each row breaks one rule and keeps the others, so the text in the error identifies the check
// that refused it. The last row lists the same item at r1 and r2, which one immutable scan cannot
// contain.
TEST_F(EnumeratorFixture, ARefusedAuthoritativePageReportsNoneOfItsItems) {
    // The host is told "cannot synchronize", described by the refusal text.
    const auto refused = [](const char* text) { return ExtensionError::fileProvider(-2005, std::string(text)); };
    const std::vector<RefusedPageCase> cases = {
        {"no generation",
         {{contentItem(itemID('a'), "r1")}, std::nullopt, std::nullopt, std::string("sa-1")},
         refused("authoritative reprojection page has no immutable scan generation")},
        {"no sync anchor",
         {{contentItem(itemID('a'), "r1")}, std::nullopt, std::string("gen-1"), std::nullopt},
         refused("authoritative reprojection page has no changes-since anchor")},
        {"an empty revision",
         {{contentItem(itemID('a'), "")}, std::nullopt, std::string("gen-1"), std::string("sa-1")},
         refused("authoritative reprojection page has an invalid identity or empty item revision")},
        {"one item at two revisions",
         {{contentItem(itemID('a'), "r1"), contentItem(itemID('a'), "r2")}, std::nullopt, std::string("gen-1"),
          std::string("sa-1")},
         refused("authoritative reprojection page duplicated an item across epochs")},
    };
    // Forced once for the whole table. A refused page does not end the reprojection, so the next
    // row's initial page is again a scan page.
    forceAuthoritativeReprojection(world.containers.site(), world.environment().logger);
    for (const RefusedPageCase& c : cases) {
        auto enumerator = world.enumerator(kWorkingSet, "before");
        world.client->answerPage(c.page);
        const auto observer = list(*enumerator, kInitial);
        EXPECT_EQ(observer->errors, std::vector<ExtensionError>{c.expected}) << c.name;
        EXPECT_EQ(c.expected.code(), Code::cannotSynchronize) << c.name;
        EXPECT_TRUE(observer->itemBatches.empty()) << c.name;
        // The rows that carry "sa-1" must not leave it behind: the anchor is cached only after the
        // page has been accepted.
        EXPECT_EQ(enumerator->anchor().value(), "before") << c.name;
    }
}

TEST_F(EnumeratorFixture, APageOfAScanWhoseReprojectionEndedMeanwhileIsUnreachable) {
    auto enumerator = world.enumerator(kWorkingSet);
    // No reprojection is active in this world, so the token in this page matches nothing, just as
    // if its reprojection had ended between two pages.
    const std::string stale =
        encodePageToken("c-2", std::string("3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b"),
                        std::string("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"));
    // The page is complete in itself, with generation, anchor and revision, so the only reason
    // left to refuse it is the stale token.
    world.client->answerPage(
        ContentPage{{contentItem(itemID('a'), "r1")}, std::nullopt, std::string("gen-1"), std::string("sa-1")});
    const auto observer = list(*enumerator, stale);
    EXPECT_EQ(observer->errors, std::vector<ExtensionError>{ExtensionError::fileProvider(Code::serverUnreachable)});
    EXPECT_TRUE(observer->itemBatches.empty());
    EXPECT_TRUE(world.sink->records().empty());
}

// A cached anchor is answered within the call. Without one a task asks the worker for its epoch,
// and the result is cached, even when it is only the bootstrap anchor after an empty epoch or a
// failure. A failing worker is therefore asked once and not again on the next request.
TEST_F(EnumeratorFixture, TheCurrentAnchorComesFromTheCacheOrOnceFromTheWorker) {
    auto cached = world.enumerator(kWorkingSet, "cached-1");
    EXPECT_EQ(anchorOf(*cached), "cached-1");
    EXPECT_EQ(world.executor->pendingCount(), 0u);

    struct Case {
        const char* name;
        std::function<ContentChanges()> answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the new epoch", [] { return ContentChanges{{contentItem("a", "v")}, {"b"}, "e-5", false}; }, "e-5"},
        {"an empty epoch", [] { return ContentChanges{}; }, "orvel-bootstrap-anchor-v1"},
        {"a failure", []() -> ContentChanges { throw DaemonProtocolError::daemonError("boom"); },
         "orvel-bootstrap-anchor-v1"},
    };
    for (const Case& c : cases) {
        // A new enumerator starts without an anchor, so each row has to ask the worker again.
        auto enumerator = world.enumerator(kWorkingSet);
        world.client->answerChanges(c.answer);
        std::vector<std::string> answers;
        enumerator->currentSyncAnchor([&](std::string anchor) { answers.push_back(std::move(anchor)); });
        // Still empty before runAll, which proves that the answer comes from the task and not from
        // the call.
        EXPECT_TRUE(answers.empty()) << c.name;
        world.executor->runAll();
        EXPECT_EQ(answers, std::vector<std::string>{c.expected}) << c.name;
        // Cached: the next request asks the worker nothing.
        const std::size_t before = world.client->requests().size();
        EXPECT_EQ(anchorOf(*enumerator), c.expected) << c.name;
        EXPECT_EQ(world.client->requests().size(), before) << c.name;
        EXPECT_EQ(world.executor->pendingCount(), 0u) << c.name;
    }
    // The text ends after the space because the anchor sent is empty: there is no earlier state to
    // name. Three entries for three rows confirm that the repeated requests stayed in the cache.
    EXPECT_EQ(world.client->requests(),
              (std::vector<std::string>{"changesSince ", "changesSince ", "changesSince "}));
}

// An observer whose finishing calls are counted; the successful one throws.
struct ThrowingEnumerationObserver final : platform::file_provider::EnumerationObserver {
    int batches = 0;
    int finishes = 0;
    void didEnumerateItems(std::vector<platform::file_provider::ItemPointer>) override { ++batches; }
    void finishEnumeratingUpToPage(std::optional<platform::file_provider::FileProviderPage>) override {
        // Counted before the throw, so the failed call is included. If the task answered the
        // exception with an error call, the count would rise to 2 and the tests would notice.
        ++finishes;
        throw std::runtime_error("host gone");
    }
    void finishEnumeratingWithError(ExtensionError) override { ++finishes; }
};

// Throws an int so that the handling of exceptions outside std::exception is reached as well; such
// a failure has no text and is logged as "unknown error".
struct ThrowingChangeObserver final : platform::file_provider::ChangeObserver {
    int finishes = 0;
    void didUpdateItems(std::vector<platform::file_provider::ItemPointer>) override {}
    void didDeleteItemsWithIdentifiers(std::vector<std::string>) override {}
    void finishEnumeratingChangesUpToSyncAnchor(platform::file_provider::SyncAnchor, bool) override {
        ++finishes;
        throw 7;  // no std::exception
    }
    void finishEnumeratingWithError(ExtensionError) override { ++finishes; }
};

// The last page of a scan was delivered even when the observer throws on
// hearing of it, so the scan is completed all the same.
TEST_F(EnumeratorFixture, AScanCompletesWhenTheObserverThrowsOnItsLastPage) {
    forceAuthoritativeReprojection(world.containers.site(), world.environment().logger);
    auto enumerator = world.enumerator(kWorkingSet);
    // A single page without a cursor is both the first and the last of its scan, so completion
    // depends on this one delivery.
    world.client->answerPage(
        ContentPage{{contentItem(itemID('a'), "r1")}, std::nullopt, std::string("gen-1"), std::string("sa-1")});
    auto observer = std::make_shared<ThrowingEnumerationObserver>();
    enumerator->enumerateItems(observer, kInitial);
    world.executor->runAll();
    EXPECT_EQ(observer->batches, 1);
    EXPECT_EQ(observer->finishes, 1);
    // The order matters: the scan is completed first and the observer's exception logged
    // afterwards. The reverse order would mean that the exception had been dealt with before
    // completion.
    EXPECT_EQ(world.sink->messages(),
              (std::vector<std::string>{"authoritative working-set re-sync completed; mutation admission reopened",
                                        "enumerator task failed: host gone"}));
    EXPECT_EQ(world.containers.activeToken(), std::nullopt);
}

// On a real pool of one thread: observers and a completion of the host that
// throw are answered once and logged, the thread runs the requests after them,
// and an enumerator dropped while its requests are in flight leaves each of
// them answered once with its lease released.
TEST(OrvelEnumeratorPoolTest, ThrowingAnswersAndADroppedEnumeratorLeaveEveryRequestAnsweredOnce) {
    EnumeratorWorld world;
    // One thread makes the requests run in the order they are posted, which fixes both the use of
    // the scripted answers and the order of the log lines. It also means that an exception ending
    // the thread would leave the later requests unanswered.
    auto pool = std::make_shared<sync_model::ThreadPoolExecutor>(1);
    auto environment = world.environment();
    environment.executor = pool;
    auto enumerator = std::make_unique<OrvelEnumerator>(kRoot, world.client, "", std::string(EnumeratorWorld::runtime),
                                                        world.containers.control, std::move(environment));

    // The first promise tells the test that the worker call has begun; the second holds that call
    // until the enumerator is gone.
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    world.client->answerPage([&]() {
        // A promise can be set only once, so this answer must serve a single request.
        entered.set_value();
        opened.wait();
        return ContentPage{{contentItem(itemID('a'), "va")}, std::nullopt, std::nullopt, std::nullopt};
    });
    // Used by the change request, since the root is judged by a page. Its version "vb" equals the
    // anchor passed below, so the request succeeds and reaches the finishing call that throws.
    world.client->answerPage(ContentPage{{contentItem(itemID('b'), "vb")}, std::nullopt, std::nullopt, std::nullopt});
    world.client->answerPage(ContentPage{{contentItem(itemID('c'), "vc")}, std::nullopt, std::nullopt, std::nullopt});
    world.client->answerChanges(ContentChanges{{}, {}, "e-1", false});

    auto throwingList = std::make_shared<ThrowingEnumerationObserver>();
    auto throwingChanges = std::make_shared<ThrowingChangeObserver>();
    auto lastList = std::make_shared<RecordingEnumerationObserver>();
    // Atomic because the pool thread increments it while the test thread owns it.
    std::atomic<int> anchorAnswers = 0;
    enumerator->enumerateItems(throwingList, kInitial);
    enumerator->enumerateChanges(throwingChanges, "vb");
    // The gate is still shut, so the first listing has not cached an anchor yet and this request
    // has to be posted as a task.
    enumerator->currentSyncAnchor([&](std::string) {
        ++anchorAnswers;
        throw std::logic_error("anchor refused");
    });
    enumerator->enumerateItems(lastList, kInitial);

    // The first request is in the worker's hands when its enumerator goes.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // One request is inside the worker call and three are queued behind it. None of them may
    // depend on the enumerator object from here on.
    enumerator.reset();
    gate.set_value();
    // The join happens here only if this is the last reference to the pool. The counts below are
    // read after it, when no task can still be changing them.
    pool.reset();  // runs everything posted, then joins

    EXPECT_EQ(throwingList->batches, 1);
    EXPECT_EQ(throwingList->finishes, 1);
    EXPECT_EQ(throwingChanges->finishes, 1);
    EXPECT_EQ(anchorAnswers.load(), 1);
    // This listing ran after three throwing answers, so getting its item proves that the pool
    // thread survived them.
    EXPECT_EQ(lastList->identifiers(), std::vector<std::string>{itemID('c')});
    EXPECT_EQ(lastList->finishedPages, std::vector<std::optional<std::string>>{std::nullopt});
    // The lock can be free only if each of the four requests gave up its lease, including the
    // three whose answers threw.
    EXPECT_TRUE(lifecycleLockIsFree(world));
    std::vector<std::string> failures;
    // Filtered by prefix so that other messages, such as those of the change request, do not
    // disturb the comparison.
    for (const std::string& message : world.sink->messages()) {
        if (message.starts_with("enumerator task failed: ")) failures.push_back(message);
    }
    // Three entries in posting order: the listing's runtime_error, the change observer's int and
    // the anchor completion's logic_error. The last listing succeeded and adds none.
    EXPECT_EQ(failures, (std::vector<std::string>{"enumerator task failed: host gone",
                                                  "enumerator task failed: unknown error",
                                                  "enumerator task failed: anchor refused"}));
}

}  // namespace
}  // namespace orvel::file_provider::orvel_enumerator_tests
