#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionVerification.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedProtectedBuildTransitionBinding.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedSignedBuildTransition.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// Decides whether the host may move from the build it runs (`current`) to
// another (`target`), by an update or a rollback. Pure functions of the bytes
// and the time handed in; every refusal is a TrustedActivationReceiptError
// and nothing partial is returned.
struct TrustedBuildTransitionReceiptVerifier {
    using Json = platform::json::Json;
    using Bytes = platform::crypto::Bytes;
    using ByteView = platform::crypto::ByteView;

    TrustedBuildTransitionReceiptVerifier() = delete;

    // The host's protected binding, admitted only in its canonical bytes,
    // current in format, naming the two builds and well-formed. Throws
    // TrustedActivationReceiptError::invalid.
    static TrustedProtectedBuildTransitionBinding protectedBinding(ByteView data, std::string_view installedAppBuild,
                                                                   std::string_view candidateAppBuild);

    // Verifies a signed build transition against the pinned keyring, the
    // binding `expected` (from `protectedBinding`) and the five receipts.
    static TrustedBuildTransitionVerification verify(ByteView signedManifestData, ByteView keyringData,
                                                     const std::map<std::string, Bytes>& receipts,
                                                     const TrustedProtectedBuildTransitionBinding& expected,
                                                     std::int64_t nowMs);

    // The build-identity validity rule with the build-transition patterns.
    static bool isValidIdentity(const TrustedBuildIdentity& identity);
    static void verifyAuthoritySignature(const TrustedSignedBuildTransition& envelope, std::string_view publicKey);
    // The content checks of one receipt whose digest is already proven.
    static void verifyReceipt(std::string_view name, ByteView data, const TrustedBuildTransitionManifest& manifest);
    // Throws invalid("build-transition receipt fields are not exact: " +
    // name) unless the member names are exactly `allowed` and `kind` is the
    // text `kind`.
    static void requireExactFields(const std::set<std::string>& allowed, std::string_view kind, const Json& object,
                                   std::string_view receiptName);
};

}  // namespace orvel::sync_model
