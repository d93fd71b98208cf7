#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptPattern.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// One build of the product named by the code that makes it up. A plain value:
// building one validates nothing, and a decoded identity may be malformed
// until `isWellFormed` says otherwise.
struct TrustedBuildIdentity {
    using Json = platform::json::Json;

    std::string appBuild;
    std::string appCodeDigest;
    std::string helperCodeIdentity;
    std::string helperCodeDigest;
    std::string fsKitCodeIdentity;
    std::string fsKitCodeDigest;
    std::string verifierCodeDigest;

    // The keys of all three forms, in field order.
    static constexpr std::array<std::string_view, 7> codingKeys = {
        "appBuild",         "appCodeDigest",   "helperCodeIdentity", "helperCodeDigest",
        "fsKitCodeIdentity", "fsKitCodeDigest", "verifierCodeDigest"};
    static std::optional<std::size_t> codingKeyIndex(std::string_view text);

    // Keyed coding form: the seven texts under their keys. Decoding ignores
    // other keys and throws platform::json::JsonError for a missing or
    // non-text member.
    static TrustedBuildIdentity decode(const platform::json::JsonView& object);
    Json encode() const { return jsonObject(); }

    // The seven texts under their keys, for the records that embed an
    // identity in their canonical form.
    Json jsonObject() const;

    // The three identity fields match `identifierPattern` and then the four
    // digests match `digestPattern`, each in field order; stops at the first
    // field that does not.
    bool isWellFormed(const TrustedReceiptPattern& identifierPattern, const TrustedReceiptPattern& digestPattern) const;

    friend bool operator==(const TrustedBuildIdentity&, const TrustedBuildIdentity&) = default;
};

}  // namespace orvel::sync_model
