/*
 * Checks that the marker file of a generation and of an overlay is synced through the barrier
 * given to the store. The fixture's sync callback logs each descriptor's path and short contents,
 * then calls the real fsync. The test clears the log, runs one store operation, and searches the
 * log for a file in the expected directory whose bytes are exactly the marker text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"

namespace orvel::trusted_core::protected_view_store_durability_tests {

using test_support::TempTree;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;

const std::string kCheckout = "checkout-1";

// One descriptor the store's barrier made durable: its path then, and the
// bytes of a small regular file.
struct Synced {
    // A later rename does not change this path, so lookups compare only the parent directory and
    // the bytes, not the file name.
    fs::path path;
    // Stays empty for directories, files above 64 bytes and failed reads; an empty optional equals
    // no string, so such records cannot match.
    std::optional<std::string> content;
};

// A store whose barrier records every descriptor it makes durable.
class ProtectedViewStoreDurabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(tree / "store");
        ::chmod((tree / "store").c_str(), 0700);
        Store::Configuration configuration;
        configuration.root = tree / "store";
        configuration.checkoutID = kCheckout;
        configuration.limits = TrustedViewStoreLimits::canonicalVector();
        configuration.now = [] { return Store::canonicalVectorMilliseconds; };
        // Only the first callback records. A file flushed through the second one leaves no trace
        // in the log.
        configuration.durabilityBarrier = TrustedDurabilityBarrier(
            [this](int descriptor) {
                record(descriptor);
                return ::fsync(descriptor);
            },
            [](int descriptor) { return ::fdatasync(descriptor); });
        store.emplace(std::move(configuration));
        // Links under /proc/self/fd give resolved paths, so the root must be resolved too or
        // comparing parent directories would fail when the temporary path contains a symlink.
        root = fs::canonical(tree / "store");
    }

    void record(int descriptor) {
        Synced synced{fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor)), std::nullopt};
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= 64) {
            std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
            // pread leaves the file offset where the store had it, so recording does not disturb a
            // later read or write.
            if (::pread(descriptor, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
                synced.content = bytes;
            }
        }
        log.push_back(std::move(synced));
    }

    // Whether a file of `directory` holding exactly `content` was made durable.
    bool flushedFileOf(const fs::path& directory, const std::string& content) const {
        return std::any_of(log.begin(), log.end(), [&](const Synced& synced) {
            return synced.path.parent_path() == directory && synced.content == content;
        });
    }

    TempTree tree;
    fs::path root;
    std::optional<Store> store;
    std::vector<Synced> log;
};

// The marker that makes a generation or an overlay exist is the last durable
// step of writing it, and goes through the store's barrier like the files
// before it.
TEST_F(ProtectedViewStoreDurabilityTest, TheSealOfAGenerationAndOfAnOverlayIsFlushedThroughTheStoresBarrier) {
    const std::string rootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = TrustedCanonical::hash(std::string_view("commit"));
    input.entries = {Entry::directory(rootID, std::nullopt, "", TrustedNodeMetadata{2, 0755, 1000, 2000})};

    // Drops what constructing the store synced, so a match can only come from the call below.
    log.clear();
    const std::string generationID = store->prepareGeneration(input).generationID;
    EXPECT_TRUE(flushedFileOf(root / "generations" / generationID, "SEALED"));

    log.clear();
    const auto route = Internals::buildOverlayRoute(*store, generationID, {});
    EXPECT_TRUE(flushedFileOf(root / "overlays" / route.overlay.overlayID, "SEALED"));
}

}  // namespace orvel::trusted_core::protected_view_store_durability_tests
