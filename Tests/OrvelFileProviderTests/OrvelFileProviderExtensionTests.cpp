/*
 * Drives the extension's callbacks from lookup to delete and checks four results of each kind of
 * call: the answer, the requests the client recorded, the refresh request and the log. A typical
 * test makes a new ExtensionWorld, sets handlers such as onModify on its client, then calls
 * through world.host, which returns once the completion has run; handlers must be in place before
 * the call. Tests that need a thrown completion or a sparse file call the extension directly.
 * Lease tests fork child processes that hold or probe the lock files, and the last test replaces
 * the recording client with a real socket client and a test worker.
 */
#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "OrvelFileProvider/ContentsFileError.hpp"
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/OrvelEnumerator.hpp"
#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::file_provider {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::file_provider;
using sync_model::ContentItem;
using sync_model::ContentPolicy;
using testing::ExtensionWorld;
using testing::fileItem;
using testing::folderItem;
using testing::revision;

// Two well-formed identifiers that differ in each digit, so a request or receipt that mixes up the
// items cannot match by accident.
const std::string kItemA = "item:" + std::string(64, 'a');
const std::string kItemB = "item:" + std::string(64, 'b');
const std::string kRoot(pfp::FileProviderItemIdentifier::rootContainer);
const std::string kTrash(pfp::FileProviderItemIdentifier::trashContainer);
// 100 MiB, the size at which a file's policy becomes r2Pointer. The tests use kLimit - 1 and
// kLimit to pin both sides of the boundary.
constexpr std::int64_t kLimit = 104'857'600;

// Builds a version whose two halves agree: the content version is the revision text, and the
// metadata version is a receipt encoding the identifier with that same revision. Tests that need a
// mismatch change one half afterwards, or pass the identifier of another item.
pfp::ItemVersion versionOf(const std::string& id, const std::string& rev) {
    const auto meta = sync_model::FileProviderItemIdentityVersion::encode(id, rev);
    return {rev, std::string(meta.begin(), meta.end())};
}

// Gives access to what the platform's item interface does not show, such as the policy and the
// model. The cast throws std::bad_cast for another item type, so assert that the pointer is set
// and use this on items the extension returned.
const OrvelItem& orvel(const pfp::ItemPointer& item) { return dynamic_cast<const OrvelItem&>(*item); }

// Gives 0 when there is no error, which lets the tables below keep the expected code of a success
// and of a failure in one int field.
int codeOf(const std::optional<pfp::ExtensionError>& error) { return error ? error->code() : 0; }

// Checks the contract with the host: no recorded fault, and exactly one completion per recorded
// call, so both a lost and a repeated completion fail. The message with front() is evaluated only
// after a failed expectation, when the list is not empty. Call it once the callbacks are finished.
void expectNoFaults(const ExtensionWorld& world) {
    EXPECT_TRUE(world.host->faults().empty()) << world.host->faults().front();
    for (const auto& call : world.host->calls()) EXPECT_EQ(call.completions, 1) << call.call;
}

// ---- Item lookup ----

TEST(OrvelFileProviderExtensionTest, RootLookupWithIdentityAndLeaseAdvertisesEveryCapabilityWithoutWorkerCall) {
    // The world's default identity is usable and no other process holds its leases, the two
    // conditions for full capabilities. The client has no onItem handler here, because the root
    // must not lead to a worker call.
    ExtensionWorld world;
    const auto result = world.host->item(kRoot);
    ASSERT_TRUE(result.item);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.item->capabilities(), OrvelItem::defaultCapabilities);
    EXPECT_EQ(result.item->itemIdentifier(), kRoot);
    EXPECT_TRUE(result.item->isFolder());
    // One unit done marks a finished lookup; a failed lookup of an ordinary item leaves this at 0.
    EXPECT_EQ(result.progress->completedUnitCount(), 1);
    EXPECT_TRUE(world.client->requests().empty());
    expectNoFaults(world);
}

// The root has to stay visible while the drive cannot be used, so it is answered read-only in both
// cases. Other items get the migration error without a worker call, and the refused lookup still
// completes exactly once.
TEST(OrvelFileProviderExtensionTest, RootLookupWithoutUsableIdentityIsReadOnlyAndOtherLookupsFail) {
    struct Case {
        const char* name;
        std::optional<std::string> epoch;
        std::optional<std::string> active;  // the control state's runtime identity
    };
    const Case cases[] = {
        {"identity absent", std::nullopt, "runtime-1"},
        {"identity stale", "runtime-0", "runtime-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identity is handed to the world as it is built: nullopt means none was captured, and
        // "runtime-0" stands for one that is no longer the current generation.
        ExtensionWorld world(c.epoch);
        const auto root = world.host->item(kRoot);
        ASSERT_TRUE(root.item);
        EXPECT_FALSE(root.error);
        EXPECT_EQ(root.item->capabilities(), pfp::ItemCapabilities::allowsReading);
        EXPECT_EQ(root.progress->completedUnitCount(), 1);
        const auto other = world.host->item(kItemA);
        EXPECT_FALSE(other.item);
        EXPECT_EQ(codeOf(other.error), -1004);
        // An unreachable worker has the code -1004 as well, so the test compares the text to be
        // sure that the identity was the reason.
        EXPECT_EQ(other.error->localizedDescription(),
                  std::string(OrvelFileProviderError::identityMigrationPendingText));
        EXPECT_TRUE(world.client->requests().empty());
        expectNoFaults(world);
    }
}

// The policy of a looked-up file turns at the limit: 104857599 bytes give downloadLazily,
// 104857600 give r2Pointer. A fetch or create of the smaller file would give
// downloadEagerlyAndKeepDownloaded, so the lookup's choice is separate from theirs.
TEST(OrvelFileProviderExtensionTest, LookupPolicyFollowsSizeAndKind) {
    struct Case {
        ContentItem item;
        ContentPolicy policy;
    };
    const Case cases[] = {
        {fileItem(kItemA, revision('1'), kLimit - 1), ContentPolicy::downloadLazily},
        {fileItem(kItemA, revision('1'), kLimit), ContentPolicy::r2Pointer},
        {[] {
             auto folder = folderItem(kItemA, revision('1'));
             // At 209715200 bytes the folder would be r2Pointer if the size were looked at before
             // the kind.
             folder.size = kLimit * 2;
             return folder;
         }(),
         ContentPolicy::downloadLazily},
    };
    for (const auto& c : cases) {
        ExtensionWorld world;
        world.client->onItem = [&](const std::string&) { return c.item; };
        const auto result = world.host->item(kItemA);
        ASSERT_TRUE(result.item) << c.item.size;
        EXPECT_EQ(orvel(result.item).orvelPolicy(), c.policy) << c.item.size;
        EXPECT_FALSE(orvel(result.item).advertisedCapabilities());
        // The vector comparison also fixes the number of calls: one lookup asks the worker once,
        // with the identifier unchanged.
        EXPECT_EQ(world.client->requests(), std::vector<std::string>{"item " + kItemA});
        expectNoFaults(world);
    }
}

// Failures of a lookup are mapped without the side effects of a failed mutation. Compare
// FailedMutationTasksLeaveRefreshRequestAndLog, where the same daemonUnreachable error also gives
// -1004 but leaves a refresh request.
TEST(OrvelFileProviderExtensionTest, LookupFailuresUseTheGeneralMapping) {
    ExtensionWorld world;
    world.client->onItem = [](const std::string&) -> ContentItem {
        throw sync_model::DaemonError::daemonUnreachable();
    };
    const auto result = world.host->item(kItemA);
    EXPECT_EQ(codeOf(result.error), -1004);
    EXPECT_EQ(result.progress->completedUnitCount(), 0);
    // This identifier is neither a stable item identifier nor a private callback identifier that
    // has been bound, so it fails with -2005 and not with the code of an unreachable worker.
    const auto unsupported = world.host->item("not-an-identifier");
    EXPECT_EQ(codeOf(unsupported.error), -2005);
    EXPECT_FALSE(world.refreshRequested());
    expectNoFaults(world);
}

// ---- Enumerator factory ----

TEST(OrvelFileProviderExtensionTest, EnumeratorForWorkingSetListsTheWorkersWorkingSet) {
    ExtensionWorld world;
    const auto enumerator = world.host->enumerator(std::string(pfp::FileProviderItemIdentifier::workingSet));
    ASSERT_TRUE(enumerator);
    EXPECT_EQ(dynamic_cast<OrvelEnumerator&>(*enumerator).containerIdentifier(),
              ContentItem::workingSetContainerIdentifier);

    // A second world without an identity shows that the factory refuses even the root, although a
    // lookup of the root succeeds in that state. The factory has no completion, so it reports the
    // refusal by throwing ExtensionError.
    ExtensionWorld absent(std::nullopt);
    try {
        absent.extension->enumerator(kRoot);
        ADD_FAILURE() << "an enumerator without identity";
    } catch (const pfp::ExtensionError& error) {
        EXPECT_EQ(error.code(), -1004);
    }
}

// ---- Start-up ----

TEST(OrvelFileProviderExtensionTest, StartUpCapturesIdentityBySourceAndNamesTheSocket) {
    struct Case {
        const char* name;
        bool keepsUserInfo;
        std::optional<pfp::FileProviderDomain::UserInfo> userInfo;
        std::optional<fs::path> socket;
        // Marks the row whose identity has to be read from the control container when the test
        // runs; its identity field stays empty and is not used.
        bool expectControlEpoch;
        std::optional<std::string> identity;
        std::string stderrLine;
    };
    const std::string key(sync_model::FileProviderIdentityMigration::domainEpochUserInfoKey);
    const Case cases[] = {
        {"user information with the key", true, pfp::FileProviderDomain::UserInfo{{key, "runtime-1"}},
         fs::path("/run/orvel/s"), false, "runtime-1", "orvel-appex: content socket = /run/orvel/s\n"},
        {"user information without the key", true, pfp::FileProviderDomain::UserInfo{{"other", "runtime-1"}},
         std::nullopt, false, std::nullopt,
         "orvel-appex: content socket = /dev/null/orvel-no-app-group.sock\n"},
        {"no user information kept", false, std::nullopt, std::nullopt, true, std::nullopt,
         "orvel-appex: content socket = /dev/null/orvel-no-app-group.sock\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        std::string written;
        // The writer appends to a local string, so both the text and the number of writes during
        // construction are checked by one comparison. The string has to outlive the constructor
        // call, which it does within the loop body.
        OrvelFileProviderExtension::StartupSources sources{c.keepsUserInfo, c.socket,
                                                           [&](std::string_view text) { written += text; }};
        OrvelFileProviderExtension started(pfp::FileProviderDomain{"d", "Quillbank", c.userInfo}, sources,
                                           world.environment());
        // Read from the same control container that the extension was given through
        // world.environment(), so both sides see the same epoch.
        const auto expected = c.expectControlEpoch
                                  ? sync_model::FileProviderIdentityMigration::currentEpoch(world.containers.control)
                                  : c.identity;
        EXPECT_EQ(started.lifecycleRuntimeIdentity(), expected);
        EXPECT_EQ(written, c.stderrLine);
        EXPECT_TRUE(world.sink->contains(std::string("extension runtime captured source=") +
                                         (c.keepsUserInfo ? "userInfo" : "controlEpoch")));
    }
}

// Having no socket path must not stop the extension from being built; the lack shows up in the
// first worker call, as -1004. The identity in the user information is the world's own, otherwise
// the lookup would end earlier with the migration text.
TEST(OrvelFileProviderExtensionTest, WithoutSocketWorkerCallsFailAsUnreachable) {
    ExtensionWorld world;
    const std::string key(sync_model::FileProviderIdentityMigration::domainEpochUserInfoKey);
    OrvelFileProviderExtension started(
        pfp::FileProviderDomain{"d", "Quillbank", pfp::FileProviderDomain::UserInfo{{key, ExtensionWorld::runtime}}},
        OrvelFileProviderExtension::StartupSources{true, std::nullopt, {}}, world.environment());
    pfp::ScriptedFileProviderHost host(started, world.scratch);
    const auto result = host.item(kItemA);
    EXPECT_EQ(codeOf(result.error), -1004);
    // The migration error of the same code carries a description, so an empty one proves that the
    // failure came from the connection.
    EXPECT_FALSE(result.error->localizedDescription());
    EXPECT_TRUE(host.faults().empty());
}

// ---- Content fetch ----

TEST(OrvelFileProviderExtensionTest, FetchRefusesUnboundVersionsBeforeAnythingElse) {
    // Start from a version whose halves agree and spoil only the last byte of the content version.
    // The receipt still names the untouched revision, so a check of the receipt alone would accept
    // it.
    const auto good = versionOf(kItemA, revision('1'));
    auto oneByteOff = good;
    oneByteOff.contentVersion.back() = '2';
    struct Case {
        const char* name;
        std::optional<pfp::ItemVersion> version;
    };
    const Case cases[] = {
        {"no version", std::nullopt},
        {"metadata not a receipt", pfp::ItemVersion{revision('1'), "junk"}},
        {"content version one byte off", oneByteOff},
        {"receipt of another item", versionOf(kItemB, revision('1'))},
    };
    // The four versions are refused with one and the same error, so the host cannot be led to
    // different handling by the way in which a version is unusable.
    const auto expected = fileProviderError(sync_model::ContentClientError::missingFetchVersion());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first three rows run both with and without an identity and expect the same error,
        // which proves that the version is checked before the identity. The fourth needs the
        // identifier resolved before it can be compared with the receipt, so without an identity
        // that refusal comes first and the pair is skipped.
        for (const auto& epoch : {std::optional<std::string>(ExtensionWorld::runtime), std::optional<std::string>()}) {
            if (!epoch && std::string(c.name) == "receipt of another item") continue;  // refused by identity first
            ExtensionWorld world(epoch);
            const auto result = world.host->fetchContents(kItemA, c.version);
            ASSERT_TRUE(result.error);
            EXPECT_EQ(*result.error, expected);
            EXPECT_FALSE(result.file);
            EXPECT_TRUE(world.client->requests().empty());
            expectNoFaults(world);
        }
    }
}

// Two fetches of one version must not share a file, since the host owns and may move or remove
// what it is given. The extension makes the folder itself here, with mode 0700, and the files in
// it with mode 0600.
TEST(OrvelFileProviderExtensionTest, FetchWritesPrivateFilesAndReportsTheFetchedSize) {
    ExtensionWorld world;
    const std::string rev = revision('1');
    // The metadata claims 999 bytes while the answer holds three, so the document size of 3
    // further down can come only from the bytes fetched.
    auto item = fileItem(kItemA, rev, 999);
    world.client->onFetch = [&](const std::string&, const std::string&) {
        return sync_model::ContentBytes{*item.contentId, {'h', 'e', 'y'}, item};
    };
    const auto first = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
    const auto second = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
    ASSERT_FALSE(first.error);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(first.contents, "hey");
    ASSERT_TRUE(first.file && second.file);
    EXPECT_NE(*first.file, *second.file);
    EXPECT_EQ(first.file->parent_path(), world.temporary);
    EXPECT_TRUE(first.file->filename().string().starts_with("orvel-"));
    EXPECT_EQ(*first.filePermissions, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(world.temporary).permissions(), fs::perms::owner_all);
    EXPECT_EQ(first.item->documentSize(), 3);
    EXPECT_TRUE(first.item->isDownloaded());
    // A fetched file under the limit is marked to be kept, where a mere lookup of the same file
    // would give downloadLazily.
    EXPECT_EQ(orvel(first.item).orvelPolicy(), ContentPolicy::downloadEagerlyAndKeepDownloaded);
    EXPECT_EQ(first.progress->completedUnitCount(), 1);
    EXPECT_EQ(world.client->requests().front(), "fetch " + kItemA + " " + rev);
    expectNoFaults(world);
}

// Fetching has the same boundary as looking up, but below it the result is
// downloadEagerlyAndKeepDownloaded. One byte less than the limit and the limit itself are both run
// through the whole path, file writing included.
TEST(OrvelFileProviderExtensionTest, FetchPolicyAtTheLargeItemLimit) {
    for (const std::int64_t size : {kLimit - 1, kLimit}) {
        // 100 MiB pass through memory and disk twice: a generous deadline.
        ExtensionWorld world(std::string(ExtensionWorld::runtime), std::chrono::minutes(5));
        const std::string rev = revision('1');
        world.client->onFetch = [&](const std::string&, const std::string&) {
            // The item says 1 byte while the answer holds 100 MiB or one byte less, so a policy
            // taken from the metadata instead of the bytes would give the wrong result at the
            // limit.
            auto item = fileItem(kItemA, rev, 1);
            return sync_model::ContentBytes{*item.contentId, std::vector<std::uint8_t>(std::size_t(size), 7), item};
        };
        const auto result = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
        ASSERT_TRUE(result.item) << size;
        EXPECT_EQ(orvel(result.item).orvelPolicy(),
                  size >= kLimit ? ContentPolicy::r2Pointer : ContentPolicy::downloadEagerlyAndKeepDownloaded);
        expectNoFaults(world);
    }
}

// The answer to a fetch must match what was asked for in item, version and content identifier, and
// must be a file. Each row breaks one of these or makes the client throw, and in each the host
// gets an error, no file and no finished progress. A fetch is no mutation, so no refresh is
// requested.
TEST(OrvelFileProviderExtensionTest, FetchAnswerChecks) {
    const std::string rev = revision('1');
    const auto boundItem = fileItem(kItemA, rev, 3);
    const std::string cid = *boundItem.contentId;
    struct Case {
        const char* name;
        std::function<sync_model::ContentBytes()> answer;
        pfp::ExtensionError expected;
    };
    const auto unbound = fileProviderError(sync_model::ContentClientError::missingBoundMetadata());
    const Case cases[] = {
        {"no item", [&] { return sync_model::ContentBytes{cid, {1}, std::nullopt}; }, unbound},
        {"another item", [&] { return sync_model::ContentBytes{cid, {1}, fileItem(kItemB, rev, 1)}; }, unbound},
        {"another version", [&] { return sync_model::ContentBytes{cid, {1}, fileItem(kItemA, revision('2'), 1)}; },
         unbound},
        {"another content", [&] { return sync_model::ContentBytes{"sha256:x", {1}, boundItem}; }, unbound},
        {"a folder",
         [&] {
             auto folder = folderItem(kItemA, rev);
             // Given the expected content identifier, so the folder passes the binding checks and
             // is refused for its kind, with notAFile instead of the unbound error.
             folder.contentId = cid;
             return sync_model::ContentBytes{cid, {}, folder};
         },
         OrvelFileProviderError::notAFile(kItemA).extensionError()},
        {"digest mismatch",
         []() -> sync_model::ContentBytes { throw sync_model::ContentClientError::verifyFailed("sha256:e", "sha256:a"); },
         OrvelFileProviderError::contentVerificationFailed("sha256:e", "sha256:a").extensionError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onFetch = [&](const std::string&, const std::string&) { return c.answer(); };
        const auto result = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
        ASSERT_TRUE(result.error);
        // Errors are compared whole, not by code alone, because several of these refusals could
        // share a code and differ in the text.
        EXPECT_EQ(*result.error, c.expected);
        EXPECT_FALSE(result.file);
        EXPECT_EQ(result.progress->completedUnitCount(), 0);
        EXPECT_FALSE(world.refreshRequested());
        expectNoFaults(world);
    }
}

TEST(OrvelFileProviderExtensionTest, FetchRefusesATemporaryFolderOthersCanReach) {
    ExtensionWorld world;
    // The folder exists before the fetch with mode 0755, set explicitly so that the umask has no
    // say. The extension must neither use it nor leave fetched bytes in it, even though its own
    // files would be private.
    fs::create_directory(world.temporary);
    fs::permissions(world.temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    const std::string rev = revision('1');
    world.client->onFetch = [&](const std::string&, const std::string&) {
        auto item = fileItem(kItemA, rev, 1);
        return sync_model::ContentBytes{*item.contentId, {1}, item};
    };
    const auto result = world.host->fetchContents(kItemA, versionOf(kItemA, rev));
    EXPECT_EQ(codeOf(result.error), -2005);
    // The refusal has to come before a file is created, or be cleaned up after; either way nothing
    // may remain for others to list.
    EXPECT_TRUE(fs::is_empty(world.temporary));
    expectNoFaults(world);
}

// A private callback identifier is bound through the receipt of the version
// asked for, and later lookups of it reach the same item.
TEST(OrvelFileProviderExtensionTest, FetchOfPrivateIdentifierBindsItThroughTheReceipt) {
    // The callback identifier says nothing about which item it means; the receipt inside the
    // version names item A. Fetching with that receipt records the link, and the lookup that
    // failed before then succeeds.
    ExtensionWorld world;
    const std::string rev = revision('1');
    world.client->onFetch = [&](const std::string&, const std::string&) {
        auto item = fileItem(kItemA, rev, 1);
        return sync_model::ContentBytes{*item.contentId, {1}, item};
    };
    world.client->onItem = [&](const std::string&) { return fileItem(kItemA, rev, 1); };
    const std::string callbackID = "__fp/fs/fileID(7)";
    EXPECT_EQ(codeOf(world.host->item(callbackID).error), -2005);  // not bound yet
    const auto fetched = world.host->fetchContents(callbackID, versionOf(kItemA, rev));
    ASSERT_FALSE(fetched.error);
    const auto looked = world.host->item(callbackID);
    ASSERT_TRUE(looked.item);
    // Two requests for three calls: the first lookup could not be resolved and sent nothing. Both
    // requests name the stable identifier, so the worker does not see the private one.
    EXPECT_EQ(world.client->requests(), (std::vector<std::string>{"fetch " + kItemA + " " + rev, "item " + kItemA}));
    expectNoFaults(world);
}

// ---- Create ----

pfp::BasicFileProviderItem templateNamed(std::string name, std::string parent = kRoot,
                                         std::string id = "__fp/fs/fileID(42)") {
    pfp::BasicFileProviderItem item;
    item.identifier = std::move(id);
    item.parentIdentifier = std::move(parent);
    item.name = std::move(name);
    return item;
}

// Whether contents are given decides the kind: none makes a folder, and the request ends in " dir"
// instead of " file". The policy comes from the number of bytes sent, so 104857599 stays
// downloadEagerlyAndKeepDownloaded and 104857600 becomes r2Pointer.
TEST(OrvelFileProviderExtensionTest, CreateSendsTheKindAndPolicyFollowsTheBytesSent) {
    struct Case {
        const char* name;
        std::optional<std::size_t> contentsSize;
        ContentPolicy policy;
    };
    const Case cases[] = {
        {"no contents: a folder", std::nullopt, ContentPolicy::downloadLazily},
        {"one byte under the limit", std::size_t(kLimit - 1), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"at the limit", std::size_t(kLimit), ContentPolicy::r2Pointer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world(std::string(ExtensionWorld::runtime), std::chrono::minutes(5));
        world.client->onCreate = [&](const std::optional<std::string>& logicalID,
                                     const sync_model::ContentClient::Bytes& bytes, bool isDirectory) {
            const std::string id = logicalID.value_or("");
            // The worker answers with a file of size 1 whatever was sent, so the large case can
            // reach r2Pointer only through the bytes of the request.
            auto item = isDirectory ? folderItem(id, revision('3')) : fileItem(id, revision('3'), 1);
            EXPECT_EQ(bytes.size(), c.contentsSize.value_or(0));
            return sync_model::ContentCreateReceipt{item, std::nullopt};
        };
        std::optional<std::string> contents;
        if (c.contentsSize) contents = std::string(*c.contentsSize, 'x');
        const auto result = world.host->createItem(templateNamed("new"), 0, contents);
        ASSERT_TRUE(result.item) << (result.error ? result.error->what() : "");
        EXPECT_EQ(orvel(result.item).orvelPolicy(), c.policy);
        // No remaining fields and no wish to fetch tell the host that the item is complete as
        // answered; otherwise it would send the rest again or ask for the contents it has just
        // supplied.
        EXPECT_EQ(result.remainingFields, 0u);
        EXPECT_FALSE(result.shouldFetchContent);
        const auto requests = world.client->requests();
        ASSERT_EQ(requests.size(), 1u);
        // Under the root: no parent revision.
        EXPECT_TRUE(requests[0].starts_with("createReceipt " + kRoot + " - new "));
        EXPECT_TRUE(requests[0].ends_with(c.contentsSize ? " file" : " dir"));
        EXPECT_FALSE(world.refreshRequested());
        expectNoFaults(world);
    }
}

// These two templates are refused on their parent or name alone. Nothing was sent, so local and
// remote state cannot have drifted apart, and the test expects no refresh request, unlike a
// creation that fails at the worker.
TEST(OrvelFileProviderExtensionTest, CreateRefusalsBeforeTheWorkerLeaveNoRefreshRequest) {
    struct Case {
        const char* name;
        pfp::BasicFileProviderItem itemTemplate;
        pfp::ExtensionError expected;
    };
    const Case cases[] = {
        {"under the trash", templateNamed("new", kTrash),
         OrvelFileProviderError::reservedContainer(kTrash).extensionError()},
        {"an excluded name", templateNamed(".git"),
         OrvelFileProviderError::excludedFromFileProvider(".git").extensionError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        const auto result = world.host->createItem(c.itemTemplate, 0, std::nullopt);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(*result.error, c.expected);
        EXPECT_TRUE(world.client->requests().empty());
        EXPECT_FALSE(world.refreshRequested());
        expectNoFaults(world);
    }
}

// Once a mutation has been tried at the worker and failed, the extension cannot tell the host's
// view is still right, so it leaves a refresh request and writes one error to the mutation log.
// The three rows cover create, modify and delete, each with the log text that its error gives.
TEST(OrvelFileProviderExtensionTest, FailedMutationTasksLeaveRefreshRequestAndLog) {
    const std::string rev = revision('1');
    struct Case {
        const char* name;
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
        int code;
        std::string logged;
    };
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, rev, 1), ContentPolicy::downloadLazily));
    const Case cases[] = {
        {"create", [&](auto& host) { return host.createItem(templateNamed("new"), 0, std::string("x")).error; },
         -1004, "callback mutation failed: daemonUnreachable"},
        {"modify",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, std::string("x")).error;
         },
         -2005, "callback mutation failed: conflict: changed elsewhere"},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, versionOf(kItemA, rev)).error; }, -2005,
         "callback mutation failed: conflict: changed elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        // All three handlers throw in each world; a row reaches just the one that its own callback
        // uses. The create failure is an unreachable worker, the other two are conflicts, which
        // gives the codes -1004 and -2005.
        world.client->onCreate = [](const std::optional<std::string>&, const sync_model::ContentClient::Bytes&,
                                    bool) -> sync_model::ContentCreateReceipt {
            throw sync_model::DaemonError::daemonUnreachable();
        };
        world.client->onModify = [](const std::string&, const sync_model::ContentClient::Bytes&) -> ContentItem {
            throw sync_model::DaemonProtocolError::conflict("changed elsewhere");
        };
        world.client->onDelete = [](const std::string&) -> sync_model::ContentDeleteReceipt {
            throw sync_model::DaemonProtocolError::conflict("changed elsewhere");
        };
        EXPECT_EQ(codeOf(c.call(*world.host)), c.code);
        EXPECT_TRUE(world.refreshRequested());
        std::vector<std::string> logged;
        // Filtering by category and level leaves other log records out of the comparison, and
        // comparing whole vectors shows that the failure was logged once and not repeated further
        // up.
        for (const auto& record : world.sink->records()) {
            if (record.category == "mutation" && record.level == platform::log::Level::error) {
                logged.push_back(record.message);
            }
        }
        EXPECT_EQ(logged, std::vector<std::string>{c.logged});
        expectNoFaults(world);
    }
}

// Without a usable identity every callback but the root lookup fails at once
// with the reimport text, before the worker and without a refresh request.
TEST(OrvelFileProviderExtensionTest, CallbacksWithoutUsableIdentityFailWithTheReimportText) {
    // The arguments are valid ones that would pass the later checks, so the identity is the single
    // thing wrong in each call. Modify appears twice because contents and a rename are different
    // work behind one callback.
    const std::string rev = revision('1');
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, rev, 1), ContentPolicy::downloadLazily));
    const struct {
        const char* name;
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
    } callbacks[] = {
        {"fetch", [&](auto& host) { return host.fetchContents(kItemA, versionOf(kItemA, rev)).error; }},
        {"create", [&](auto& host) { return host.createItem(templateNamed("new"), 0, std::string("x")).error; }},
        {"modify",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, std::string("x")).error;
         }},
        {"rename",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::filename, std::nullopt).error;
         }},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, versionOf(kItemA, rev)).error; }},
    };
    // Spelled out in full instead of being taken from OrvelFileProviderError, so a change to the
    // text the user sees fails here.
    const pfp::ExtensionError reimport = pfp::ExtensionError::fileProvider(
        -1004, "Quillbank is safely reimporting this drive for the new identity generation; retry after migration "
               "completes.");
    // Two identities with five callbacks make ten worlds. A fresh world for each keeps a request
    // or a refresh left by one callback from being blamed on the next.
    for (const auto& epoch : {std::optional<std::string>(), std::optional<std::string>("runtime-0")}) {
        for (const auto& c : callbacks) {
            SCOPED_TRACE(std::string(c.name) + (epoch ? " with a stale identity" : " without identity"));
            ExtensionWorld world(epoch);
            EXPECT_EQ(c.call(*world.host), reimport);
            EXPECT_TRUE(world.client->requests().empty());
            EXPECT_FALSE(world.refreshRequested());
            expectNoFaults(world);
        }
    }
}

// A worker that reports the planned identifier reused retires the alias, so
// the next attempt of the same template proposes a new identifier.
TEST(OrvelFileProviderExtensionTest, IdentityReuseRetiresTheCreateAlias) {
    // A retry of a creation meets the alias recorded for its template. If the refused identifier
    // stayed there, the second attempt would propose it again and be refused in the same way
    // without end.
    ExtensionWorld world;
    std::vector<std::string> proposed;
    world.client->onCreate = [&](const std::optional<std::string>& logicalID, const sync_model::ContentClient::Bytes&,
                                 bool) -> sync_model::ContentCreateReceipt {
        proposed.push_back(logicalID.value_or(""));
        // Just the first proposal is refused, and the prefix identity_reuse in the conflict text
        // marks it as a taken identifier. The second proposal is accepted under whatever
        // identifier was sent.
        if (proposed.size() == 1) throw sync_model::DaemonProtocolError::conflict("identity_reuse: taken");
        return {folderItem(*logicalID, revision('3')), std::nullopt};
    };
    const auto first = world.host->createItem(templateNamed("new"), 0, std::nullopt);
    EXPECT_EQ(codeOf(first.error), -2005);
    const auto second = world.host->createItem(templateNamed("new"), 0, std::nullopt);
    ASSERT_TRUE(second.item);
    // Asserted before indexing, since fewer than two calls would make the next line read past the
    // end of the vector.
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_NE(proposed[0], proposed[1]);
    expectNoFaults(world);
}

// A drive whose items are created and deleted over and over, while some
// creations never get an answer and are given up, keeps its callback alias
// store under a fixed size: a deleted item leaves nothing, and the proposals
// of unanswered creations are held to the newest maxPendingAliases. The
// store starts with nearly that many proposals given up earlier, so that a
// few dozen cycles cross the limit; CallbackAliasStoreBench runs 10^6 cycles.
TEST(OrvelFileProviderExtensionTest, CreatedAndDeletedItemsKeepTheAliasStoreUnderAFixedSize) {
    using AliasStore = sync_model::FileProviderCallbackAliasStore;
    // The client handler separates the two kinds of creation by their contents, so one world can
    // run both in turn. Each cycle makes one item and deletes it, then proposes one that stays
    // unanswered.
    ExtensionWorld world;
    // The worker takes a creation of "x"; one of "y" never gets an answer.
    world.client->onCreate = [](const std::optional<std::string>& logicalID,
                                const sync_model::ContentClient::Bytes& bytes, bool) -> sync_model::ContentCreateReceipt {
        if (!logicalID || bytes != sync_model::ContentClient::Bytes{'x'}) {
            // An unreachable worker leaves the outcome unknown, so the proposal has to stay
            // pending for a retry. These are the entries that would pile up without a limit.
            throw sync_model::DaemonError::daemonUnreachable();
        }
        return {fileItem(*logicalID, revision('3'), 1), std::nullopt};
    };
    std::string deleting;
    // The receipt has to list the identifier that was deleted. It is made up by the extension for
    // each creation, so the handler reads it through a reference to a variable set just before the
    // delete.
    world.client->onDelete = [&deleting](const std::string&) {
        return sync_model::ContentDeleteReceipt{revision('4'), {deleting}};
    };
    constexpr int cycles = 40;
    // Twenty short of the limit. The 40 unanswered creations would bring the count to 20 above it
    // if nothing were dropped, so the second half of the cycles has to push out old entries.
    const std::size_t earlier = AliasStore::maxPendingAliases - cycles / 2;
    {
        AliasStore::Store seeded;
        for (std::size_t i = 0; i < earlier; ++i) {
            // The numbers start at 1000000 and the cycles use 2000000 upwards, so seeded and new
            // aliases cannot collide, and all have seven digits and thus equal length in the file.
            seeded.aliases.emplace("__fp/fs/fileID(" + std::to_string(1'000'000 + i) + ")",
                                   AliasStore::Entry{"item:" + std::string(64, 'c'), std::nullopt, std::nullopt,
                                                     AliasStore::EntryState::pending});
        }
        // Written before the first callback and into the group container that the world's
        // extension uses, so the extension begins with this store and not with an empty one.
        AliasStore::saveStore(seeded, world.containers.group);
    }
    const fs::path store = world.containers.group / ".quillbank-file-provider-callback-aliases.json";
    // Each pending alias as long as those made here (131 bytes), and room
    // for the one item alive at a time.
    const std::uintmax_t bound = AliasStore::maxPendingAliases * 131 + 512;
    std::uintmax_t largest = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Made and deleted through the drive.
        const std::string made = "__fp/fs/fileID(" + std::to_string(2'000'000 + 2 * cycle) + ")";
        const auto created = world.host->createItem(templateNamed("f.txt", kRoot, made), 0, std::string("x"));
        ASSERT_TRUE(created.item) << (created.error ? created.error->what() : "");
        deleting = created.item->itemIdentifier();
        const auto deleted = world.host->deleteItem(deleting, created.item->itemVersion());
        ASSERT_FALSE(deleted.error) << deleted.error->what();
        // Given up after the worker never answered.
        const std::string given = "__fp/fs/fileID(" + std::to_string(2'000'001 + 2 * cycle) + ")";
        // The odd numbers belong to the unanswered creations and the even ones to the items made
        // above: cycle 0 uses 2000000 and 2000001, cycle 39 uses 2000078 and 2000079.
        EXPECT_TRUE(world.host->createItem(templateNamed("g.txt", kRoot, given), 0, std::string("y")).error);
        // Measured after each cycle, since a store that grew too large and shrank again by the end
        // would pass a single check after the loop.
        largest = std::max(largest, fs::file_size(store));
    }
    EXPECT_LE(largest, bound);
    const auto kept = AliasStore::loadStore(world.containers.group);
    // Exactly the limit: fewer would mean that proposals were dropped too early, or that the
    // deletes took pending entries with them.
    EXPECT_EQ(kept.aliases.size(), AliasStore::maxPendingAliases);
    EXPECT_FALSE(kept.stableReceipts.has_value());
    // The newest proposals are kept, the oldest given up.
    EXPECT_TRUE(kept.aliases.contains("__fp/fs/fileID(" + std::to_string(2'000'001 + 2 * (cycles - 1)) + ")"));
    // The first seeded entry is among the oldest, and at least 20 had to go, so it must be missing
    // while the last unanswered one, 2000079, is still there.
    EXPECT_FALSE(kept.aliases.contains("__fp/fs/fileID(1000000)"));
}

// The contents file is measured before it is read: one past the maximum is
// refused with a text naming the sizes, and nothing reaches the worker.
TEST(OrvelFileProviderExtensionTest, ContentsAboveTheMaximumAreRefusedBeforeReading) {
    // The extension is called directly with a path, as passing contents through the host would
    // mean building a string of more than 1 GiB.
    ExtensionWorld world;
    const fs::path big = world.scratch / "big";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Extending an empty file by ftruncate sets its size without writing data, so the test
        // needs neither the disk space nor the time for 1073741825 bytes.
        ASSERT_EQ(::ftruncate(fd, off_t(OrvelFileProviderExtension::maximumContentsBytes + 1)), 0);  // sparse
        ::close(fd);
    }
    // One promise for each callback. A second completion would make set_value throw
    // std::future_error, as a promise can be satisfied once.
    std::promise<std::optional<pfp::ExtensionError>> created, modified;
    world.extension->createItem(std::make_shared<pfp::BasicFileProviderItem>(templateNamed("big")), 0, big,
                                [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError> e) {
                                    created.set_value(e);
                                });
    auto item = fileItem(kItemA, revision('1'), 1);
    world.extension->modifyItem(OrvelItem::make(item, ContentPolicy::downloadLazily), versionOf(kItemA, revision('1')),
                                pfp::ItemFields::contents, big,
                                [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError> e) {
                                    modified.set_value(e);
                                });
    for (auto* answer : {&created, &modified}) {
        // The future may be taken after the value was set, so it does not matter which callback
        // finishes first or whether both are done before this loop begins.
        auto future = answer->get_future();
        // A bounded wait turns a completion that does not come into a failed assertion instead of
        // a test that hangs.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto error = future.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -2005);
        EXPECT_EQ(error->localizedDescription(),
                  "The file is too large to sync: 1073741825 bytes, more than the maximum of 1073741824 bytes");
    }
    EXPECT_TRUE(world.client->requests().empty());
    // Different from a refused trash move: an oversized file leaves a refresh request although the
    // worker was not asked.
    EXPECT_TRUE(world.refreshRequested());
}

TEST(OrvelFileProviderExtensionTest, ReadContentsFileBoundary) {
    ExtensionWorld world;
    const fs::path file = world.scratch / "f";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fputs("12345", out);
    std::fclose(out);
    // The maximum is inclusive: five bytes are read with a limit of 5 and refused with a limit of
    // 4. Too large has an error type of its own, while a path that is not a regular file gives
    // std::system_error.
    EXPECT_EQ(OrvelFileProviderExtension::readContentsFile(file, 5).size(), 5u);
    EXPECT_THROW(OrvelFileProviderExtension::readContentsFile(file, 4), ContentsFileError);
    EXPECT_THROW(OrvelFileProviderExtension::readContentsFile(world.scratch, 100), std::system_error);
    const fs::path pipe = world.scratch / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer appears, and there is none here.
    // The call has to fail promptly, or a pipe handed over as contents would hold up a thread for
    // good.
    EXPECT_THROW(OrvelFileProviderExtension::readContentsFile(pipe, 100), std::system_error);  // no writer: no wait
}

// The refusal text names both sizes and nothing else, both when the size is
// known before reading and when the file turns out longer while it is read.
// A procfs file stands for the latter: it reports a size of 0 and holds more.
TEST(OrvelFileProviderExtensionTest, ContentsFileRefusalTexts) {
    ExtensionWorld world;
    const fs::path five = world.scratch / "five";
    {
        std::FILE* out = std::fopen(five.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("12345", out);
        std::fclose(out);
    }
    // Each process can read its own status through this path, and its text is far longer than the
    // limit of 16 bytes used below.
    const fs::path growing = "/proc/self/status";
    struct Case {
        const char* name;
        fs::path file;
        std::uint64_t maximum;
        ContentsFileError expected;
        const char* text;
    };
    std::vector<Case> cases = {
        {"known before reading", five, 4, ContentsFileError::tooLarge(5, 4),
         "The file is too large to sync: 5 bytes, more than the maximum of 4 bytes"},
    };
    std::error_code noProcfs;
    // The overload with an error code does not throw when procfs is missing; it returns the
    // largest value and sets the code. Both are checked, and a system without such a file fails
    // the test openly instead of skipping the case.
    if (fs::file_size(growing, noProcfs) == 0 && !noProcfs) {
        // The size named is 17, the limit plus one, not the full length of the file: reading stops
        // as soon as one byte more than allowed has arrived. A check of the reported size alone
        // would let this file through, as 0 is below 16.
        cases.push_back({"grown while read", growing, 16, ContentsFileError::tooLarge(17, 16),
                         "The file is too large to sync: 17 bytes, more than the maximum of 16 bytes"});
    } else {
        ADD_FAILURE() << "no procfs file reporting size 0 to stand for a growing file";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            OrvelFileProviderExtension::readContentsFile(c.file, c.maximum);
            ADD_FAILURE() << "read whole";
        } catch (const ContentsFileError& error) {
            EXPECT_EQ(error, c.expected);
            EXPECT_STREQ(error.what(), c.text);
            // The same text has to survive the mapping to the host's error, because the
            // description is what a user gets to see. The code is -2005, as for the other refusals
            // that a retry does not cure by itself.
            const auto mapped = mutationError(error, world.environment().mutationLog);
            EXPECT_EQ(mapped.code(), -2005);
            EXPECT_EQ(mapped.localizedDescription(), std::string(c.text));
        }
    }
}

// ---- Modify ----
// ---- Modify ----

TEST(OrvelFileProviderExtensionTest, ModifyTable) {
    // Revisions 1, 2 and 3 mark the state before, after the contents and after the rename. In the
    // row with both, the rename must name 2: sent with 1 it would be based on a revision that the
    // contents have just replaced.
    const std::string base = revision('1');
    const std::string afterContents = revision('2');
    const std::string afterRename = revision('3');
    struct Case {
        const char* name;
        std::uint32_t fields;
        std::optional<std::string> contents;
        // The parent is used by the worker call or refused, depending on the row: item B is passed
        // on, the trash is refused by name, and a private identifier without a recorded item
        // cannot be resolved.
        std::string parent;
        bool renameFails;
        std::vector<std::string> requests;
        int code;
        // Tells apart refusals ahead of the task, which leave no refresh request, from a rename
        // that the worker refuses after the contents were taken, which does.
        bool refresh;
        // The error's description, where the case names one.
        std::optional<std::string> description = std::nullopt;
    };
    const std::string parent = kItemB;
    const std::string trashRefusal =
        "Refused to create or move synced content beneath File Provider's reserved container "
        "'NSFileProviderTrashContainerItemIdentifier'.";
    const Case cases[] = {
        {"tags only: the same item, no call", pfp::ItemFields::tagData, std::nullopt, kRoot, false, {}, 0, false},
        {"rename only", pfp::ItemFields::filename, std::nullopt, parent, false,
         {"rename " + kItemA + " " + base + " " + parent + " renamed.txt"}, 0, false},
        {"contents only", pfp::ItemFields::contents, "abc", kRoot, false,
         {"modify " + kItemA + " " + base + " 3"}, 0, false},
        // Contents and a new name: both reach the worker, the rename at the
        // revision the contents produced.
        {"contents and rename", pfp::ItemFields::contents | pfp::ItemFields::filename, "abc", parent, false,
         {"modify " + kItemA + " " + base + " 3", "rename " + kItemA + " " + afterContents + " " + parent +
                                                     " renamed.txt"},
         0, false},
        {"contents and a refused rename", pfp::ItemFields::contents | pfp::ItemFields::parentItemIdentifier, "abc",
         parent, true,
         {"modify " + kItemA + " " + base + " 3", "rename " + kItemA + " " + afterContents + " " + parent +
                                                     " renamed.txt"},
         -2005, true},
        {"move into the trash", pfp::ItemFields::parentItemIdentifier, std::nullopt, kTrash, false, {}, -2005, false,
         trashRefusal},
        // A move refused before the task refuses the contents sent with it.
        {"contents and a move into the trash", pfp::ItemFields::contents | pfp::ItemFields::parentItemIdentifier,
         "abc", kTrash, false, {}, -2005, false, trashRefusal},
        {"contents and a new parent that cannot be resolved",
         pfp::ItemFields::contents | pfp::ItemFields::parentItemIdentifier, "abc", "__fp/fs/fileID(99)", false, {},
         -2005, false,
         "Quillbank could not safely resolve the local File Provider alias __fp/fs/fileID(99); refresh the drive and "
         "retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onModify = [&](const std::string&, const sync_model::ContentClient::Bytes& bytes) {
            return fileItem(kItemA, afterContents, std::int64_t(bytes.size()));
        };
        world.client->onRename = [&](const std::string&, const std::string& newParent,
                                     const std::string& name) -> ContentItem {
            // The contents step has succeeded when this is thrown, so the item at the worker is
            // already at revision 2. Both requests appear in the expected list, and the host is
            // told -2005 for the whole change.
            if (c.renameFails) throw sync_model::DaemonProtocolError::conflict("changed elsewhere");
            auto item = fileItem(kItemA, afterRename, 3, name);
            item.parent = newParent;
            return item;
        };
        // The item has the new name in all rows, even where the filename field is not set. The
        // contents-only row would gain a rename request if the extension compared names instead of
        // reading the fields mask.
        auto sent = pfp::BasicFileProviderItem::copyOf(*OrvelItem::make(fileItem(kItemA, base, 3, "renamed.txt"),
                                                                        ContentPolicy::downloadLazily));
        sent.parentIdentifier = c.parent;
        const auto result = world.host->modifyItem(sent, versionOf(kItemA, base), c.fields, c.contents);
        // Order matters in this comparison: modify has to come before rename, since the rename is
        // based on the revision that modify returns.
        EXPECT_EQ(world.client->requests(), c.requests);
        EXPECT_EQ(codeOf(result.error), c.code);
        EXPECT_EQ(world.refreshRequested(), c.refresh);
        if (c.code == 0) {
            ASSERT_TRUE(result.item);
            if (c.requests.empty()) {
                // Reached by the tags-only row, where a change the worker does not store is
                // accepted by returning the item at its old version.
                EXPECT_EQ(result.item->itemVersion(), sent.version);
            } else if ((c.fields & pfp::ItemFields::filename) != 0) {
                EXPECT_EQ(result.item->filename(), "renamed.txt");
                // The answer must carry the version of the last step. At revision 2 the host's
                // next change would start from a base that is already out of date.
                EXPECT_EQ(orvel(result.item).model().version, afterRename);
            }
            // Zero tells the host that the fields were dealt with, tags included; a remaining
            // field would be offered again.
            EXPECT_EQ(result.remainingFields, 0u);
        }
        if (std::string(c.name) == "move into the trash") {
            EXPECT_EQ(*result.error, OrvelFileProviderError::reservedContainer(kTrash).extensionError());
        }
        if (c.description) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->localizedDescription(), c.description);
        }
        expectNoFaults(world);
    }
}

// Contents and a rename in one modify: the alias store ends at the rename's
// revision, so a later delete that falls back to the recorded revision names
// the revision the item really has.
TEST(OrvelFileProviderExtensionTest, ContentsAndRenameRecordTheRenamesRevision) {
    const std::string base = revision('1');
    const std::string afterContents = revision('2');
    const std::string afterRename = revision('3');
    ExtensionWorld world;
    world.client->onModify = [&](const std::string&, const sync_model::ContentClient::Bytes& bytes) {
        return fileItem(kItemA, afterContents, std::int64_t(bytes.size()));
    };
    world.client->onRename = [&](const std::string&, const std::string& newParent, const std::string& name) {
        auto item = fileItem(kItemA, afterRename, 3, name);
        item.parent = newParent;
        return item;
    };
    world.client->onDelete = [](const std::string&) { return sync_model::ContentDeleteReceipt{revision('7'), {kItemA}}; };
    auto sent = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, base, 3, "renamed.txt"), ContentPolicy::downloadLazily));
    sent.parentIdentifier = kItemB;
    // Runs both steps, so the alias store is written for a change that passes through revision 2
    // on its way to 3.
    const auto modified = world.host->modifyItem(sent, versionOf(kItemA, base),
                                                 pfp::ItemFields::contents | pfp::ItemFields::filename, "abc");
    ASSERT_FALSE(modified.error);
    // With the content version left empty, the delete must fall back. The receipt passed is the
    // old one for revision 1, and the recorded revision 3 has to win over it, as in the row of
    // DeleteRevisionTable with a recorded 9.
    const auto deleted = world.host->deleteItem(kItemA, pfp::ItemVersion{"", versionOf(kItemA, base).metadataVersion},
                                                pfp::DeleteItemOptions::recursive);
    ASSERT_FALSE(deleted.error);
    // If the store had stopped at the contents step, the request would name revision 2 and a real
    // worker would see a base that is no longer current. Here "-" stands where a separate
    // historical revision would be.
    EXPECT_EQ(world.client->requests().back(), "deleteReceipt " + kItemA + " " + afterRename + " - recursive");
    expectNoFaults(world);
}

// The answer to a rename does not look at the kind, so this folder gets
// downloadEagerlyAndKeepDownloaded. Lookup and create both give a folder downloadLazily, and a
// shared helper for the policy would have to keep that difference.
TEST(OrvelFileProviderExtensionTest, RenamedFolderPolicyLooksOnlyAtSize) {
    ExtensionWorld world;
    world.client->onRename = [](const std::string&, const std::string&, const std::string&) {
        return folderItem(kItemA, revision('3'));
    };
    auto sent = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(folderItem(kItemA, revision('1')), ContentPolicy::downloadLazily));
    const auto result =
        world.host->modifyItem(sent, versionOf(kItemA, revision('1')), pfp::ItemFields::filename, std::nullopt);
    ASSERT_TRUE(result.item);
    EXPECT_EQ(orvel(result.item).orvelPolicy(), ContentPolicy::downloadEagerlyAndKeepDownloaded);
    expectNoFaults(world);
}

// ---- Delete ----

TEST(OrvelFileProviderExtensionTest, DeleteRevisionTable) {
    // This receipt names item A at revision 1, so a result of 1 in the table comes from the
    // receipt and a result of 9 from the recorded revision.
    const auto receipt = versionOf(kItemA, revision('1')).metadataVersion;
    struct Case {
        std::string metadata;
        std::string logicalID;
        std::optional<std::string> recorded;
        std::optional<std::string> expected;
    };
    // A receipt that is present must be readable and name the same item, or the result is empty
    // even when a revision is recorded. Past that check the recorded revision wins: receipt 1 with
    // recorded 9 gives 9. The receipt's own revision is used when the recorded one is absent or
    // empty. With no receipt, the recorded revision stands alone.
    const Case cases[] = {
        {"", kItemA, std::nullopt, std::nullopt},
        {"", kItemA, revision('9'), revision('9')},
        {"not a receipt", kItemA, revision('9'), std::nullopt},
        {receipt, kItemB, revision('9'), std::nullopt},
        {receipt, kItemA, revision('9'), revision('9')},
        {receipt, kItemA, std::string(), revision('1')},
        {receipt, kItemA, std::nullopt, revision('1')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OrvelFileProviderExtension::deleteRevision(c.metadata, c.logicalID, c.recorded), c.expected)
            << c.metadata.size() << " " << c.logicalID << " " << c.recorded.value_or("(none)");
    }
}

// A base version that is not empty is used as it is, and a fallback does not replace it. The
// fallback applies to recursive deletes: an empty base with "f" gives "f" when recursive and is
// refused otherwise. An empty fallback counts as a missing one.
TEST(OrvelFileProviderExtensionTest, DeleteBaseVersionTable) {
    EXPECT_EQ(OrvelFileProviderExtension::deleteBaseVersion("r", false, std::nullopt), "r");
    EXPECT_EQ(OrvelFileProviderExtension::deleteBaseVersion("r", true, "f"), "r");
    EXPECT_EQ(OrvelFileProviderExtension::deleteBaseVersion("", true, "f"), "f");
    const struct {
        bool recursive;
        std::optional<std::string> revision;
        const char* field;
    } refusals[] = {{true, std::nullopt, "historical baseVersion"},
                    {true, std::string(), "historical baseVersion"},
                    {false, "f", "baseVersion"}};
    for (const auto& c : refusals) {
        try {
            // The name of the missing field shows which rule refused the call: "historical
            // baseVersion" when a recursive delete had no usable fallback, "baseVersion" when a
            // delete of a single item came without a base.
            OrvelFileProviderExtension::deleteBaseVersion("", c.recursive, c.revision);
            ADD_FAILURE() << c.field;
        } catch (const sync_model::DaemonProtocolError& error) {
            EXPECT_EQ(error, sync_model::DaemonProtocolError::missingField(c.field));
        }
    }
}

// Joins the two functions tested above with the request that results. The words after the
// identifier are the base revision, the historical revision or "-", and the scope. When the base 5
// differs from the receipt's 1, both are sent; when the base was itself taken from the receipt,
// the historical place stays "-".
TEST(OrvelFileProviderExtensionTest, DeleteTable) {
    const std::string rev = revision('1');
    struct Case {
        const char* name;
        pfp::ItemVersion base;
        std::uint32_t options;
        std::vector<std::string> requests;
        int code;
        bool refresh;
    };
    const auto receipt = versionOf(kItemA, rev).metadataVersion;
    const Case cases[] = {
        {"plain", versionOf(kItemA, rev), 0, {"deleteReceipt " + kItemA + " " + rev + " - single"}, 0, false},
        {"non-recursive without base revision", pfp::ItemVersion{"", receipt}, 0, {}, -2005, true},
        {"recursive without base revision: the receipt's", pfp::ItemVersion{"", receipt},
         pfp::DeleteItemOptions::recursive, {"deleteReceipt " + kItemA + " " + rev + " - recursive"}, 0, false},
        {"recursive with another base revision: historical", pfp::ItemVersion{revision('5'), receipt},
         pfp::DeleteItemOptions::recursive,
         {"deleteReceipt " + kItemA + " " + revision('5') + " " + rev + " recursive"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onDelete = [](const std::string&) {
            return sync_model::ContentDeleteReceipt{revision('7'), {kItemA}};
        };
        const auto result = world.host->deleteItem(kItemA, c.base, c.options);
        EXPECT_EQ(world.client->requests(), c.requests);
        EXPECT_EQ(codeOf(result.error), c.code);
        EXPECT_EQ(world.refreshRequested(), c.refresh);
        // A refused delete must not show its unit as done, or the host's progress would claim a
        // deletion that was not even requested.
        EXPECT_EQ(result.progress->completedUnitCount(), c.code == 0 ? 1 : 0);
        if (c.code != 0) {
            // Compared with the mapped missingField error, so the refusal without a base revision
            // keeps its own text and is not confused with a conflict, which shares the code -2005.
            EXPECT_EQ(result.error->localizedDescription(),
                      fileProviderError(sync_model::DaemonProtocolError::missingField("baseVersion"))
                          .localizedDescription());
        }
        expectNoFaults(world);
    }
}

// The base revision text is the base version's content version read as
// UTF-8: ill-formed bytes reach the worker as U+FFFD, the rest unchanged.
TEST(OrvelFileProviderExtensionTest, BaseRevisionTextsAreRepairedUtf8) {
    // The byte FF cannot occur in UTF-8, and C3 begins a two-byte sequence that ends here, so each
    // becomes one U+FFFD, the bytes EF BF BD. The literals are split because a hex escape takes in
    // following hex digits, and "\xFFcd" would be read as one escape.
    const pfp::ItemVersion base{"ab\xFF" "cd\xC3", versionOf(kItemA, revision('1')).metadataVersion};
    const std::string repaired = "ab\xEF\xBF\xBD" "cd\xEF\xBF\xBD";
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, revision('1'), 1, "renamed.txt"), ContentPolicy::downloadLazily));
    struct Case {
        const char* name;
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
        std::string request;
    };
    // Modify, rename and delete each build their own request, so each has a row to show that the
    // repair is applied on its path. The rename row ends after the revision, as the parent and
    // name that follow are not the point here.
    const Case cases[] = {
        {"contents", [&](auto& host) { return host.modifyItem(item, base, pfp::ItemFields::contents, "abc").error; },
         "modify " + kItemA + " " + repaired + " 3"},
        {"rename",
         [&](auto& host) { return host.modifyItem(item, base, pfp::ItemFields::filename, std::nullopt).error; },
         "rename " + kItemA + " " + repaired + " "},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, base).error; },
         "deleteReceipt " + kItemA + " " + repaired + " - single"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        world.client->onModify = [](const std::string&, const sync_model::ContentClient::Bytes&) {
            return fileItem(kItemA, revision('2'), 3);
        };
        world.client->onRename = [](const std::string&, const std::string&, const std::string& name) {
            return fileItem(kItemA, revision('2'), 1, name);
        };
        world.client->onDelete = [](const std::string&) { return sync_model::ContentDeleteReceipt{revision('7'), {}}; };
        // The odd bytes must not make the callback fail by themselves; judging whether the base is
        // current is left to the worker, whose handlers here accept anything.
        EXPECT_EQ(codeOf(c.call(*world.host)), 0);
        const auto requests = world.client->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].starts_with(c.request)) << requests[0];
        expectNoFaults(world);
    }
}

// ---- Completions that throw ----

// A completion of the host that throws after it was called ends no thread of
// the pool: the throw is logged to the mutation log, the completion is not
// called again, and later callbacks run as before.
TEST(OrvelFileProviderExtensionTest, ACompletionThatThrowsIsLoggedAndThePoolGoesOn) {
    // The completions are called on the pool's threads, where an exception that escaped would end
    // the process through std::terminate. The test uses the extension directly so that it can
    // supply completions that throw.
    ExtensionWorld world;
    const std::string rev = revision('1');
    world.client->onItem = [&](const std::string&) { return fileItem(kItemA, rev, 1); };
    world.client->onFetch = [&](const std::string&, const std::string&) {
        auto item = fileItem(kItemA, rev, 1);
        return sync_model::ContentBytes{*item.contentId, {1}, item};
    };
    world.client->onCreate = [](const std::optional<std::string>& logicalID, const sync_model::ContentClient::Bytes&,
                                bool) {
        return sync_model::ContentCreateReceipt{folderItem(logicalID.value_or(""), revision('3')), std::nullopt};
    };
    world.client->onModify = [](const std::string&, const sync_model::ContentClient::Bytes& bytes) {
        return fileItem(kItemA, revision('2'), std::int64_t(bytes.size()));
    };
    world.client->onDelete = [](const std::string&) { return sync_model::ContentDeleteReceipt{revision('7'), {}}; };
    const fs::path contents = world.scratch / "contents";
    {
        std::FILE* out = std::fopen(contents.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("abc", out);
        std::fclose(out);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> calls;
    // Counts the call, then throws: a std::exception, or a value that is none.
    const auto answered = [&](const std::string& name, bool standard) {
        {
            std::lock_guard lock(mutex);
            ++calls[name];
        }
        changed.notify_all();
        if (standard) throw std::runtime_error("host refused the " + name);
        // An int is not derived from std::exception, so catching std::exception alone would miss
        // it. It has no text to log, which is why fetch and modify appear below as "unknown
        // error".
        throw 5;
    };
    auto& extension = *world.extension;
    const auto item = OrvelItem::make(fileItem(kItemA, rev, 1), ContentPolicy::downloadLazily);
    extension.item(kItemA, [&](pfp::ItemPointer, std::optional<pfp::ExtensionError>) { answered("item", true); });
    extension.fetchContents(kItemA, versionOf(kItemA, rev),
                            [&](std::optional<fs::path>, pfp::ItemPointer, std::optional<pfp::ExtensionError>) {
                                answered("fetch", false);
                            });
    extension.createItem(std::make_shared<pfp::BasicFileProviderItem>(templateNamed("new")), 0, std::nullopt,
                         [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError>) {
                             answered("create", true);
                         });
    extension.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, contents,
                         [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError>) {
                             answered("modify", false);
                         });
    extension.deleteItem(kItemA, versionOf(kItemA, rev), 0,
                         [&](std::optional<pfp::ExtensionError>) { answered("delete", true); });
    {
        std::unique_lock lock(mutex);
        // The names are map keys, so the size reaches 5 once each of the callbacks has called its
        // completion. A second call would not change the size; that is checked through the counts
        // at the end.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return calls.size() == 5; }));
    }

    // Both threads of the pool still run callbacks.
    for (int i = 0; i < 2; ++i) {
        // Two successful lookups after five throws show that the pool goes on taking work, and
        // world.host gets its completions as usual.
        const auto later = world.host->item(kItemA);
        EXPECT_TRUE(later.item);
        EXPECT_FALSE(later.error);
    }
    // Everything posted has run once the pool is gone.
    world.host.reset();
    // The log is written after the completion has thrown, so the wait on the counts does not prove
    // that the five log lines exist yet. Tearing down the pool does, and after it neither the map
    // nor the records are still being changed by a task.
    world.extension.reset();
    world.executor.reset();
    // A count of 2 would mean that the extension took the throw for a failure of its own work and
    // called the completion again with an error.
    EXPECT_EQ(calls, (std::map<std::string, int>{{"create", 1}, {"delete", 1}, {"fetch", 1}, {"item", 1},
                                                 {"modify", 1}}));
    // A multiset, because the pool does not fix the order of the lines and "unknown error" has to
    // be counted twice.
    std::multiset<std::string> logged;
    for (const auto& record : world.sink->records()) {
        if (record.message.starts_with("callback task failed: ")) {
            EXPECT_EQ(record.category, "mutation");
            EXPECT_EQ(record.level, platform::log::Level::error);
            logged.insert(record.message);
        }
    }
    EXPECT_EQ(logged, (std::multiset<std::string>{"callback task failed: host refused the create",
                                                  "callback task failed: host refused the delete",
                                                  "callback task failed: host refused the item",
                                                  "callback task failed: unknown error",
                                                  "callback task failed: unknown error"}));
}

// ---- Leases held by another process ----

const test_support::ForkedChild::RegisterRole holdLifecycleRole(
    "extension: hold the lifecycle lease", [](const test_support::ForkedChild::Channel& channel,
                                              const std::vector<std::string>& arguments) {
        // The lease is held by this local until the role returns. It is taken before ready(), so
        // the parent cannot begin its callbacks while the lock is still free, and awaitRelease()
        // keeps it held until the parent has finished.
        auto lease = sync_model::FileProviderLifecycleLease::acquireExclusive(fs::path(arguments.at(0)));
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

const test_support::ForkedChild::RegisterRole holdMutationRole(
    "extension: hold the mutation lease", [](const test_support::ForkedChild::Channel& channel,
                                             const std::vector<std::string>& arguments) {
        // Works like the lifecycle role but takes the other lease, so the parent can show which
        // callbacks depend on which lock.
        auto lease = sync_model::FileProviderMutationLease::acquireExclusive(fs::path(arguments.at(0)));
        channel.ready();
        channel.awaitRelease();
        return 0;
    });

// The callbacks must not wait for a lease: the holder lets go just at the end of the loop body, so
// a callback that waited could not finish in time. Lookups need the lifecycle lease alone and go
// on while the mutation lease is taken; fetch, create, modify and delete fail with -1004 in both
// cases.
TEST(OrvelFileProviderExtensionTest, CallbacksFailAtOnceWhileAnotherProcessHoldsALeaseExclusively) {
    struct Case {
        const char* role;
        bool lookupRefused;  // item lookups take only the lifecycle lease
    };
    const Case cases[] = {{"extension: hold the lifecycle lease", true},
                          {"extension: hold the mutation lease", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        ExtensionWorld world;
        world.client->onItem = [](const std::string&) { return fileItem(kItemA, revision('1'), 1); };
        // The child works on the lock files in this world's control container, so it is started
        // after the world, and the callbacks begin only when it reports that it holds the lease.
        test_support::ForkedChild holder(c.role, {world.containers.control.string()});
        ASSERT_TRUE(holder.awaitReady());

        const auto version = versionOf(kItemA, revision('1'));
        const auto item = pfp::BasicFileProviderItem::copyOf(
            *OrvelItem::make(fileItem(kItemA, revision('1'), 1), ContentPolicy::downloadLazily));
        const auto lookup = world.host->item(kItemA);
        EXPECT_EQ(codeOf(lookup.error), c.lookupRefused ? -1004 : 0);
        // The root still answers: read-only while the lifecycle lease is out of reach.
        const auto root = world.host->item(kRoot);
        ASSERT_TRUE(root.item);
        EXPECT_FALSE(root.error);
        EXPECT_EQ(root.item->capabilities(),
                  c.lookupRefused ? pfp::ItemCapabilities::allowsReading : OrvelItem::defaultCapabilities);
        EXPECT_EQ(root.progress->completedUnitCount(), 1);
        EXPECT_EQ(codeOf(world.host->fetchContents(kItemA, version).error), -1004);
        EXPECT_EQ(codeOf(world.host->createItem(templateNamed("new"), 0, std::string("x")).error), -1004);
        EXPECT_EQ(codeOf(world.host->modifyItem(item, version, pfp::ItemFields::contents, std::string("x")).error),
                  -1004);
        EXPECT_EQ(codeOf(world.host->deleteItem(kItemA, version).error), -1004);
        const auto requests = world.client->requests();
        // With the mutation lease held, the one request is the lookup of item A. The root sends
        // none, and the four refused callbacks stop before the worker.
        EXPECT_EQ(requests.size(), c.lookupRefused ? 0u : 1u);
        // Nothing was tried at the worker, so a refusal for want of a lease is not a failed
        // mutation and asks for no refresh.
        EXPECT_FALSE(world.refreshRequested());

        holder.release();
        // Exit code 0 shows that the child held its lease to the end and left by the normal path;
        // a failure inside it could otherwise make the checks above pass or fail for the wrong
        // reason.
        EXPECT_EQ(holder.wait(), 0);
        expectNoFaults(world);
    }
}

// Exits with one bit per lock file given, set when another process holds that
// file (an exclusive attempt would have to wait).
const test_support::ForkedChild::RegisterRole probeLocksRole(
    "extension: probe locks", [](const test_support::ForkedChild::Channel&, const std::vector<std::string>& paths) {
        int held = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // no lock file: nobody holds it
            // An exclusive attempt conflicts with a shared lock as well as an exclusive one, and
            // LOCK_NB makes it return at once instead of waiting. If the attempt succeeds, closing
            // the descriptor gives the lock back.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                // Any other error says nothing about a holder. The exit code 64 lies outside the
                // range 0 to 3 that two paths can give, so the caller's range check reports it.
                if (errno != EWOULDBLOCK) return 64;
                // The bit is the position of the path in the arguments: with the second file held
                // alone the result is 2, with both held it is 3.
                held |= 1 << i;
            }
            ::close(fd);
        }
        return held;
    });

// Both members start as false, so LocksHeld{} means that no lease is held. The comparison is
// needed to compare vectors of it, and the stream operator lets a failed expectation print which
// lease was wrong.
struct LocksHeld {
    bool lifecycle = false;
    bool mutation = false;
    friend bool operator==(const LocksHeld&, const LocksHeld&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LocksHeld& held) {
        return out << "lifecycle " << held.lifecycle << ", mutation " << held.mutation;
    }
};

// What another process finds of the extension's two leases.
LocksHeld locksSeenFromAnotherProcess(const ExtensionWorld& world) {
    // The order of the two paths fixes the meaning of the exit code: lifecycle is bit 0 and
    // mutation bit 1, so a code of 1 becomes {true, false}. Swapping the paths would swap the
    // members without an error.
    test_support::ForkedChild probe(
        "extension: probe locks",
        {(world.containers.control / std::string(sync_model::FileProviderLifecycleLease::lifecycleLockName)).string(),
         (world.containers.control / std::string(sync_model::FileProviderMutationLease::mutationLockName)).string()});
    const int code = probe.wait();
    // A code outside 0 to 3 means that the probe itself went wrong, and the leases read from its
    // bits could then not be relied on.
    EXPECT_TRUE(code >= 0 && code < 4) << code;
    return {(code & 1) != 0, (code & 2) != 0};
}

// While its worker call runs, each callback holds the shared leases its kind
// takes (another process cannot take them exclusively); once it completed,
// none is held.
TEST(OrvelFileProviderExtensionTest, WorkerCallsRunUnderTheLeasesOfTheirCallback) {
    // The client's handlers run in the middle of a callback, which makes them the place to look at
    // the locks from outside. The expected answers follow the kind of work: lookup and fetch show
    // the lifecycle lease alone, the mutations show both.
    const std::string rev = revision('1');
    const auto item = pfp::BasicFileProviderItem::copyOf(
        *OrvelItem::make(fileItem(kItemA, rev, 1, "renamed.txt"), ContentPolicy::downloadLazily));
    struct Case {
        const char* name;
        std::function<std::optional<pfp::ExtensionError>(pfp::ScriptedFileProviderHost&)> call;
        LocksHeld during;
    };
    const Case cases[] = {
        {"item lookup", [&](auto& host) { return host.item(kItemA).error; }, {true, false}},
        // A fetch lets go of the mutation lease once its task has started.
        {"fetch", [&](auto& host) { return host.fetchContents(kItemA, versionOf(kItemA, rev)).error; },
         {true, false}},
        {"create", [&](auto& host) { return host.createItem(templateNamed("new"), 0, std::string("x")).error; },
         {true, true}},
        {"modify",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::contents, std::string("x")).error;
         },
         {true, true}},
        {"rename",
         [&](auto& host) {
             return host.modifyItem(item, versionOf(kItemA, rev), pfp::ItemFields::filename, std::nullopt).error;
         },
         {true, true}},
        {"delete", [&](auto& host) { return host.deleteItem(kItemA, versionOf(kItemA, rev)).error; }, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        std::vector<LocksHeld> seen;
        // Starts a child and waits for its result, so the callback is held inside its worker call
        // while the locks are examined and cannot release them in between.
        const auto probe = [&] { seen.push_back(locksSeenFromAnotherProcess(world)); };
        world.client->onItem = [&](const std::string&) {
            probe();
            return fileItem(kItemA, rev, 1);
        };
        world.client->onFetch = [&](const std::string&, const std::string&) {
            probe();
            auto fetched = fileItem(kItemA, rev, 1);
            return sync_model::ContentBytes{*fetched.contentId, {1}, fetched};
        };
        world.client->onCreate = [&](const std::optional<std::string>& logicalID,
                                     const sync_model::ContentClient::Bytes&, bool) {
            probe();
            return sync_model::ContentCreateReceipt{fileItem(logicalID.value_or(""), revision('3'), 1), std::nullopt};
        };
        world.client->onModify = [&](const std::string&, const sync_model::ContentClient::Bytes&) {
            probe();
            return fileItem(kItemA, revision('2'), 1);
        };
        world.client->onRename = [&](const std::string&, const std::string&, const std::string& name) {
            probe();
            return fileItem(kItemA, revision('2'), 1, name);
        };
        world.client->onDelete = [&](const std::string&) {
            probe();
            return sync_model::ContentDeleteReceipt{revision('7'), {kItemA}};
        };
        EXPECT_EQ(codeOf(c.call(*world.host)), 0);
        // Probed once more after the callback has answered, when a lease still held would block
        // another process from taking it exclusively.
        probe();
        // Two entries and no more: one from the single worker call and one from after it. A
        // callback that called the worker twice, or not at all, would change the length and fail
        // as well.
        EXPECT_EQ(seen, (std::vector<LocksHeld>{c.during, LocksHeld{}}));
        expectNoFaults(world);
    }
}

}  // namespace
}  // namespace orvel::file_provider

namespace orvel::file_provider {
namespace {

// Through the real socket client: a new file's contents and a new name sent
// together both reach the worker's tree; a stale base version is the
// worker's conflict and leaves a refresh request.
TEST(OrvelFileProviderExtensionSocketTest, ContentsAndRenameReachTheWorkersTree) {
    // The world supplies the environment, the scratch folder and the refresh request; its own
    // extension and recording client are left aside for the ones made here.
    ExtensionWorld world;
    sync_model::testing::ContentTestWorker worker(world.scratch.parent_path() / "content.sock");
    // The worker is started before the extension gets its client, so the socket is there when the
    // first call connects.
    worker.start();
    OrvelFileProviderExtension extension(pfp::FileProviderDomain{},
                                         std::make_shared<sync_model::ContentSocketClient>(
                                             worker.socketPath().string(), 10),
                                         std::string(ExtensionWorld::runtime), world.environment());
    pfp::ScriptedFileProviderHost host(extension, world.scratch);

    const auto created = host.createItem(templateNamed("a.txt"), 0, std::string("one"));
    ASSERT_TRUE(created.item) << (created.error ? created.error->what() : "");
    // The identifier is taken from the answer, because the template carried a private callback
    // identifier and the worker knows the item by its stable one.
    const std::string id = orvel(created.item).model().identifier;
    auto sent = pfp::BasicFileProviderItem::copyOf(*created.item);
    sent.name = "b.txt";
    // The base is the version that the creation returned, and one call carries both changes. The
    // worker gets them as two steps, the second based on the revision made by the first, which a
    // real worker checks where the recording client does not.
    const auto modified = host.modifyItem(sent, created.item->itemVersion(),
                                          pfp::ItemFields::contents | pfp::ItemFields::filename, std::string("two"));
    ASSERT_TRUE(modified.item) << (modified.error ? modified.error->what() : "");
    EXPECT_EQ(worker.contents(id), "two");
    EXPECT_EQ(worker.item(id).value().filename, "b.txt");
    EXPECT_EQ(modified.item->filename(), "b.txt");
    // Equality with the worker's present version proves that the answer describes the state after
    // the rename, not the one between the two steps.
    EXPECT_EQ(orvel(modified.item).model().version, worker.item(id).value().version);
    EXPECT_FALSE(world.refreshRequested());

    // The same base again: the worker refuses it as a conflict.
    const auto stale = host.modifyItem(sent, created.item->itemVersion(), pfp::ItemFields::contents,
                                       std::string("three"));
    ASSERT_TRUE(stale.error);
    EXPECT_EQ(stale.error->code(), -2005);
    // The contents "three" must not have been written: a conflict leaves the worker's file as the
    // earlier change made it.
    EXPECT_EQ(worker.contents(id), "two");
    // This was still false after the successful modify, so the request comes from the conflict.
    EXPECT_TRUE(world.refreshRequested());
    EXPECT_TRUE(host.faults().empty());
    worker.stop();
}

}  // namespace
}  // namespace orvel::file_provider
