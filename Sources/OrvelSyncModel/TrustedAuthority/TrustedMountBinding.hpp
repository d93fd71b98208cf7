/*
 * Carries the result of a mount as one value, with a whole TrustedMountRequest nested inside it.
 * The mount, incarnation and rebind capability members have namesakes in
 * TrustedMountRebindRequest, which is where a later rebind states them again. codingFields() maps
 * the members to JSON keys, and codingWriteOrder holds the same ten keys in another sequence.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRequest.hpp"

namespace orvel::sync_model {

// The authority's answer to a mount request.
struct TrustedMountBinding {
    std::int64_t version;
    std::string mode;
    std::string mountID;
    TrustedMountRequest request;
    std::string peerPrincipalID;
    std::string peerInstanceID;
    std::string peerCodeIdentity;
    std::string approvalID;
    std::string mountIncarnationID;
    std::string rebindCapability;

    // Equality reaches into the nested request, so two bindings that differ only in the request's
    // ID are unequal.
    bool operator==(const TrustedMountBinding&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedMountBinding;
        return std::make_tuple(field("version", &R::version), field("mode", &R::mode), field("mountId", &R::mountID),
                               field("request", &R::request), field("peerPrincipalId", &R::peerPrincipalID),
                               field("peerInstanceId", &R::peerInstanceID),
                               field("peerCodeIdentity", &R::peerCodeIdentity), field("approvalId", &R::approvalID),
                               field("mountIncarnationId", &R::mountIncarnationID),
                               field("rebindCapability", &R::rebindCapability));
    }
    // The order differs from codingFields() in one place: "request" comes before "mountId" here
    // and after it there.
    static constexpr std::array<std::string_view, 10> codingWriteOrder = {
        "version",          "mode",       "request",           "mountId",         "peerPrincipalId",
        "peerInstanceId",   "peerCodeIdentity", "approvalId", "mountIncarnationId", "rebindCapability"};
};

}  // namespace orvel::sync_model
