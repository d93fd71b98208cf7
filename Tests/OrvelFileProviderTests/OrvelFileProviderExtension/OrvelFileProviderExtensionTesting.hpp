/*
 * Builds the versions and templates that tests hand to callbacks, and turns what comes back into
 * values that are easy to compare. A test usually ends with expectNoFaults, after its callbacks
 * have completed.
 */
#pragma once

// The identifiers, limits and helpers the extension's callback tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::file_provider::testing {

inline const std::string kItemA = "item:" + std::string(64, 'a');
inline const std::string kItemB = "item:" + std::string(64, 'b');
inline const std::string kRoot(platform::file_provider::FileProviderItemIdentifier::rootContainer);
inline const std::string kTrash(platform::file_provider::FileProviderItemIdentifier::trashContainer);
// 100 MiB. The tests treat a file of exactly this size as large already.
inline constexpr std::int64_t kLimit = 104'857'600;

// The revision goes in twice, as the content version and inside the receipt, because a fetch is
// refused when the two disagree.
inline platform::file_provider::ItemVersion versionOf(const std::string& id, const std::string& rev) {
    const auto meta = sync_model::FileProviderItemIdentityVersion::encode(id, rev);
    return {rev, std::string(meta.begin(), meta.end())};
}

// Throws std::bad_cast if the item is not an OrvelItem; the pointer must not be null.
inline const OrvelItem& orvel(const platform::file_provider::ItemPointer& item) {
    return dynamic_cast<const OrvelItem&>(*item);
}

// Maps success to 0, so tables can hold one number per row.
inline int codeOf(const std::optional<platform::file_provider::ExtensionError>& error) {
    return error ? error->code() : 0;
}

// The streamed front() is evaluated just when the expectation fails, so an empty list is not read.
inline void expectNoFaults(const ExtensionWorld& world) {
    EXPECT_TRUE(world.host->faults().empty()) << world.host->faults().front();
    for (const auto& call : world.host->calls()) EXPECT_EQ(call.completions, 1) << call.call;
}

inline platform::file_provider::BasicFileProviderItem templateNamed(std::string name, std::string parent = kRoot,
                                                                    std::string id = "__fp/fs/fileID(42)") {
    platform::file_provider::BasicFileProviderItem item;
    item.identifier = std::move(id);
    item.parentIdentifier = std::move(parent);
    item.name = std::move(name);
    return item;
}

}  // namespace orvel::file_provider::testing
