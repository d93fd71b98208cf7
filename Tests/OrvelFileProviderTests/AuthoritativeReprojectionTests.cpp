/*
 * Exercises the steps that rebuild a provider's receipts from a full scan: forcing a reprojection,
 * checking one page of items, staging it and completing the scan. A page is turned into receipts,
 * the receipts gather in a staged import inside the callback alias store, and completion promotes
 * them to the stable receipts. Two folders carry the shared state: marker files in the control
 * folder and the store in the group folder. The order matters, because staging needs an active
 * token, a later page needs the import its first page started, and completion needs both.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelFileProvider/AuthoritativeReprojection.hpp"
#include "OrvelFileProviderTests/ReprojectionTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequestError.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider::authoritative_reprojection_tests {
namespace {

namespace fs = std::filesystem;
using platform::log::CapturingSink;
using platform::log::Level;
using platform::log::Logger;
using sync_model::ContentItem;
using sync_model::ContentPage;
using sync_model::DaemonProtocolError;
using testing::itemID;
using testing::ReprojectionContainers;
using testing::thrownBy;
using AliasStore = sync_model::FileProviderCallbackAliasStore;
using LeaseError = sync_model::FileProviderMutationLease::LeaseError;
using Refresh = sync_model::ProjectionRefreshRequest;
using ReceiptMap = sync_model::FileProviderMutationLease::ReceiptMap;

constexpr const char* kContainer = "NSFileProviderWorkingSetContainerItemIdentifier";
constexpr const char* kScan = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kCallback = "__fp/fs/fileID(5)";

// Sets the two fields that the page checks turn on and leaves the rest of the item at its
// defaults.
ContentItem entry(std::string identifier, std::string version) {
    ContentItem item;
    item.identifier = std::move(identifier);
    item.version = std::move(version);
    return item;
}

// The defaults pass the generation and sync anchor checks, so a case overrides just what it wants
// to break. Passing nullopt makes a value absent and passing "" makes it empty; the cases below
// expect the same refusal for both.
ContentPage pageOf(std::vector<ContentItem> items, std::optional<std::string> generation = "gen-1",
                   std::optional<std::string> syncAnchor = "anchor-1") {
    return ContentPage{std::move(items), std::nullopt, std::move(generation), std::move(syncAnchor)};
}

// The outcome of the checks: the receipts, or the refusal as text.
std::string outcomeOf(const EnumerationPageState& state, const ContentPage& page) {
    // Both outcomes become one string, so a table row can expect receipts or a refusal in the same
    // column. An exception of another type is not caught here and fails the test.
    try {
        const ReceiptMap receipts = authoritativePageReceipts(state, page, kContainer);
        std::string out = "receipts:";
        // The text follows the order of the map, so a row such as "a=r1 b=r2" depends on a being
        // visited before b.
        for (const auto& [identifier, revision] : receipts) {
            // An identifier that starts with "item:" is cut to the single character after those
            // five, so itemID('a') at r1 prints as "a=r1". Others, such as "mount:work/notes", are
            // printed whole.
            const bool isItem = identifier.rfind("item:", 0) == 0;
            out += " " + (isItem ? identifier.substr(5, 1) : identifier) + "=" + revision;
        }
        return out;
    } catch (const LeaseError& error) {
        return std::string("lease: ") + error.what();
    } catch (const DaemonProtocolError& error) {
        return std::string(DaemonProtocolError::caseName(error.errorCase())) + ": " + error.text();
    }
}

// One row: the scan state and page to check, and the exact text outcomeOf must give for them.
struct CheckCase {
    const char* name;
    EnumerationPageState state;
    ContentPage page;
    std::string expected;
};

// Several rows hold more than one fault on purpose, and the refusal that comes back shows which
// check ran first. The first row lacks the scan identifier, generation and anchor and also has a
// bad item, yet it reports reprojectionPending. The order is scan identifier, generation, sync
// anchor, then the items one by one.
TEST(AuthoritativePageChecksTest, ChecksRunInOrderAndTheFirstFailureRefusesThePage) {
    const EnumerationPageState scan{std::nullopt, "token", kScan};
    const EnumerationPageState noScan{std::nullopt, "token", std::nullopt};
    // An empty scan identifier must be refused just like an absent one, so it gets its own state.
    const EnumerationPageState emptyScan{std::nullopt, "token", ""};
    const std::string noGeneration = "malformedReply: " + std::string(AuthoritativePageRefusal::noGeneration);
    const std::string noAnchor = "malformedReply: " + std::string(AuthoritativePageRefusal::noSyncAnchor);
    const std::string invalid = "malformedReply: " + std::string(AuthoritativePageRefusal::invalidItem);
    const std::string duplicated = "malformedReply: " + std::string(AuthoritativePageRefusal::duplicatedItem);
    // The revision is not empty, so a refusal of this item can only come from its identifier.
    const ContentItem bad = entry("not-an-identifier", "r");
    // Among the item rows, the container is skipped before its revision is looked at, which is why
    // its empty revision does no harm. In the row with a at r1, a at r2 and b without a revision,
    // the second item already conflicts, so the duplicate is reported and not the invalid third
    // item.
    const std::vector<CheckCase> cases = {
        {"the scan identifier before the generation", noScan, pageOf({bad}, std::nullopt, std::nullopt),
         "lease: reprojectionPending"},
        {"an empty scan identifier", emptyScan, pageOf({}), "lease: reprojectionPending"},
        {"the generation before the sync anchor", scan, pageOf({bad}, std::nullopt, std::nullopt), noGeneration},
        {"an empty generation", scan, pageOf({}, "", "anchor-1"), noGeneration},
        {"the sync anchor before any item", scan, pageOf({bad}, "gen-1", std::nullopt), noAnchor},
        {"an empty sync anchor", scan, pageOf({}, "gen-1", ""), noAnchor},
        {"an identifier that is not stable", scan, pageOf({entry(itemID('a'), "r1"), bad}), invalid},
        {"an empty revision", scan, pageOf({entry(itemID('a'), "")}), invalid},
        {"a mount identifier is stable", scan, pageOf({entry("mount:work/notes", "r1")}), "receipts: mount:work/notes=r1"},
        {"the container itself with an empty revision is skipped", scan,
         pageOf({entry(kContainer, ""), entry(itemID('a'), "r1")}), "receipts: a=r1"},
        {"one identifier twice at one revision is one receipt", scan,
         pageOf({entry(itemID('a'), "r1"), entry(itemID('b'), "r2"), entry(itemID('a'), "r1")}),
         "receipts: a=r1 b=r2"},
        {"one identifier at two revisions", scan, pageOf({entry(itemID('a'), "r1"), entry(itemID('a'), "r2")}),
         duplicated},
        {"items are checked in order", scan,
         pageOf({entry(itemID('a'), "r1"), entry(itemID('a'), "r2"), entry(itemID('b'), "")}), duplicated},
        {"an empty page has no receipts", scan, pageOf({}), "receipts:"},
    };
    for (const CheckCase& c : cases) {
        EXPECT_EQ(outcomeOf(c.state, c.page), c.expected) << c.name;
    }
}

// Members are initialised in the order they are declared: the site is taken from the containers
// and the logger writes to the sink, so each source has to stay above its user.
struct ReprojectionFixture : ::testing::Test {
    ReprojectionContainers containers;
    ReprojectionSite site = containers.site();
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    Logger logger{sink, "com.vorne.orvel.fp", "enumerator"};

    // Creates a committed binding, which alias() can see until a reset empties the store.
    void bindAlias(char digit) { AliasStore::bind(kCallback, itemID(digit), std::string("r0"), containers.group); }
    std::optional<std::string> alias() { return AliasStore::resolve(kCallback, containers.group); }
    // Forces a reprojection first, so a test that calls this starts with the gate closed. If no
    // token became active, the text "none" is returned and the later comparisons fail, instead of
    // an empty optional being read.
    std::string activeToken() {
        forceAuthoritativeReprojection(site, logger);
        return containers.activeToken().value_or("none");
    }
    // The cursor decides the role of the page: without one it is the first page of a scan, with
    // one it is a later page. Tests pass another scanID to step outside the scan that was staged.
    EnumerationPageState scanState(const std::string& token, std::optional<std::string> cursor = std::nullopt,
                                   std::string scanID = kScan) {
        return {std::move(cursor), token, std::move(scanID)};
    }
};

TEST_F(ReprojectionFixture, ForcingActivatesAReprojectionAndResetsTheAliasesOnlyWhenItWasNotActive) {
    bindAlias('a');
    forceAuthoritativeReprojection(site, logger);
    const auto token = containers.activeToken();
    ASSERT_TRUE(token);
    // Once the call returns the token has moved on: the preparing marker is gone and the in-flight
    // marker is there.
    EXPECT_FALSE(containers.hasMarker(Refresh::preparingName));
    EXPECT_TRUE(containers.hasMarker(Refresh::inFlightName));
    EXPECT_EQ(alias(), std::nullopt);

    // Already active: nothing is prepared anew and the aliases stay.
    bindAlias('b');
    // The alias bound just above serves as a probe: a second reset would remove it, and a new
    // preparation would change the token.
    forceAuthoritativeReprojection(site, logger);
    EXPECT_EQ(containers.activeToken(), token);
    EXPECT_EQ(alias(), itemID('b'));
}

TEST_F(ReprojectionFixture, AFailedStepStopsTheStepsAfterIt) {
    bindAlias('a');
    // A preparing marker that holds no token: the prepare fails, and neither
    // the aliases are reset nor anything activated.
    sync_model::DurableAtomicFile::write("garbage", containers.control / std::string(Refresh::preparingName), 0600);
    // The alias surviving this error shows that the prepare step runs before the reset. In the
    // other order, a failed prepare would already have emptied the store.
    const auto error = thrownBy<sync_model::ProjectionRefreshRequestError>([&] { forceAuthoritativeReprojection(site, logger); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), sync_model::ProjectionRefreshRequestError::Case::invalidReprojectionToken);
    EXPECT_EQ(alias(), itemID('a'));
    EXPECT_FALSE(containers.hasMarker(Refresh::activeName));

    // Only the first folder is absent while the group folder is present, and that alone must end
    // in a lease error.
    const ReprojectionSite noContainer{std::nullopt, containers.group, site.environment};
    const auto leaseError = thrownBy<LeaseError>([&] { forceAuthoritativeReprojection(noContainer, logger); });
    ASSERT_TRUE(leaseError);
    EXPECT_EQ(leaseError->errorCase(), LeaseError::Case::appGroupUnavailable);
}

// The reprojection empties the store; one that could not be read is kept
// beside it, whole, and the log says what it was and where it is kept. A
// readable store is emptied without a word, as the reprojection means it.
TEST(AuthoritativeReprojectionReset, AnUnreadableStoreIsKeptAndSaidSo) {
    using StoreFile = sync_model::FileProviderCallbackAliasStoreFile;
    // Each row builds a store in its own way and names the words the log should use for it.
    struct ResetCase {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> found;  // what the log says it was; nothing: no line
    };
    const std::vector<ResetCase> cases = {
        {"corrupt", [](const fs::path& store) { sync_model::DurableAtomicFile::write("{not json", store, 0600); },
         "malformed"},
        {"too large to read",
         [](const fs::path& store) {
             sync_model::DurableAtomicFile::write("{not json", store, 0600);
             // The content is as malformed as in the row before, but one byte over the limit the
             // size decides, so the log must say "too large to read" and not "malformed".
             fs::resize_file(store, StoreFile::maxFileBytes + 1);
         },
         "too large to read"},
        {"readable", [](const fs::path& store) { AliasStore::bind(kCallback, itemID('a'), std::string("r0"), store.parent_path()); },
         std::nullopt},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New folders for each row, so a copy kept by an earlier row cannot satisfy the check for
        // the kept file.
        ReprojectionContainers containers;
        const auto sink = std::make_shared<CapturingSink>();
        const fs::path store = containers.group / std::string(StoreFile::fileName);
        const fs::path kept = containers.group / (std::string(StoreFile::fileName) + ".previous");
        c.make(store);
        // The size is read before the call because the store is replaced by it; afterwards it is
        // compared with the kept copy.
        const auto held = fs::file_size(store);

        forceAuthoritativeReprojection(containers.site(), Logger{sink, "com.vorne.orvel.fp", "enumerator"});
        EXPECT_TRUE(containers.activeToken());
        EXPECT_TRUE(AliasStore::isHealthy(containers.group));
        EXPECT_EQ(AliasStore::resolve(kCallback, containers.group), std::nullopt);
        // The copy is expected for the readable store too. What differs between the rows is the
        // log line, not whether the old content is kept.
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_EQ(fs::file_size(kept), held);
        if (!c.found) {
            EXPECT_TRUE(sink->records().empty());
            continue;
        }
        ASSERT_EQ(sink->records().size(), 1u);
        EXPECT_EQ(sink->records()[0].level, Level::error);
        EXPECT_EQ(sink->records()[0].message, "callback alias store emptied for the authoritative reprojection (it was " +
                                                  *c.found + "); what it held is kept at " + kept.string());
    }
}

TEST_F(ReprojectionFixture, TheFirstPageStartsANewStagedImportAndLaterPagesJoinIt) {
    const std::string token = activeToken();
    AnchorBox anchor("before");

    // No cursor here, so this page starts the import, and its sync anchor replaces "before" in the
    // box.
    stageAuthoritativePage(scanState(token), pageOf({entry(itemID('a'), "r1")}), kContainer, anchor, site);
    EXPECT_EQ(anchor.value(), "anchor-1");
    // The cursor marks a later page of the same scan; its receipt is added beside the first one
    // instead of replacing it.
    stageAuthoritativePage(scanState(token, "c-2"), pageOf({entry(itemID('b'), "r2")}), kContainer, anchor, site);
    auto import = AliasStore::loadStore(containers.group).authoritativeImport;
    ASSERT_TRUE(import);
    EXPECT_EQ(import->scanID, kScan);
    EXPECT_EQ(import->receipts, (ReceiptMap{{itemID('a'), "r1"}, {itemID('b'), "r2"}}));

    // A later page of a scan with no staged import is refused, not started anew.
    anchor.set("before");
    // Differs from kScan, so the import staged so far does not belong to it.
    const std::string otherScan = "11111111-2222-4333-8444-555555555555";
    const auto refused = thrownBy<LeaseError>([&] {
        stageAuthoritativePage(scanState(token, "c-2", otherScan), pageOf({entry(itemID('c'), "r3")}), kContainer,
                               anchor, site);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), LeaseError::Case::reprojectionPending);
    // A refused page must not move the anchor, or the anchor would stand for a page that was not
    // staged.
    EXPECT_EQ(anchor.value(), "before");

    // The first page of another scan replaces the import.
    stageAuthoritativePage(scanState(token, std::nullopt, otherScan), pageOf({entry(itemID('c'), "r3")}), kContainer,
                           anchor, site);
    import = AliasStore::loadStore(containers.group).authoritativeImport;
    ASSERT_TRUE(import);
    EXPECT_EQ(import->scanID, otherScan);
    // The receipts of a and b are gone: an import holds the pages of one scan and is not merged
    // across scans.
    EXPECT_EQ(import->receipts, (ReceiptMap{{itemID('c'), "r3"}}));
}

// No reprojection is forced in this test, so the token in the state matches nothing active. The
// refusal has to come before either the store or the anchor is written.
TEST_F(ReprojectionFixture, APageOfAReprojectionNoLongerActiveIsRefusedAndLeavesTheAnchor) {
    AnchorBox anchor("before");
    const auto refused = thrownBy<LeaseError>([&] {
        stageAuthoritativePage(scanState("3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b"), pageOf({entry(itemID('a'), "r1")}),
                               kContainer, anchor, site);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), LeaseError::Case::reprojectionPending);
    EXPECT_EQ(anchor.value(), "before");
    EXPECT_EQ(AliasStore::loadStore(containers.group).authoritativeImport, std::nullopt);
}

TEST_F(ReprojectionFixture, CompletionPromotesTheReceiptsAndReopensMutations) {
    const std::string token = activeToken();
    AnchorBox anchor;
    const ContentPage page = pageOf({entry(itemID('a'), "r1")});
    // Staging comes first because completion promotes what the import holds for this scan.
    stageAuthoritativePage(scanState(token), page, kContainer, anchor, site);

    completeAuthoritativeScan(scanState(token), page, site, logger);
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].level, Level::notice);
    EXPECT_EQ(sink->records()[0].message, "authoritative working-set re-sync completed; mutation admission reopened");
    // With both markers gone the gate is open again; the receipts now sit under stableReceipts.
    EXPECT_FALSE(containers.hasMarker(Refresh::activeName));
    EXPECT_FALSE(containers.hasMarker(Refresh::inFlightName));
    EXPECT_EQ(AliasStore::loadStore(containers.group).stableReceipts,
              (std::optional<sync_model::FileProviderIdentifierMap<std::string>>(ReceiptMap{{itemID('a'), "r1"}})));
    // Mutations are admitted again.
    EXPECT_NO_THROW(sync_model::FileProviderMutationLease::acquireShared(containers.control));
}

TEST_F(ReprojectionFixture, ARefusedPromotionIsLoggedWithTheLeaseErrorAndKeepsTheGate) {
    const std::string token = activeToken();
    AnchorBox anchor;
    const ContentPage page = pageOf({entry(itemID('a'), "r1")});
    stageAuthoritativePage(scanState(token), page, kContainer, anchor, site);

    // The token is the active one but the scan identifier is not the staged one, so the promotion
    // is refused. The call does not throw; the log line is how the refusal shows.
    completeAuthoritativeScan(scanState(token, "c-9", "11111111-2222-4333-8444-555555555555"), page, site, logger);
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].level, Level::error);
    EXPECT_EQ(sink->records()[0].message, "authoritative working-set re-sync completion failed: reprojectionPending");
    // The same token is still active, so the gate stays closed and a scan can still be completed
    // under it.
    EXPECT_EQ(containers.activeToken(), token);
}

TEST_F(ReprojectionFixture, ACompletionThatDoesNotTakeIsLoggedAndKeepsTheGate) {
    const std::string token = activeToken();
    AnchorBox anchor;
    const ContentPage page = pageOf({entry(itemID('a'), "r1")});
    stageAuthoritativePage(scanState(token), page, kContainer, anchor, site);
    // The claim has gone: the completion answers false.
    fs::remove(containers.control / std::string(Refresh::inFlightName));

    // Token, scan and page all match here, so the removed in-flight marker is the sole reason for
    // failure. It gives a message of its own, not the "completion failed" text used for thrown
    // errors.
    completeAuthoritativeScan(scanState(token), page, site, logger);
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].level, Level::error);
    EXPECT_EQ(sink->records()[0].message,
              "working-set page did not match the active reprojection generation; gate retained");
    EXPECT_EQ(containers.activeToken(), token);
}

TEST_F(ReprojectionFixture, ALeaseThatCannotBeTakenIsLoggedAsAFailedCompletion) {
    const ContentPage page = pageOf({entry(itemID('a'), "r1")});
    const ReprojectionSite noContainer{std::nullopt, containers.group, site.environment};
    // The token was not activated either, but the log names the missing folder, so taking the
    // lease comes before the token is looked at.
    completeAuthoritativeScan(scanState("3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b"), page, noContainer, logger);
    EXPECT_EQ(sink->messages(),
              std::vector<std::string>{"authoritative working-set re-sync completion failed: appGroupUnavailable"});
}

// A failure that is no std::exception is logged all the same, with a fixed
// description. Here the success line's sink throws such a value once.
TEST_F(ReprojectionFixture, AFailureThatIsNoStandardErrorIsLoggedAsUnknown) {
    // Throws from its first write and passes later records on to a capturing sink, so the failure
    // line can still be read.
    struct ThrowsOnce final : platform::log::LogSink {
        std::shared_ptr<CapturingSink> rest = std::make_shared<CapturingSink>();
        bool thrown = false;
        void write(const platform::log::LogRecord& record) override {
            // std::exchange returns the old flag while setting it: the first call sees false and
            // throws the int 17, the second sees true and goes on to write.
            if (!std::exchange(thrown, true)) throw 17;
            rest->write(record);
        }
    };
    const std::string token = activeToken();
    AnchorBox anchor;
    const ContentPage page = pageOf({entry(itemID('a'), "r1")});
    stageAuthoritativePage(scanState(token), page, kContainer, anchor, site);

    auto throwing = std::make_shared<ThrowsOnce>();
    completeAuthoritativeScan(scanState(token), page, site, Logger(throwing, "com.vorne.orvel.fp", "enumerator"));
    // One record, not two: the success line was lost to the throw, and only the failure line
    // reached the inner sink.
    ASSERT_EQ(throwing->rest->records().size(), 1u);
    EXPECT_EQ(throwing->rest->records()[0].level, Level::error);
    EXPECT_EQ(throwing->rest->records()[0].message, "authoritative working-set re-sync completion failed: unknown error");
}

}  // namespace
}  // namespace orvel::file_provider::authoritative_reprojection_tests
