#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFrozenCaptureReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityStagingAuthority.hpp"

namespace orvel::trusted_core_service {

// One frozen source in memory: where it is staged and frozen, the
// authorisation and capture it was taken under, its snapshot, and the staging
// authority whose descriptors it keeps open.
class TrustedCompatibilityFrozenSource {
public:
    TrustedCompatibilityFrozenSource(std::string transactionID, std::filesystem::path stagingURL,
                                     std::filesystem::path frozenSourceURL, std::string sourceAuthorizationDigest,
                                     TrustedCompatibilityFrozenCaptureReceipt captureReceipt,
                                     TrustedCompatibilitySourceSnapshot snapshot,
                                     std::shared_ptr<const TrustedCompatibilityStagingAuthority> stagingAuthority);

    const std::string& transactionID() const noexcept { return transactionID_; }
    const std::filesystem::path& stagingURL() const noexcept { return stagingURL_; }
    const std::filesystem::path& frozenSourceURL() const noexcept { return frozenSourceURL_; }
    const std::string& sourceAuthorizationDigest() const noexcept { return sourceAuthorizationDigest_; }
    const TrustedCompatibilityFrozenCaptureReceipt& captureReceipt() const noexcept { return captureReceipt_; }
    const TrustedCompatibilitySourceSnapshot& snapshot() const noexcept { return snapshot_; }
    const std::shared_ptr<const TrustedCompatibilityStagingAuthority>& stagingAuthority() const noexcept {
        return stagingAuthority_;
    }

    // Compares transaction, both locations, authorisation, capture receipt and
    // snapshot in that order; the staging authority takes no part.
    friend bool operator==(const TrustedCompatibilityFrozenSource& a, const TrustedCompatibilityFrozenSource& b);

private:
    std::string transactionID_;
    std::filesystem::path stagingURL_;
    std::filesystem::path frozenSourceURL_;
    std::string sourceAuthorizationDigest_;
    TrustedCompatibilityFrozenCaptureReceipt captureReceipt_;
    TrustedCompatibilitySourceSnapshot snapshot_;
    std::shared_ptr<const TrustedCompatibilityStagingAuthority> stagingAuthority_;
};

namespace compatibility_detail {

// One open file of the frozen tree: its descriptor (negative when none is
// held), its status when opened and the size it must have. Closes a
// descriptor of zero or above when it goes.
class FrozenFileReader {
public:
    FrozenFileReader(std::int32_t fd, platform::files::FileStat initial, std::int64_t expectedSize,
                     TrustedCompatibilityDescriptorClose close = {});
    ~FrozenFileReader();
    FrozenFileReader(const FrozenFileReader&) = delete;
    FrozenFileReader& operator=(const FrozenFileReader&) = delete;

    std::int32_t fd() const noexcept { return fd_; }
    const platform::files::FileStat& initial() const noexcept { return initial_; }
    std::int64_t expectedSize() const noexcept { return expectedSize_; }

private:
    std::int32_t fd_;
    platform::files::FileStat initial_;
    std::int64_t expectedSize_;
    TrustedCompatibilityDescriptorClose close_;
};

}  // namespace compatibility_detail

}  // namespace orvel::trusted_core_service
