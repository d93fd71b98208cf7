/*
 * Holds the values of a frozen source and compares two of them, and closes the descriptor of a
 * frozen-file reader. Construction just moves the values in, without checking that the
 * authorisation digest agrees with the capture receipt.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFrozenSource.hpp"

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTextEquivalence.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilityFrozenSource::TrustedCompatibilityFrozenSource(
    std::string transactionID, std::filesystem::path stagingURL, std::filesystem::path frozenSourceURL,
    std::string sourceAuthorizationDigest, TrustedCompatibilityFrozenCaptureReceipt captureReceipt,
    TrustedCompatibilitySourceSnapshot snapshot,
    std::shared_ptr<const TrustedCompatibilityStagingAuthority> stagingAuthority)
    : transactionID_(std::move(transactionID)),
      stagingURL_(std::move(stagingURL)),
      frozenSourceURL_(std::move(frozenSourceURL)),
      sourceAuthorizationDigest_(std::move(sourceAuthorizationDigest)),
      captureReceipt_(std::move(captureReceipt)),
      snapshot_(std::move(snapshot)),
      stagingAuthority_(std::move(stagingAuthority)) {}

bool operator==(const TrustedCompatibilityFrozenSource& a, const TrustedCompatibilityFrozenSource& b) {
    using Text = TrustedCompatibilityTextEquivalence;
    // The transaction and digest go through the text equivalence helper instead of std::string
    // equality. The chain stops at the first difference, so the receipt and snapshot are compared
    // only once the identifiers and paths match.
    return Text::equal(a.transactionID_, b.transactionID_) && a.stagingURL_ == b.stagingURL_ &&
           a.frozenSourceURL_ == b.frozenSourceURL_ &&
           Text::equal(a.sourceAuthorizationDigest_, b.sourceAuthorizationDigest_) &&
           a.captureReceipt_ == b.captureReceipt_ && a.snapshot_ == b.snapshot_;
}

namespace compatibility_detail {

FrozenFileReader::FrozenFileReader(std::int32_t fd, platform::files::FileStat initial, std::int64_t expectedSize,
                                   TrustedCompatibilityDescriptorClose close)
    : fd_(fd), initial_(initial), expectedSize_(expectedSize), close_(std::move(close)) {}

FrozenFileReader::~FrozenFileReader() {
    // With fd_ at -1 nothing is called; 0 is a valid descriptor and is closed. An empty close_
    // falls back to the system close inside closeEachOnce.
    if (fd_ >= 0) TrustedCompatibilityDescriptorRelease::closeEachOnce({fd_}, close_);
}

}  // namespace compatibility_detail

}  // namespace orvel::trusted_core_service
