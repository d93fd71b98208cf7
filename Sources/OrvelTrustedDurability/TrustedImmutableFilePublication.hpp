#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_durability {

using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;

// The name is taken by something that is not an exact, valid copy (or, on the
// legacy path, not an acceptable legacy file). Callers treat it as corruption.
class TrustedImmutableFilePublicationError : public std::runtime_error {
public:
    enum class Case { identityCollision };
    explicit TrustedImmutableFilePublicationError(Case c = Case::identityCollision)
        : std::runtime_error("immutable identity collision"), case_(c) {}
    Case errorCase() const noexcept { return case_; }
    static TrustedImmutableFilePublicationError identityCollision() { return TrustedImmutableFilePublicationError(); }
    friend bool operator==(const TrustedImmutableFilePublicationError& a,
                           const TrustedImmutableFilePublicationError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// What a publication found and left under the destination name.
enum class TrustedPublicationOutcome {
    published,       // the new bytes were renamed into place
    repairedExact,   // an exact copy was already there; it was re-proven and flushed
    hardenedLegacy,  // a legacy file was accepted and made read-only; its own bytes stay
};

// The result of the legacy entry point: which content is on disk now. After
// hardening a legacy file that is the legacy content, not the bytes given.
struct TrustedLegacyPublicationResult {
    TrustedPublicationOutcome outcome;
    Bytes contentOnDisk;
};

// Publishes a file exactly once: temporary in the destination's directory,
// proven exact (mode 0400, one link, owner, size, no ACL, tolerated
// attributes), flushed, renamed without replacing, directory flushed. An
// existing exact copy is accepted and flushed again; anything else is an
// identity collision and is left untouched.
struct TrustedImmutableFilePublication {
    TrustedImmutableFilePublication() = delete;

    using AfterPublication = std::function<void()>;
    // Shape of renameat2(parent, temporary, parent, destination, NOREPLACE).
    using PublicationCall = std::function<int(int, const char*, const char*)>;
    using ValidateLegacyData = std::function<void(ByteView)>;

    static constexpr std::int64_t maximumLegacyBytes = 16777216;

    static TrustedPublicationOutcome writeNewOrRepairExact(ByteView bytes, const std::filesystem::path& url,
                                                           const TrustedDurabilityBarrier& durabilityBarrier);

    static TrustedPublicationOutcome renameNewOrRepairExact(ByteView bytes, int parentDescriptor,
                                                            const std::string& destinationName,
                                                            const TrustedDurabilityBarrier& durabilityBarrier,
                                                            const AfterPublication& afterPublication);

    static TrustedLegacyPublicationResult writeNewOrRepairExactOrHardenValidatedLegacy(
        ByteView bytes, const std::filesystem::path& url, std::int64_t maximumLegacyByteCount,
        const TrustedDurabilityBarrier& durabilityBarrier, const ValidateLegacyData& validateLegacyData);

    static void validateAndSynchronizeExistingExact(ByteView bytes, int parentDescriptor, const std::string& name,
                                                    std::uint32_t expectedOwnerID, std::uint16_t requiredPermissions,
                                                    const TrustedDurabilityBarrier& durabilityBarrier);

    // The core, with the renaming call supplied (crash harnesses replace it).
    static TrustedPublicationOutcome writeNewOrRepairExact(ByteView bytes, int parentDescriptor,
                                                           const std::string& destinationName,
                                                           const TrustedDurabilityBarrier& durabilityBarrier,
                                                           const AfterPublication& afterPublication,
                                                           const PublicationCall& publicationCall);

    static PublicationCall exclusiveRename();
    // ".tmp-" followed by a fresh lowercase UUID.
    static std::string temporaryName();
};

}  // namespace orvel::trusted_durability
