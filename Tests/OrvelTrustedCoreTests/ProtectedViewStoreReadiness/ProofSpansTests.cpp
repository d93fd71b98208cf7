// What a span of checks keeps proved: content proved complete while its files
// keep their identities, overlay folders listed at opening while they keep
// theirs, and a content proof serving only its own reference within its span;
// anything changed on disk is refused as without the span.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedVerifiedContentMemo.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreReadiness/ProtectedViewStoreReadinessTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_readiness_tests {

using protected_view_store_test_support::replaceByRename;
using protected_view_store_test_support::rewriteInPlace;

// Within a span of checks (a daemon's start) a content proved complete is
// taken as proved while its files keep their identities; a content, a view
// or an overlay changed on disk in any way, its times put back or not, is
// refused exactly as by a store object that never proved anything.
TEST_F(ProtectedViewStoreReadinessTest, WithinAProofSpanWhatChangedOnDiskIsRefusedAsWithoutIt) {
    // The one content of a store: the chunk and the manifest of "hello".
    const auto chunkFile = [](const ReadinessStore& s, const std::string&) {
        const std::string digest = hashOf("hello");
        return s.root / "content-chunks-v2" / digest.substr(0, 2) / digest;
    };
    const auto manifestFile = [](const ReadinessStore& s, const std::string& generationID) {
        for (const auto& node : s.manifestOf(generationID).nodes) {
            if (node.contentReference) {
                const std::string& digest = node.contentReference->manifestDigest;
                return s.root / "content-manifests-v2" / digest.substr(0, 2) / digest;
            }
        }
        ADD_FAILURE() << "no content";
        return fs::path();
    };
    const auto viewFile = [](const ReadinessStore& s, const std::string&) {
        return s.root / "views" / test_support::namesIn(s.root / "views").front();
    };
    const auto eventsFile = [](const ReadinessStore& s, const std::string&) {
        return s.root / "overlays" / test_support::namesIn(s.root / "overlays").front() / "events.jsonl";
    };
    const auto inPlace = [](const fs::path& file) { rewriteInPlace(file); };
    const auto renamed = [](const fs::path& file) { replaceByRename(file); };
    const auto removed = [](const fs::path& file) { ASSERT_EQ(::unlink(file.c_str()), 0) << file; };
    struct Row {
        const char* name;
        std::function<fs::path(const ReadinessStore&, const std::string&)> file;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Row> rows{
        {"a chunk's bytes changed in place", chunkFile, inPlace},
        {"a chunk replaced by rename", chunkFile, renamed},
        {"a chunk removed", chunkFile, removed},
        {"the manifest changed in place", manifestFile, inPlace},
        {"the manifest replaced by rename", manifestFile, renamed},
        {"the view record changed in place", viewFile, inPlace},
        {"the overlay's events changed in place", eventsFile, inPlace},
    };

    std::vector<std::unique_ptr<ReadinessStore>> stores;
    std::vector<std::string> generations;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        stores.push_back(std::make_unique<ReadinessStore>(tree, "store-" + std::to_string(index)));
        generations.push_back(stores.back()->generation("commit"));
        stores.back()->view(generations.back(), {createDirectoryEvent()});
        // Just written: proved, but not remembered, as a change within the
        // file system's time granularity could keep the files' times.
        const auto span = stores.back()->store->contentProofSpan();
        ASSERT_EQ(stores.back()->readiness(), "ok");
        EXPECT_EQ(Internals::rememberedContentProofs(*stores.back()->store), 0u);
        ASSERT_EQ(stores.back()->readiness(), "ok");
        EXPECT_EQ(*stores.back()->verifiedChunks, 1);
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));

    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        const ReadinessStore& store = *stores[index];
        SCOPED_TRACE(row.name);
        const auto span = store.store->contentProofSpan();
        ASSERT_EQ(store.readiness(), "ok");
        EXPECT_EQ(*store.verifiedChunks, 1);
        EXPECT_EQ(Internals::rememberedContentProofs(*store.store), 1u);
        // Proved once within the span: the content is not read again.
        ASSERT_EQ(store.readiness(), "ok");
        EXPECT_EQ(*store.verifiedChunks, 0);

        row.change(row.file(store, generations[index]));
        const std::string refusal = store.freshReadiness();
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(store.readiness(), refusal);
        EXPECT_EQ(store.readiness(), refusal);
    }
}

// Opening lists every overlay folder for its temporaries; the readiness
// after it takes that listing for a folder that kept its settled identity,
// and lists one that changed since again, so a file added after opening is
// refused as a readiness without the opening's listing refuses it. A folder
// just written is not remembered at all.
TEST_F(ProtectedViewStoreReadinessTest, AnOverlayFolderChangedAfterOpeningIsListedAgainByTheReadiness) {
    const ReadinessStore history(tree, "history");
    const auto generation = history.generation("commit");
    const auto writing = std::chrono::steady_clock::now();
    history.view(generation, {createDirectoryEvent("one")});
    history.view(generation, {createDirectoryEvent("two")});
    {
        const Store unsettled(history.configuration());
        // Only a store opened within the margin of the folders' last change
        // sees them unsettled; a machine slow enough to take longer over the
        // two views and the opening has nothing to show here.
        const auto took = std::chrono::steady_clock::now() - writing;
        if (took < std::chrono::nanoseconds(Internals::settledMarginNanoseconds) - std::chrono::milliseconds(100)) {
            EXPECT_EQ(Internals::listedOverlayDirectories(unsettled), 0u);
        }
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    const struct {
        const char* name;
        bool addStrayFile;
        std::string outcome;
    } rows[] = {
        {"unchanged", false, "ok"},
        {"a file added after opening", true, R"(corruptStore("unexpected directory inventory"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Store opened(history.configuration());
        EXPECT_EQ(Internals::listedOverlayDirectories(opened), 2u);
        const fs::path overlays = history.root / "overlays";
        const fs::path stray = overlays / test_support::namesIn(overlays).front() / "notes";
        if (row.addStrayFile) test_support::writeFile(stray, "x", 0400);
        EXPECT_EQ(outcomeOf([&] { opened.validateChunkedContentActivationReadiness(); }), row.outcome);
        // What opening listed served this walk alone.
        EXPECT_EQ(Internals::listedOverlayDirectories(opened), 0u);
        if (row.addStrayFile) {
            EXPECT_EQ(history.freshReadiness(), row.outcome);
            fs::remove(stray);
        }
    }
}

// A folder that holds anything besides an overlay's three files when opening
// lists it is not taken as listed, however long it has been so: the readiness
// lists it and refuses it. The other, clean folder is taken.
TEST_F(ProtectedViewStoreReadinessTest, AnOverlayFolderHoldingAStrayFileAtOpeningIsRefusedByTheReadiness) {
    const ReadinessStore history(tree, "history");
    const auto generation = history.generation("commit");
    history.view(generation, {createDirectoryEvent("one")});
    history.view(generation, {createDirectoryEvent("two")});
    const fs::path overlays = history.root / "overlays";
    test_support::writeFile(overlays / test_support::namesIn(overlays).front() / "notes", "x", 0400);
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    const Store opened(history.configuration());
    EXPECT_EQ(Internals::listedOverlayDirectories(opened), 1u);
    EXPECT_EQ(outcomeOf([&] { opened.validateChunkedContentActivationReadiness(); }),
              R"(corruptStore("unexpected directory inventory"))");
    EXPECT_EQ(history.freshReadiness(), R"(corruptStore("unexpected directory inventory"))");
}

// What the store object keeps of a listed overlay folder: only a folder
// settled when it was listed is kept; a listing serves the first proof that
// finds the folder with the identity it was listed with, and none after; a
// folder found changed, or listed again unsettled, is forgotten; and nothing
// more is kept once the bound is reached. The times are set by hand, so the
// verdicts do not hang on when the test runs.
TEST(ListedOverlayDirectoriesTest, AListingIsKeptSettledAndServesOneProofOfTheSameIdentity) {
    using Listed = Internals::ListedOverlayDirectories;
    const auto identityChangedAt = [](std::int64_t seconds, std::uint64_t inode = 7) {
        TrustedStoredFileIdentity identity;
        identity.device = 1;
        identity.inode = inode;
        identity.size = 4096;
        identity.mode = 040700;
        identity.linkCount = 2;
        identity.modificationTime = {seconds, 0};
        identity.statusChangeTime = {seconds, 0};
        return identity;
    };
    const auto at = [](std::int64_t seconds) { return platform::files::FileTime{seconds, 0}; };
    const std::string overlay = "00000000-0000-4000-8000-000000000001";
    const auto listed = identityChangedAt(1000);
    const struct {
        const char* name;
        std::function<void(Listed&)> remember;
        TrustedStoredFileIdentity found;
        bool takenFirst;
    } rows[] = {
        {"settled and unchanged", [&](Listed& l) { l.remember(overlay, listed, at(1003)); }, listed, true},
        {"listed within the margin of its last change", [&](Listed& l) { l.remember(overlay, listed, at(1002)); },
         listed, false},
        {"listed settled, then again unsettled",
         [&](Listed& l) {
             l.remember(overlay, listed, at(1003));
             l.remember(overlay, identityChangedAt(1005), at(1006));
         },
         identityChangedAt(1005), false},
        {"listed again settled after a change",
         [&](Listed& l) {
             l.remember(overlay, listed, at(1003));
             l.remember(overlay, identityChangedAt(1005), at(1008));
         },
         identityChangedAt(1005), true},
        {"found with newer times", [&](Listed& l) { l.remember(overlay, listed, at(1003)); }, identityChangedAt(1004),
         false},
        {"found as another folder", [&](Listed& l) { l.remember(overlay, listed, at(1003)); },
         identityChangedAt(1000, 8), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Listed directories;
        row.remember(directories);
        EXPECT_EQ(directories.take(overlay, row.found), row.takenFirst);
        EXPECT_FALSE(directories.take(overlay, row.found));
        EXPECT_EQ(directories.size(), 0u);
    }

    Listed bounded;
    for (std::size_t i = 0; i <= Listed::maximumEntries; ++i) {
        bounded.remember("overlay-" + std::to_string(i), listed, at(1003));
    }
    EXPECT_EQ(bounded.size(), Listed::maximumEntries);
    EXPECT_FALSE(bounded.take("overlay-" + std::to_string(Listed::maximumEntries), listed));
    EXPECT_TRUE(bounded.take("overlay-0", listed));
    bounded.clear();
    EXPECT_EQ(bounded.size(), 0u);
}

// A chunk given a second name after a span proved it has another link count:
// the span reads it again and refuses it as a check outside any span does.
TEST_F(ProtectedViewStoreReadinessTest, AChunkLinkedElsewhereAfterItsProofIsRefusedWithinTheSpan) {
    const ReadinessStore store(tree, "store");
    store.view(store.generation("commit"), {createDirectoryEvent()});
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    const std::string digest = hashOf("hello");
    const fs::path chunk = store.root / "content-chunks-v2" / digest.substr(0, 2) / digest;
    std::string refusal;
    {
        const auto span = store.store->contentProofSpan();
        ASSERT_EQ(store.readiness(), "ok");
        ASSERT_EQ(Internals::rememberedContentProofs(*store.store), 1u);
        const fs::path second = tree / "second-name-of-the-chunk";
        ASSERT_EQ(::link(chunk.c_str(), second.c_str()), 0);
        *store.verifiedChunks = 0;
        refusal = store.readiness();
        EXPECT_NE(refusal, "ok");
        EXPECT_EQ(*store.verifiedChunks, 0) << "refused before its bytes are read";
    }
    EXPECT_EQ(store.readiness(), refusal);
}

// A proof serves exactly the reference it was made for: a reference that
// differs in any field is verified as if nothing had been proved, and the
// span's end forgets every proof.
TEST_F(ProtectedViewStoreReadinessTest, AContentProofServesOnlyItsOwnReferenceAndOnlyWithinItsSpan) {
    const ReadinessStore store(tree, "store");
    const auto& content = *store.store->governedContentAuthorityHandle();
    const TrustedContentReference proved = content.storeBytes(bytesOf("hello"));
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));

    const auto memo = std::make_shared<TrustedVerifiedContentMemo>();
    const auto verify = [&](const TrustedContentReference& reference, bool remembering) {
        TrustedChunkedContentAuthority::VerificationSession session;
        if (remembering) session.rememberProofsIn(memo);
        *store.verifiedChunks = 0;
        return outcomeOf([&] { content.verifyComplete(reference, session); });
    };
    const auto altered = [&](const std::function<void(TrustedContentReference&)>& change) {
        TrustedContentReference reference = proved;
        change(reference);
        return reference;
    };
    const std::vector<std::pair<const char*, TrustedContentReference>> rows{
        {"another logical length", altered([](auto& r) { r.logicalLength += 1; })},
        {"another content digest", altered([](auto& r) { r.contentDigest = hashOf("other"); })},
        {"another Merkle root", altered([](auto& r) { r.merkleRootDigest = hashOf("other"); })},
        {"another chunk size", altered([](auto& r) { r.chunkSize = 4096; })},
        {"another format", altered([](auto& r) { r.format = "other"; })},
    };
    {
        const TrustedVerifiedContentMemo::Span span(memo);
        ASSERT_EQ(verify(proved, true), "ok");
        EXPECT_EQ(memo->size(), 1u);
        ASSERT_EQ(verify(proved, true), "ok");
        EXPECT_EQ(*store.verifiedChunks, 0);
        for (const auto& [name, reference] : rows) {
            SCOPED_TRACE(name);
            const std::string expected = verify(reference, false);
            EXPECT_NE(expected, "ok");
            EXPECT_EQ(verify(reference, true), expected);
        }
        EXPECT_EQ(memo->size(), 1u);
    }
    EXPECT_EQ(memo->size(), 0u);
    ASSERT_EQ(verify(proved, true), "ok");
    EXPECT_EQ(*store.verifiedChunks, 1);
    EXPECT_EQ(memo->size(), 0u);
}

}  // namespace orvel::trusted_core::protected_view_store_readiness_tests
