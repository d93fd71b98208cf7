#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationExpectedBinding.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationManifest.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationVerification.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedSignedActivationManifest.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// Decides whether a signed activation receipt set authorises activating the
// protected cartridge volume on this host, for this build, at this moment.
// Pure functions of the bytes and the time handed in; every refusal is a
// TrustedActivationReceiptError and nothing partial is returned.
struct TrustedActivationReceiptVerifier {
    using Json = platform::json::Json;
    using Bytes = platform::crypto::Bytes;
    using ByteView = platform::crypto::ByteView;

    TrustedActivationReceiptVerifier() = delete;

    // Member names of the receipt files that the receipts name by role.
    static constexpr std::string_view attestedAtMsKey = "attestedAtMs";
    static constexpr std::string_view sourceModeKey = "sourceMode";
    static constexpr std::string_view targetModeKey = "targetMode";
    static constexpr std::string_view afterPresentKey = "afterPresent";
    static constexpr std::string_view removedAtMsKey = "removedAtMs";
    static constexpr std::string_view removalNonceKey = "removalNonce";
    static constexpr std::string_view observedAtMsKey = "observedAtMs";
    static constexpr std::string_view headerDigestKey = "headerDigest";
    static constexpr std::string_view byteCountKey = "byteCount";
    static constexpr std::string_view noAutoMountKey = "noAutoMount";
    static constexpr std::string_view createdAtMsKey = "createdAtMs";

    // The expected binding of the host's protected activation binding, which
    // must be exact canonical JSON, current in format, name `signedAppBuild`
    // and be well-formed. `authorityKeyringDigest` is the SHA-256 hex of the
    // authority keyring the host has pinned; `verify` admits only that
    // keyring, and none while no digest is pinned (an expected binding made
    // without one refuses every keyring with "activation authority key is
    // not admitted"). Throws TrustedActivationReceiptError::invalid.
    static TrustedActivationExpectedBinding expectedBinding(ByteView protectedBindingData,
                                                            std::string_view signedAppBuild,
                                                            std::string_view authorityKeyringDigest = {});

    // Verifies the signed manifest, the keyring (which must be the pinned
    // one), the signature, the manifest's authority fields, window and
    // binding, and every receipt's size, digest and content.
    static TrustedActivationVerification verify(ByteView signedManifestData, ByteView keyringData,
                                                const std::map<std::string, Bytes>& receipts,
                                                const TrustedActivationExpectedBinding& expected, std::int64_t nowMs);

    // The build-identity validity rule with the activation patterns.
    static bool isValidIdentity(const TrustedBuildIdentity& identity);
    // Verifies the envelope's signature over the manifest's signing payload
    // with the keyring's Base64 SPKI text `publicKey`.
    static void verifyAuthoritySignature(const TrustedSignedActivationManifest& envelope, std::string_view publicKey);
    // Authority fields, then the window at `nowMs`, then the binding.
    static void validateManifest(const TrustedActivationManifest& manifest,
                                 const TrustedActivationExpectedBinding& expected, std::int64_t nowMs);

    // The content checks of one receipt file whose size and digest are
    // already proven.
    static void verifyReceipt(std::string_view name, ByteView data, const TrustedActivationManifest& manifest,
                              const TrustedActivationExpectedBinding& expected, std::int64_t nowMs);
    static std::optional<std::string> stringField(std::string_view name, const Json& object);
    static std::optional<bool> boolField(std::string_view name, const Json& object);
    static std::optional<std::int64_t> int64Field(std::string_view name, const Json& object);
    static bool isDigest(std::string_view text);
    // Throws invalid("activation receipt fields are not exact: " + name)
    // unless the object's member names are exactly `allowed` and its `kind`
    // is the text `kind`.
    static void requireExactFields(const std::set<std::string>& allowed, std::string_view kind, const Json& object,
                                   std::string_view receiptName);
};

}  // namespace orvel::sync_model
