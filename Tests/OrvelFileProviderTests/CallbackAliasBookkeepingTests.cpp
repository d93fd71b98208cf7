/*
 * Exercises the bookkeeping that ties short-lived callback identifiers to stable logical ones and
 * keeps the last revision recorded for each item. An identifier is first classified; containers
 * and stable identifiers pass straight through, while a private callback is looked up in the alias
 * store or committed from the receipt in its version bytes. A create proposes a logical
 * identifier, takes receipt targets for child and parent, and records the result, which commits
 * the alias. Modify and delete work on the same store, which the tests also read and write
 * directly to set up and check state. Refresh requests go to a separate control folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelFileProvider/CallbackAliasBookkeeping.hpp"
#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider::alias_bookkeeping_tests {
namespace {

namespace fs = std::filesystem;
using sync_model::DaemonProtocolError;
using AliasStore = sync_model::FileProviderCallbackAliasStore;
using AliasError = sync_model::FileProviderCallbackAliasError;

// The three container names are matched exactly; the classification table below shows an
// all-lower-case spelling being refused.
const std::string kRoot = "NSFileProviderRootContainerItemIdentifier";
const std::string kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";
const std::string kTrash = "NSFileProviderTrashContainerItemIdentifier";
// A stable item identifier here is "item:" followed by 64 characters. Distinct fill letters keep
// A, B and the parent P apart in failure messages.
const std::string kItemA = "item:" + std::string(64, 'a');
const std::string kItemB = "item:" + std::string(64, 'b');
const std::string kItemP = "item:" + std::string(64, 'e');
const std::string kRev1(64, '1');
const std::string kRev2(64, '2');
// The form with digits between the parentheses is what makes these private callbacks. They differ
// in both kind and number, so their aliases cannot collide.
const std::string kCallback = "__fp/fs/fileID(12)";
const std::string kParentCallback = "__fp/fs/docID(7)";

// Builds the version bytes a callback would carry: the logical identifier and revision encoded
// together. Resolution can read such a receipt and commit an alias from it.
std::string receiptBytes(const std::string& logicalID, const std::string& revision) {
    return platform::crypto::toString(sync_model::FileProviderItemIdentityVersion::encode(logicalID, revision));
}

// The main and control containers in a private temporary tree, a seeded
// random source and a captured mutation log.
class AliasBookkeepingFixture : public ::testing::Test {
protected:
    // The members, including the bookkeeper, are already constructed when this body runs, so
    // constructing a bookkeeper must not require the folders to exist.
    AliasBookkeepingFixture() {
        fs::create_directories(aliasDir);
        fs::create_directories(controlDir);
    }

    // Passing nullopt for a folder simulates a container that is not available. The seed fixes
    // which identifiers get minted: an equal seed repeats them, and another seed reveals whether a
    // proposal was read from the store or minted again.
    CallbackAliasBookkeeping make(std::optional<fs::path> alias, std::optional<fs::path> control,
                                  std::uint64_t seed = 7) const {
        return CallbackAliasBookkeeping(std::move(alias), std::move(control),
                                        std::make_shared<platform::crypto::SeededRandomSource>(seed), log);
    }

    // The request is a directory, so an ordinary file of the same name does not count as one.
    bool refreshRequested() const {
        return fs::is_directory(controlDir / sync_model::ProjectionRefreshRequest::markerName);
    }

    test_support::TempTree tree;
    fs::path aliasDir = tree.root() / "group";
    fs::path controlDir = tree.root() / "control";
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();
    platform::log::Logger log{sink, "com.vorne.orvel.fp", "mutation"};
    // Has to stay last: make() reads both folders and the log, which must be initialised before it
    // is called.
    CallbackAliasBookkeeping book = make(aliasDir, controlDir);
};

TEST(CallbackIdentifierTests, MintedLogicalIdentifierOfTheNilUuid) {
    const auto nil = platform::crypto::Uuid::parse("00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(nil.has_value());
    // A pinned result for a fixed input. A change in how the UUID is turned into an identifier
    // shows up here, even where the other tests would merely compare two new values with each
    // other.
    EXPECT_EQ(mintCreateLogicalID(*nil), "item:77bc0b3dcacb5e1e11bae58fb9ee49e7a2d5db993a01772ab9ffd6d6f9bb6888");
}

TEST(CallbackIdentifierTests, MintingUsesTheUpperCaseUuidText) {
    const auto lower = platform::crypto::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    const auto upper = platform::crypto::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    ASSERT_TRUE(lower && upper);
    // Both spellings parse to the same UUID, so the case of the text that was parsed must not show
    // in the result.
    EXPECT_EQ(mintCreateLogicalID(*lower), mintCreateLogicalID(*upper));
    EXPECT_TRUE(sync_model::FileProviderStableIdentifier::isItem(mintCreateLogicalID(*lower)));
}

// A private callback needs at least one digit, nothing but digits, and the closing parenthesis:
// "fileID(0)" passes while "fileID()", "fileID(12a)" and "fileID(12" do not. The "item:" prefix
// alone is not enough for a stable identifier either.
TEST(CallbackIdentifierTests, IdentifierClasses) {
    struct Case {
        std::string identifier;
        CallbackIdentifierClass expected;
    };
    const std::vector<Case> cases = {
        {kRoot, CallbackIdentifierClass::systemContainer},
        {kWorkingSet, CallbackIdentifierClass::systemContainer},
        {kTrash, CallbackIdentifierClass::systemContainer},
        {kItemA, CallbackIdentifierClass::stable},
        {"mount:team/docs", CallbackIdentifierClass::stable},
        {"__fp/fs/fileID(0)", CallbackIdentifierClass::privateCallback},
        {"__fp/fs/docID(123456)", CallbackIdentifierClass::privateCallback},
        {"__fp/fs/fileID(12a)", CallbackIdentifierClass::unsupported},
        {"__fp/fs/fileID(12", CallbackIdentifierClass::unsupported},
        {"__fp/fs/fileID()", CallbackIdentifierClass::unsupported},
        {"item:ABC", CallbackIdentifierClass::unsupported},
        {"nsfileproviderrootcontaineritemidentifier", CallbackIdentifierClass::unsupported},
        {"", CallbackIdentifierClass::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(classifyCallbackIdentifier(c.identifier), c.expected);
    }
}

// Containers and stable identifiers never touch the store: a bookkeeper
// without any container resolves them.
TEST_F(AliasBookkeepingFixture, ContainersAndStableIdentifiersResolveWithoutTheStore) {
    const auto storeless = make(std::nullopt, std::nullopt);
    for (const std::string& identifier : {kTrash, kRoot, kWorkingSet, kItemA, std::string("mount:team/a b")}) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(storeless.resolveCallbackIdentifier(identifier, std::nullopt), identifier);
        // The receipt names item B on purpose. For an identifier that is already stable or a
        // container the version is ignored, so the answer is still the identifier passed in.
        EXPECT_EQ(storeless.resolveCallbackIdentifier(identifier, receiptBytes(kItemB, kRev1)), identifier);
    }
}

TEST_F(AliasBookkeepingFixture, ResolutionTable) {
    // Each row sets either expected or failure. The loop takes the failure branch when expected is
    // empty and dereferences failure there, so a row with neither would be undefined behaviour.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string identifier;
        std::optional<std::string> version;
        std::optional<std::string> expected;               // the logical identifier
        std::optional<CallbackIdentifierFailure> failure;  // or this failure
        std::optional<std::string> committedAfter;         // the alias's binding afterwards
    };
    const auto none = [] {};
    // A proposal reserves a logical identifier but does not resolve; a binding is committed and
    // does. The rows use both to tell the two states apart.
    const auto proposeA = [&] { AliasStore::propose(kCallback, kItemA, aliasDir); };
    const auto bindA = [&] { AliasStore::bind(kCallback, kItemA, kRev1, aliasDir); };
    // A usable receipt wins and commits the alias, even over an earlier proposal. A version that
    // is empty, unreadable or names a non-stable identifier is passed over, and the stored alias
    // decides: with a binding to A the result is A, without one it is unresolvedPrivate. Malformed
    // identifiers are refused whatever version comes with them.
    const std::vector<Case> cases = {
        {"no alias, no version", none, kCallback, std::nullopt, std::nullopt,
         CallbackIdentifierFailure::unresolvedPrivate(kCallback), std::nullopt},
        {"receipt commits the alias", none, kCallback, receiptBytes(kItemA, kRev1), kItemA, std::nullopt, kItemA},
        {"receipt commits a proposed alias", proposeA, kCallback, receiptBytes(kItemA, kRev2), kItemA, std::nullopt,
         kItemA},
        {"proposed only does not resolve", proposeA, kCallback, std::nullopt, std::nullopt,
         CallbackIdentifierFailure::unresolvedPrivate(kCallback), std::nullopt},
        {"committed alias", bindA, kCallback, std::nullopt, kItemA, std::nullopt, kItemA},
        {"empty version falls back to the alias", bindA, kCallback, std::string(), kItemA, std::nullopt, kItemA},
        {"unreadable version falls back to the alias", bindA, kCallback, std::string("garbage"), kItemA,
         std::nullopt, kItemA},
        {"receipt of a non-stable identifier falls back", bindA, kCallback, receiptBytes("item:XYZ", kRev1), kItemA,
         std::nullopt, kItemA},
        {"unreadable version, no alias", none, kCallback, std::string("garbage"), std::nullopt,
         CallbackIdentifierFailure::unresolvedPrivate(kCallback), std::nullopt},
        {"letters in the parentheses", none, "__fp/fs/fileID(1a)", std::nullopt, std::nullopt,
         CallbackIdentifierFailure::unsupported("__fp/fs/fileID(1a)"), std::nullopt},
        {"missing closing parenthesis", none, "__fp/fs/docID(12", receiptBytes(kItemA, kRev1), std::nullopt,
         CallbackIdentifierFailure::unsupported("__fp/fs/docID(12"), std::nullopt},
        {"empty identifier", none, "", std::nullopt, std::nullopt, CallbackIdentifierFailure::unsupported(""),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one folder, so a binding left by one would otherwise resolve the callback in
        // the next.
        AliasStore::reset(aliasDir);
        c.setup();
        // The view points into the row's own string, which outlives the call. An empty string
        // stays a present but empty version, distinct from no version at all.
        const std::optional<std::string_view> version =
            c.version ? std::optional<std::string_view>(*c.version) : std::nullopt;
        if (c.expected) {
            EXPECT_EQ(book.resolveCallbackIdentifier(c.identifier, version), *c.expected);
        } else {
            try {
                book.resolveCallbackIdentifier(c.identifier, version);
                // Records the failure without leaving the function, so the remaining rows still
                // run.
                ADD_FAILURE() << "resolved";
            } catch (const CallbackIdentifierFailure& failure) {
                EXPECT_EQ(failure, *c.failure);
            }
        }
        // Malformed identifiers are kept away from the store lookup, since they have no alias to
        // compare.
        if (AliasStore::isPrivateCallbackID(c.identifier)) {
            EXPECT_EQ(AliasStore::resolve(c.identifier, aliasDir), c.committedAfter);
        }
    }
    // Neither a resolved nor a refused callback may leave a refresh request behind.
    EXPECT_FALSE(refreshRequested());
}

TEST_F(AliasBookkeepingFixture, ReceiptThatContradictsTheCommittedAliasIsRefused) {
    AliasStore::bind(kCallback, kItemA, kRev1, aliasDir);
    try {
        // The revision equals the committed one, so the different logical identifier is the only
        // contradiction.
        book.resolveCallbackIdentifier(kCallback, receiptBytes(kItemB, kRev1));
        FAIL() << "resolved";
    } catch (const AliasError& error) {
        EXPECT_EQ(error, AliasError::conflictingBinding());
        EXPECT_EQ(callbackIdentifierError(error, log),
                  platform::file_provider::ExtensionError::fileProvider(
                      -2005, "Quillbank refused an invalid File Provider callback identifier."));
    }
    // The refused receipt must not have rebound the alias to B.
    EXPECT_EQ(AliasStore::resolve(kCallback, aliasDir), kItemA);
}

TEST_F(AliasBookkeepingFixture, StoreFailuresPassUnchanged) {
    // A private callback cannot be answered without the store. The three calls cover the plain
    // lookup, the commit from a receipt and the proposal for a create, and each must let the
    // store's own error type through.
    const auto storeless = make(std::nullopt, controlDir);
    EXPECT_THROW(storeless.resolveCallbackIdentifier(kCallback, std::nullopt), AliasError);
    EXPECT_THROW(storeless.resolveCallbackIdentifier(kCallback, receiptBytes(kItemA, kRev1)), AliasError);
    EXPECT_THROW(storeless.planCreateIdentity(kCallback), AliasError);
}

TEST_F(AliasBookkeepingFixture, CreateIdentity) {
    // An identifier that is already stable, or a container, is used as it is. The empty callback
    // field tells the later steps that there is no alias to commit.
    EXPECT_EQ(book.planCreateIdentity(kItemA), (CreateIdentity{kItemA, std::nullopt}));
    EXPECT_EQ(book.planCreateIdentity(kRoot), (CreateIdentity{kRoot, std::nullopt}));
    EXPECT_THROW(book.planCreateIdentity("__fp/fs/fileID(x)"), CallbackIdentifierFailure);

    // The first proposal is minted from the injected randomness and kept.
    platform::crypto::SeededRandomSource sameSeed(7);
    // 7 is the default seed of make(), so the first UUID drawn here equals the first one the
    // bookkeeper draws. That holds only if the three calls above drew no randomness.
    const std::string expected = mintCreateLogicalID(platform::crypto::Uuid::random(sameSeed));
    const CreateIdentity first = book.planCreateIdentity(kCallback);
    EXPECT_EQ(first, (CreateIdentity{expected, kCallback}));
    // Seed 99 would mint something else, so an equal result shows that the earlier proposal was
    // read back from the store.
    const CreateIdentity again = make(aliasDir, controlDir, 99).planCreateIdentity(kCallback);
    EXPECT_EQ(again, first);
    // Proposed, not committed.
    EXPECT_FALSE(AliasStore::resolve(kCallback, aliasDir).has_value());
}

TEST_F(AliasBookkeepingFixture, OnlyAnIdentityReuseConflictRetiresTheAlias) {
    // The outcome is observed indirectly: a retired alias makes the next plan mint a new
    // identifier, while a kept one returns the old.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::optional<std::string> callbackID;
        bool retired;
    };
    // Retirement needs a conflict error, text that begins with "identity_reuse:" and a callback
    // identifier. The rows take these away one at a time: a leading space in the text, the same
    // text in another error kind, or no callback. The thrown int checks that a value which is no
    // exception object is tolerated.
    const std::vector<Case> cases = {
        {"identity reuse", std::make_exception_ptr(DaemonProtocolError::conflict("identity_reuse: item reused")),
         kCallback, true},
        {"identity reuse without a callback identifier",
         std::make_exception_ptr(DaemonProtocolError::conflict("identity_reuse: item reused")), std::nullopt, false},
        {"other conflict", std::make_exception_ptr(DaemonProtocolError::conflict("stale base")), kCallback, false},
        {"prefix not at the start", std::make_exception_ptr(DaemonProtocolError::conflict(" identity_reuse:")),
         kCallback, false},
        {"same text as a plain worker error",
         std::make_exception_ptr(DaemonProtocolError::daemonError("identity_reuse: x")), kCallback, false},
        {"not an exception", std::make_exception_ptr(3), kCallback, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AliasStore::reset(aliasDir);
        const std::string first = book.planCreateIdentity(kCallback).logicalID;
        book.retireRecycledAlias(c.failure, c.callbackID);
        // The new seed makes a fresh mint differ from the first one, so equality can only mean
        // that the proposal is still stored.
        const std::string next = make(aliasDir, controlDir, 1234).planCreateIdentity(kCallback).logicalID;
        if (c.retired) {
            EXPECT_NE(next, first);
        } else {
            EXPECT_EQ(next, first);
        }
    }
    // Nothing is logged for a retirement that works, nor for a failure that calls for none.
    EXPECT_TRUE(sink->records().empty());
}

TEST_F(AliasBookkeepingFixture, FailedRetirementIsLoggedAndSwallowed) {
    const auto storeless = make(std::nullopt, controlDir);
    // The error qualifies for retirement but there is no store to retire from. The call must still
    // return normally, leaving the one log line checked below.
    storeless.retireRecycledAlias(DaemonProtocolError::conflict("identity_reuse: x"), kCallback);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, platform::log::Level::error);
    EXPECT_EQ(records[0].message, "failed to retire recycled callback alias __fp/fs/fileID(12): appGroupUnavailable");
}

TEST_F(AliasBookkeepingFixture, RefreshRequestLeavesTheMarker) {
    EXPECT_FALSE(refreshRequested());
    book.requestAuthoritativeHostRefresh();
    EXPECT_TRUE(refreshRequested());
    book.requestAuthoritativeHostRefresh();  // an existing request is kept
    EXPECT_TRUE(refreshRequested());
    // The marker belongs in the control folder; the alias folder must stay free of it.
    EXPECT_FALSE(fs::exists(aliasDir / sync_model::ProjectionRefreshRequest::markerName));
    EXPECT_TRUE(sink->records().empty());
}

TEST_F(AliasBookkeepingFixture, FailedRefreshRequestIsLoggedAndSwallowed) {
    // This bookkeeper has no control folder, which gives the first of the two messages.
    make(aliasDir, std::nullopt).requestAuthoritativeHostRefresh();
    // A file where the marker directory belongs.
    { std::ofstream(controlDir / sync_model::ProjectionRefreshRequest::markerName) << "x"; }
    // The control folder exists this time, but a file occupies the marker's name, so the request
    // fails at a later point than the one above.
    book.requestAuthoritativeHostRefresh();
    const auto messages = sink->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "authoritative host refresh request failed: controlGroupUnavailable");
    // Only the prefix is compared, because the rest describes the error of the blocked marker and
    // is not pinned here.
    EXPECT_TRUE(messages[1].starts_with("authoritative host refresh request failed: ")) << messages[1];
}

TEST_F(AliasBookkeepingFixture, CreateParentTargets) {
    // P has a stable receipt kRev1; the private parent is bound to B at kRev2.
    AliasStore::recordSuccessfulMutation(AliasStore::uniqueMutationReceiptTarget(kItemP, aliasDir), kItemP, kRev1,
                                         aliasDir);
    AliasStore::bind(kParentCallback, kItemB, kRev2, aliasDir);
    // hasTarget and revision are separate because a target may exist without a revision: a stable
    // parent that was never recorded has a place to write to but nothing recorded yet.
    struct Case {
        const char* name;
        std::string parent;
        std::string resolved;
        bool hasTarget;
        std::optional<std::string> revision;
    };
    // The private parent is bound to B, so resolving it to B gives a target at kRev2, while
    // claiming that it resolved to A gives no target at all. The containers give none either.
    const std::vector<Case> cases = {
        {"root", kRoot, kRoot, false, std::nullopt},
        {"stable parent with a receipt", kItemP, kItemP, true, kRev1},
        {"stable parent without a receipt", kItemA, kItemA, true, std::nullopt},
        {"private parent bound to it", kParentCallback, kItemB, true, kRev2},
        {"private parent bound elsewhere", kParentCallback, kItemA, false, std::nullopt},
        {"working set", kWorkingSet, kWorkingSet, false, std::nullopt},
        {"trash", kTrash, kTrash, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument is the identifier as the callback gave it, the second what it
        // resolved to; a private parent gets a target only when its binding agrees with both.
        const CreateParentReceipt receipt = book.createParentReceiptTarget(c.parent, c.resolved);
        EXPECT_EQ(receipt.target.has_value(), c.hasTarget);
        EXPECT_EQ(receipt.revision, c.revision);
    }
}

TEST_F(AliasBookkeepingFixture, SuccessfulCreateCommitsTheAliasAndRecordsBothRevisions) {
    AliasStore::recordSuccessfulMutation(AliasStore::uniqueMutationReceiptTarget(kItemP, aliasDir), kItemP, kRev1,
                                         aliasDir);
    const CreateIdentity identity = book.planCreateIdentity(kCallback);
    // The targets are taken before the result is recorded, as in a real create: they capture the
    // state the new revisions are applied to.
    const CreateParentReceipt parent = book.createParentReceiptTarget(kItemP, kItemP);
    EXPECT_EQ(parent.revision, kRev1);
    const auto child = book.createChildReceiptTarget(identity);
    // Two revisions travel in one receipt: kRev1 inside the item belongs to the new child, and
    // kRev2 beside it to the parent.
    sync_model::ContentCreateReceipt receipt{
        sync_model::ContentItem{identity.logicalID, kItemP, "new.txt", "cid", 3, kRev1, true, false}, kRev2};
    book.recordCreate(child, receipt, parent.target, kItemP);
    // Before recordCreate the identifier was merely proposed and would not have resolved; this
    // shows that recording committed it.
    EXPECT_EQ(book.resolveCallbackIdentifier(kCallback, std::nullopt), identity.logicalID);
    EXPECT_EQ(book.deleteRecordedRevision(kCallback, identity.logicalID), kRev1);
    // The parent moved from kRev1, which the setup recorded, to the kRev2 of the receipt.
    EXPECT_EQ(book.deleteRecordedRevision(kItemP, kItemP), kRev2);
}

// A worker may answer a parent receipt version for a parent that has no
// recorded revision (the root, or a stable parent never recorded): the create
// is still recorded, and only the parent's revision is left out.
TEST_F(AliasBookkeepingFixture, ACreateUnderAParentWithoutARecordedRevisionIsRecorded) {
    // The two parents differ in kind: the root has no target at all, while the stable one has a
    // target without a revision.
    struct Case {
        const char* name;
        std::string parent;
    };
    const Case cases[] = {{"root", kRoot}, {"stable parent never recorded", kItemA}};
    // Gives each row its own callback, 700 and then 701, so the second create does not meet the
    // alias committed by the first.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string callback = "__fp/fs/fileID(" + std::to_string(700 + n++) + ")";
        const CreateIdentity identity = book.planCreateIdentity(callback);
        const CreateParentReceipt parent = book.createParentReceiptTarget(c.parent, c.parent);
        const auto child = book.createChildReceiptTarget(identity);
        sync_model::ContentCreateReceipt receipt{
            sync_model::ContentItem{identity.logicalID, c.parent, "new.txt", "cid", 3, kRev1, true, false}, kRev2};
        EXPECT_NO_THROW(book.recordCreate(child, receipt, parent.target, c.parent));
        EXPECT_EQ(book.resolveCallbackIdentifier(callback, std::nullopt), identity.logicalID);
        // The child's revision must be recorded even though the receipt's parent revision had
        // nowhere to go.
        EXPECT_EQ(book.deleteRecordedRevision(callback, identity.logicalID), kRev1);
    }
}

TEST_F(AliasBookkeepingFixture, ChildTargetOfAnUnproposedCallbackIsRefused) {
    // The identity names a callback that was never proposed in the store, so there is no proposal
    // for a child target to rest on.
    EXPECT_THROW(book.createChildReceiptTarget(CreateIdentity{kItemA, kCallback}), AliasError);
    // Without a callback there is no alias to commit, so no earlier proposal is required.
    EXPECT_NO_THROW(book.createChildReceiptTarget(CreateIdentity{kItemA, std::nullopt}));
}

TEST_F(AliasBookkeepingFixture, ModifyTargetsAndRecording) {
    AliasStore::bind(kCallback, kItemA, kRev1, aliasDir);
    // The target carries the revision bound with the alias, which is the state the modification
    // starts from.
    const auto privateTarget = book.modifyReceiptTarget(kCallback, kItemA);
    ASSERT_TRUE(privateTarget.has_value());
    EXPECT_EQ(privateTarget->revision, kRev1);
    // A well-formed callback with no binding yields no target, not an error.
    EXPECT_FALSE(book.modifyReceiptTarget("__fp/fs/fileID(99)", kItemA).has_value());
    // A stable item gets a target even though nothing has been recorded for it yet.
    const auto stableTarget = book.modifyReceiptTarget(kItemB, kItemB);
    ASSERT_TRUE(stableTarget.has_value());

    const sync_model::ContentItem returned{kItemA, kItemP, "a.txt", "cid", 1, kRev2, true, false};
    book.recordModify(privateTarget, returned);
    // The recorded revision has advanced from kRev1 to the kRev2 of the returned item.
    EXPECT_EQ(book.deleteRecordedRevision(kCallback, kItemA), kRev2);
    // Without a target nothing is recorded.
    const sync_model::ContentItem returnedB{kItemB, kItemP, "b.txt", "cid", 1, kRev2, true, false};
    // A missing target is accepted and skipped. The next check proves that it left no revision for
    // B, and the same item is then recorded through a real target.
    book.recordModify(std::nullopt, returnedB);
    EXPECT_FALSE(book.deleteRecordedRevision(kItemB, kItemB).has_value());
    book.recordModify(stableTarget, returnedB);
    EXPECT_EQ(book.deleteRecordedRevision(kItemB, kItemB), kRev2);
}

TEST_F(AliasBookkeepingFixture, ModifyOfASystemContainerIsRefusedBeforeTheWorker) {
    for (const std::string& container : {kRoot, kTrash, kWorkingSet}) {
        SCOPED_TRACE(container);
        // Resolution accepts a container and returns it unchanged, so the refusal has to come from
        // the receipt target below.
        const std::string resolved = book.resolveCallbackIdentifier(container, std::nullopt);
        try {
            book.modifyReceiptTarget(container, resolved);
            ADD_FAILURE() << "a target for a container";
        } catch (const std::exception& error) {
            // The catch is broad because the concrete exception type is not what matters; the
            // error it maps to for the host is.
            EXPECT_EQ(callbackIdentifierError(error, log),
                      platform::file_provider::ExtensionError::fileProvider(
                          -2005, "Quillbank refused an invalid File Provider callback identifier."));
        }
    }
}

TEST_F(AliasBookkeepingFixture, DeleteRecordedRevisions) {
    // The setup leaves A known only through a bound alias and P only through a receipt of its own,
    // so the rows can tell the two sources apart.
    AliasStore::bind(kCallback, kItemA, kRev1, aliasDir);
    AliasStore::recordSuccessfulMutation(AliasStore::uniqueMutationReceiptTarget(kItemP, aliasDir), kItemP, kRev2,
                                         aliasDir);
    struct Case {
        const char* name;
        std::string identifier;
        std::string resolved;
        std::optional<std::string> expected;
    };
    // A has no receipt of its own, but a single alias bound to it supplies kRev1 when A is asked
    // for directly. Asking through the callback while claiming it resolved to B gives nothing,
    // since the binding says A.
    const std::vector<Case> cases = {
        {"private bound to it", kCallback, kItemA, kRev1},
        {"private bound elsewhere", kCallback, kItemB, std::nullopt},
        {"stable with a receipt", kItemP, kItemP, kRev2},
        {"stable with one bound alias", kItemA, kItemA, kRev1},
        {"stable without anything", kItemB, kItemB, std::nullopt},
        {"container", kRoot, kRoot, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result is a normal answer, not an error: the container and the unrecorded item
        // both end here without throwing.
        EXPECT_EQ(book.deleteRecordedRevision(c.identifier, c.resolved), c.expected);
    }
}

TEST_F(AliasBookkeepingFixture, SuccessfulDeleteRemovesEveryDeletedAlias) {
    AliasStore::bind(kCallback, kItemA, kRev1, aliasDir);
    AliasStore::bind(kParentCallback, kItemB, kRev1, aliasDir);
    // A third alias that the delete receipt does not mention, to show that removal is limited to
    // the listed items.
    AliasStore::bind("__fp/fs/fileID(5)", kItemP, kRev1, aliasDir);
    // One receipt lists two deleted items, and each is bound to a different callback, so both
    // aliases have to go.
    book.recordDelete(sync_model::ContentDeleteReceipt{kRev2, {kItemA, kItemB}});
    EXPECT_THROW(book.resolveCallbackIdentifier(kCallback, std::nullopt), CallbackIdentifierFailure);
    EXPECT_THROW(book.resolveCallbackIdentifier(kParentCallback, std::nullopt), CallbackIdentifierFailure);
    EXPECT_EQ(book.resolveCallbackIdentifier("__fp/fs/fileID(5)", std::nullopt), kItemP);
}

}  // namespace
}  // namespace orvel::file_provider::alias_bookkeeping_tests
