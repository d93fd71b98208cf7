#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedPreflightedContentFiles.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedCoreTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// Opening checks every content chunk and manifest file for an extended ACL
// and extended attributes; the first read of each file afterwards takes those
// checks when the file still has the identity it had then, and checks again
// one that changed in between.
namespace orvel::trusted_core::protected_view_store_opening_content_checks_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::coordinateOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Kind = TrustedPreflightedContentFiles::Kind;

const std::string kCheckout = "checkout-1";

Store::Configuration configurationAt(const fs::path& root) {
    Store::Configuration configuration;
    configuration.root = root;
    configuration.checkoutID = kCheckout;
    configuration.limits = TrustedViewStoreLimits::canonicalVector();
    configuration.now = [] { return Store::canonicalVectorMilliseconds; };
    return configuration;
}

// A store holding one view of the root, "docs" and "docs/a.txt" with
// `content` (one chunk and its manifest); the view's coordinate.
TrustedProjectionViewCoordinate seedOneFileView(const fs::path& root, const std::string& content) {
    makeDirectory(root);
    const Store store(configurationAt(root));
    const std::string rootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf("commit");
    input.entries = {Entry::directory(rootID, std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), rootID, "docs", meta(3)),
                     Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf(content), meta(4, 0644))};
    const std::string generationID = store.prepareGeneration(input).generationID;
    const auto route = Internals::buildOverlayRoute(store, generationID, {});
    return coordinateOf(Internals::persistView(store, generationID, route));
}

// The content manifest file of the store below `root`: its only one.
fs::path onlyManifest(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "content-manifests-v2")) {
        if (entry.is_regular_file()) return entry.path();
    }
    return {};
}

// An extended attribute the store does not tolerate, on a file that keeps
// its 0400 mode (made writable only for the call, as its owner needs).
int addForeignAttribute(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) return -1;
    const int result = test_support::setAttribute(path, "user.note", "planted");
    const int saved = errno;
    if (::chmod(path.c_str(), 0400) != 0) return -1;
    errno = saved;
    return result;
}

// A chunk or manifest given an ACL entry or an attribute after the store was
// opened is refused by the content read that follows (the authority's proof
// of the published view, and the activation readiness), as a read with no
// opening before it refuses it; an unchanged one reads. Each row has a store
// of its own, seeded and settled before any row runs.
TEST(ProtectedViewStoreOpeningContentChecksTest, AContentFileChangedAfterOpeningIsCheckedAgainByItsRead) {
    TempTree tree;
    const std::string content = "opening checks";
    const std::string chunkDigest = hashOf(content);
    const std::string chunkRefused = "corruptObject(\"" + chunkDigest + "\")";
    const struct {
        const char* name;
        // After opening; -1 when the file system refuses it.
        std::function<int(const fs::path& chunk, const fs::path& manifest)> change;
        bool manifestRefused;
        bool refused;
    } rows[] = {
        {"unchanged", [](const fs::path&, const fs::path&) { return 0; }, false, false},
        {"the chunk given an attribute", [](const fs::path& chunk, const fs::path&) { return addForeignAttribute(chunk); },
         false, true},
        {"the chunk given an ACL entry",
         [](const fs::path& chunk, const fs::path&) { return protected_core_testing::addAclKeepingMode(chunk); }, false,
         true},
        {"the manifest given an ACL entry",
         [](const fs::path&, const fs::path& manifest) { return protected_core_testing::addAclKeepingMode(manifest); },
         true, true},
    };
    const struct {
        const char* name;
        std::function<void(const Store&, const TrustedProjectionViewCoordinate&)> read;
    } reads[] = {
        {"the proof of the view",
         [](const Store& store, const TrustedProjectionViewCoordinate& view) { store.verifyProjection(view); }},
        {"the readiness",
         [](const Store& store, const TrustedProjectionViewCoordinate&) {
             store.validateChunkedContentActivationReadiness();
         }},
    };
    std::vector<TrustedProjectionViewCoordinate> views;
    for (std::size_t r = 0; r < std::size(reads); ++r) {
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            views.push_back(seedOneFileView(tree / ("store-" + std::to_string(r) + "-" + std::to_string(i)), content));
        }
    }
    // Settled: opening then remembers what it checked of both files.
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    for (std::size_t r = 0; r < std::size(reads); ++r) {
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const auto& row = rows[i];
            SCOPED_TRACE(std::string(reads[r].name) + ", " + row.name);
            const fs::path root = tree / ("store-" + std::to_string(r) + "-" + std::to_string(i));
            const fs::path chunk = root / "content-chunks-v2" / chunkDigest.substr(0, 2) / chunkDigest;
            const fs::path manifest = onlyManifest(root);
            ASSERT_FALSE(manifest.empty());
            const std::string expected =
                !row.refused ? "ok"
                             : row.manifestRefused ? "corruptObject(\"" + manifest.filename().string() + "\")"
                                                   : chunkRefused;
            const Store opened(configurationAt(root));
            EXPECT_EQ(Internals::preflightedContentFiles(opened), 2u);
            if (row.change(chunk, manifest) != 0) {
                ADD_FAILURE() << "the file system takes no such change here: " << std::strerror(errno);
                continue;
            }
            EXPECT_EQ(outcomeOf([&] { reads[r].read(opened, views[r * std::size(rows) + i]); }), expected);
            // A read takes what opening checked of each file it meets, and
            // the readiness forgets the rest.
            const bool chunkUnread = r == 0 && row.manifestRefused;
            EXPECT_EQ(Internals::preflightedContentFiles(opened), chunkUnread ? 1u : 0u);
            // A store object that never opened before the change refuses it
            // too, at its opening or at its read.
            if (row.refused) {
                EXPECT_NE(outcomeOf([&] {
                              const Store fresh(configurationAt(root));
                              reads[r].read(fresh, views[r * std::size(rows) + i]);
                          }),
                          "ok");
            }
        }
    }
}

// Opening remembers only files settled before it; the readiness, the last
// proof of a start, forgets whatever no read took.
TEST(ProtectedViewStoreOpeningContentChecksTest, OnlySettledFilesAreRememberedAndTheReadinessForgetsThem) {
    TempTree tree;
    seedOneFileView(tree / "settled", "settled");
    std::this_thread::sleep_for(std::chrono::nanoseconds(Internals::settledMarginNanoseconds) +
                                std::chrono::milliseconds(100));
    const auto writing = std::chrono::steady_clock::now();
    seedOneFileView(tree / "fresh", "just written");
    {
        const Store fresh(configurationAt(tree / "fresh"));
        // Only a store opened within the margin of its files' last change
        // sees them unsettled.
        if (std::chrono::steady_clock::now() - writing <
            std::chrono::nanoseconds(Internals::settledMarginNanoseconds) - std::chrono::milliseconds(100)) {
            EXPECT_EQ(Internals::preflightedContentFiles(fresh), 0u);
        }
    }
    const Store opened(configurationAt(tree / "settled"));
    EXPECT_EQ(Internals::preflightedContentFiles(opened), 2u);
    EXPECT_EQ(outcomeOf([&] { opened.validateChunkedContentActivationReadiness(); }), "ok");
    EXPECT_EQ(Internals::preflightedContentFiles(opened), 0u);
}

// What a store object keeps of a content file opening checked: only a file
// settled when it was checked is kept, under its kind and digest; it serves
// the first read that finds the file with the identity it was checked with,
// and none after; a file found changed, or checked again unsettled, is
// forgotten; a file is found under its own name and kind only, and a name
// of another length is never kept; nothing more is kept
// once the bound is reached. The times are set by hand, so the verdicts do
// not hang on when the test runs.
TEST(TrustedPreflightedContentFilesTest, ACheckIsKeptSettledAndServesOneReadOfTheSameFile) {
    using Files = TrustedPreflightedContentFiles;
    const auto identityChangedAt = [](std::int64_t seconds, std::uint64_t inode = 7) {
        TrustedStoredFileIdentity identity;
        identity.device = 1;
        identity.inode = inode;
        identity.size = 14;
        identity.mode = 0100400;
        identity.linkCount = 1;
        identity.modificationTime = {seconds, 0};
        identity.statusChangeTime = {seconds, 0};
        return identity;
    };
    const auto at = [](std::int64_t seconds) { return platform::files::FileTime{seconds, 0}; };
    const std::string digest = hashOf("chunk");
    const auto checked = identityChangedAt(1000);
    const struct {
        const char* name;
        std::function<void(Files&)> remember;
        Kind kind;
        TrustedStoredFileIdentity found;
        bool takenFirst;
    } rows[] = {
        {"settled and unchanged", [&](Files& f) { f.remember(Kind::chunk, digest, checked, at(1003)); }, Kind::chunk,
         checked, true},
        {"checked within the margin of its last change",
         [&](Files& f) { f.remember(Kind::chunk, digest, checked, at(1002)); }, Kind::chunk, checked, false},
        {"checked settled, then again unsettled",
         [&](Files& f) {
             f.remember(Kind::chunk, digest, checked, at(1003));
             f.remember(Kind::chunk, digest, identityChangedAt(1005), at(1006));
         },
         Kind::chunk, identityChangedAt(1005), false},
        {"found with newer times", [&](Files& f) { f.remember(Kind::chunk, digest, checked, at(1003)); },
         Kind::chunk, identityChangedAt(1004), false},
        {"found as another file", [&](Files& f) { f.remember(Kind::chunk, digest, checked, at(1003)); },
         Kind::chunk, identityChangedAt(1000, 8), false},
        {"checked as a manifest, read as a chunk",
         [&](Files& f) { f.remember(Kind::manifest, digest, checked, at(1003)); }, Kind::chunk, checked, false},
        {"checked under another spelling of the name",
         [&](Files& f) {
             std::string upper = digest;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             f.remember(Kind::chunk, upper, checked, at(1003));
         },
         Kind::chunk, checked, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Files files;
        row.remember(files);
        EXPECT_EQ(files.take(row.kind, digest, row.found), row.takenFirst);
        EXPECT_FALSE(files.take(row.kind, digest, row.found));
    }

    Files shapes;
    shapes.remember(Kind::chunk, digest.substr(0, 63), checked, at(1003));
    shapes.remember(Kind::chunk, digest + "0", checked, at(1003));
    EXPECT_EQ(shapes.size(), 0u);

    Files bounded;
    const auto digestOf = [](std::size_t i) { return hashOf("chunk " + std::to_string(i)); };
    for (std::size_t i = 0; i <= Files::maximumEntries; ++i) {
        bounded.remember(Kind::chunk, digestOf(i), checked, at(1003));
    }
    EXPECT_EQ(bounded.size(), Files::maximumEntries);
    EXPECT_FALSE(bounded.take(Kind::chunk, digestOf(Files::maximumEntries), checked));
    EXPECT_TRUE(bounded.take(Kind::chunk, digestOf(0), checked));
    bounded.clear();
    EXPECT_EQ(bounded.size(), 0u);
}

}  // namespace orvel::trusted_core::protected_view_store_opening_content_checks_tests
