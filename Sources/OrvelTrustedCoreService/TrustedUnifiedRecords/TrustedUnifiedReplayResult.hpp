/*
 * Holds one stored answer as a flat record: the outcome, a message, raw payload bytes and two
 * optional groups of mount fields. The field list pairs each member with its written name, and
 * equality covers the same members. Validation of recovered state puts the whole record back into
 * a decision and has it checked there, so the type itself enforces nothing.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The answer a repeat of a request receives. A mount hands back the mount
// group, a cartridge preparation the provisional group; the store checks
// which groups an answer may carry.
struct TrustedUnifiedReplayResult {
    bool ok = false;
    std::optional<std::string> code;  // the error code of a refused request
    std::string message;
    // What the bytes mean depends on the retention kept beside the answer: for a recomputable read
    // they are an encoded read coordinate, not the reply itself.
    Bytes payload;
    std::optional<std::string> mountID;
    std::optional<std::string> mountIncarnationID;
    std::optional<std::string> rebindCapability;
    std::optional<std::string> activePeerSessionBindingHash;
    std::optional<std::string> provisionalID;
    std::optional<std::string> provisionalMountID;
    std::optional<std::string> provisionalMountIncarnationID;
    std::optional<std::string> provisionalCommitCapability;
    std::optional<std::string> provisionalAbortCapability;
    std::optional<std::int64_t> provisionalExpiresAtMilliseconds;

    static constexpr auto unifiedFields() {
        using R = TrustedUnifiedReplayResult;
        // A member added above but not here would still count in `operator==` while missing from
        // the list of named fields.
        return std::tuple{
            unifiedField("ok", &R::ok),
            unifiedField("code", &R::code),
            unifiedField("message", &R::message),
            unifiedField("payload", &R::payload),
            unifiedField("mountID", &R::mountID),
            unifiedField("mountIncarnationID", &R::mountIncarnationID),
            unifiedField("rebindCapability", &R::rebindCapability),
            unifiedField("activePeerSessionBindingHash", &R::activePeerSessionBindingHash),
            unifiedField("provisionalID", &R::provisionalID),
            unifiedField("provisionalMountID", &R::provisionalMountID),
            unifiedField("provisionalMountIncarnationID", &R::provisionalMountIncarnationID),
            unifiedField("provisionalCommitCapability", &R::provisionalCommitCapability),
            unifiedField("provisionalAbortCapability", &R::provisionalAbortCapability),
            unifiedField("provisionalExpiresAtMilliseconds", &R::provisionalExpiresAtMilliseconds),
        };
    }
    friend bool operator==(const TrustedUnifiedReplayResult&, const TrustedUnifiedReplayResult&) = default;
};

}  // namespace orvel::trusted_core_service
