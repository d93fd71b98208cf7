// The durable steps of an admission through the store's barrier: the commit
// marker, its transaction directory and the pending directory in that order,
// and every step of an admission flushed once, in the order a crash needs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmission/ProtectedViewStoreAdmissionTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_admission_tests {

// The admission's own durable steps go through the store's barrier, in
// order: the commit marker, then its transaction directory, then the pending
// directory the entry left; and an empty unprepared transaction directory is
// removed with its parent made durable.
TEST_F(ProtectedViewStoreAdmissionTest, CommitAndPendingRemovalAreMadeDurableThroughTheStoresBarrier) {
    struct Synced {
        fs::path path;
        std::string content;
    };
    auto log = std::make_shared<std::vector<Synced>>();
    auto configuration = admissionConfiguration(root, clock);
    configuration.durabilityBarrier = TrustedDurabilityBarrier(
        [log](int descriptor) {
            Synced synced{fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor)), {}};
            struct stat status {};
            if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= 64) {
                synced.content.resize(static_cast<std::size_t>(status.st_size));
                if (::pread(descriptor, synced.content.data(), synced.content.size(), 0) != status.st_size) {
                    synced.content.clear();
                }
            }
            log->push_back(std::move(synced));
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    const Store recorded(std::move(configuration));
    const fs::path canonical = fs::canonical(root);
    const auto position = [&](const std::function<bool(const Synced&)>& match, std::size_t from = 0) {
        const auto found = std::find_if(log->begin() + static_cast<std::ptrdiff_t>(from), log->end(), match);
        return static_cast<std::size_t>(found - log->begin());
    };

    const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new");
    const auto receipt = recorded.admitMutation(request);
    const fs::path transaction = canonical / "transactions" / receipt.transactionID;
    const std::size_t marker = position([&](const Synced& synced) {
        return synced.path.parent_path() == transaction && synced.content == "COMMITTED";
    });
    ASSERT_LT(marker, log->size());
    const std::size_t directory = position([&](const Synced& synced) { return synced.path == transaction; }, marker);
    ASSERT_LT(directory, log->size());
    const std::size_t pending =
        position([&](const Synced& synced) { return synced.path == canonical / "transactions" / "pending"; },
                 directory);
    EXPECT_LT(pending, log->size());
    EXPECT_EQ(log->back().path, canonical / "transactions" / "pending") << "removing the entry is the last step";

    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = admissionCheckout();
    locator.requestID = "unprepared";
    protected_view_store_test_support::makeDirectory(root / "transactions" / locator.digest());
    log->clear();
    EXPECT_EQ(Internals::replayedMutation(recorded, "unprepared", hashOf("request")), std::nullopt);
    EXPECT_LT(position([&](const Synced& synced) { return synced.path == canonical / "transactions"; }), log->size());
}

// Every durable step of an admission goes through the store's barrier in
// the order a crash needs, and a directory whose entry the call has already
// made durable is not flushed into its parent again: the store root once for
// the directories the records go into, the new overlay's entry once, when it
// is made, and the new transaction's once, however many records and markers
// go into each. The content store's flushes are its own and come first.
TEST_F(ProtectedViewStoreAdmissionTest, EachDurableStepOfAnAdmissionIsFlushedOnceInOrder) {
    const fs::path canonical = fs::canonical(root);
    auto flushed = std::make_shared<std::vector<std::string>>();
    auto configuration = admissionConfiguration(root, clock);
    configuration.durabilityBarrier = TrustedDurabilityBarrier(
        [flushed, canonical](int descriptor) {
            const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
            std::vector<std::string> parts;
            for (const auto& part : path.lexically_relative(canonical)) {
                parts.push_back(part.string());
            }
            // The store root and its parent, each directory of the view
            // history by its role, and a temporary by the directory it is
            // made in.
            const auto temporary = [&](std::size_t depth) { return parts.size() == depth ? "/tmp" : ""; };
            std::string label = "other";
            if (parts.empty()) {
            } else if (parts[0] == ".") {
                label = "root";
            } else if (parts[0] == "..") {
                label = "root's parent";
            } else if (parts[0].rfind("content-", 0) == 0) {
                label = "content";
            } else if (parts[0] == "overlays") {
                label = parts.size() == 1 ? "overlays" : std::string("overlay") + temporary(3);
            } else if (parts[0] == "transactions") {
                label = parts.size() == 1 ? "transactions"
                        : parts[1] == "pending" ? std::string("pending") + temporary(3)
                                                : std::string("transaction") + temporary(3);
            } else if (parts[0] == "routes" || parts[0] == "views") {
                label = parts[0] + temporary(2);
            } else if (parts.size() == 1) {
                label = "root/tmp";
            }
            flushed->push_back(label);
            return ::fsync(descriptor);
        },
        [](int descriptor) { return ::fdatasync(descriptor); });
    const Store flushing(std::move(configuration));
    // The first admission makes the content store's directories; the
    // second, of another file, finds them there.
    *clock += 1;
    ASSERT_EQ(outcomeOf([&] {
                  static_cast<void>(flushing.admitMutation(createRequest(
                      publishedState(flushing), "earlier", idOf("earlier"), admissionRootID(), "e", "earlier")));
              }),
              "ok");
    flushed->clear();
    *clock += 1;
    static_cast<void>(flushing.admitMutation(
        createRequest(publishedState(flushing), "flushed", idOf("flushed"), admissionRootID(), "f", "flushed")));

    // The content comes first, with flushes of its own; the history's steps
    // begin with the one flush of the root right before the new overlay is
    // made.
    const auto made = std::find(flushed->begin(), flushed->end(), "overlay");
    ASSERT_NE(made, flushed->end());
    ASSERT_NE(made, flushed->begin());
    ASSERT_NE(std::prev(made), flushed->begin());
    EXPECT_EQ(*std::prev(made, 2), "content");
    const std::vector<std::string> steps(std::prev(made), flushed->end());
    const std::vector<std::string> expected = {
        // One flush of the root makes the entries of "overlays", "routes",
        // "views" and "transactions" durable.
        "root",
        // The overlay directory is made and its entry flushed into
        // "overlays"; its log, checkpoint and seal, each durable before the
        // next.
        "overlay", "overlays", "overlay/tmp", "overlay", "overlay/tmp", "overlay", "overlay/tmp", "overlay",
        // The route and the view.
        "routes/tmp", "routes", "views/tmp", "views",
        // The transaction directory, made and flushed into "transactions"
        // with "pending" beside it, then its pending entry, record and
        // "PREPARED".
        "transaction", "transactions", "pending/tmp", "pending", "transaction/tmp", "transaction",
        "transaction/tmp", "transaction",
        // The pointer: the root's entry in its parent, the temporary, the
        // root after the rename.
        "root's parent", "root/tmp", "root",
        // "COMMITTED", then the pending entry's removal.
        "transaction/tmp", "transaction", "pending"};
    EXPECT_EQ(steps, expected);
}

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
