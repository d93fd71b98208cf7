/*
 * Declares the checks for wire fields in three layers: matchers that return a bool, validators
 * that throw for one field, and validators for whole messages. Message types are forward-declared,
 * so including this header does not pull in their definitions.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

struct TrustedXPCReply;
struct TrustedXPCMountRequest;
struct TrustedXPCAcquireRequest;
struct TrustedXPCMountRebindRequest;
struct TrustedXPCRenewRequest;
struct TrustedXPCReleaseRequest;

// The whole-text shapes of wire fields. Each matcher accepts exactly the
// texts its anchored pattern describes; a trailing line feed never passes.
struct TrustedWirePatterns {
    // ^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,254}$
    static bool identifier(std::string_view text) noexcept;
    // ^[a-f0-9]{64}$
    static bool hash(std::string_view text) noexcept;
    // ^[A-Za-z0-9._+-]{1,64}$
    static bool releaseBuild(std::string_view text) noexcept;
    // ^[A-Za-z0-9._+-]{1,255}$
    static bool codeRequirementValue(std::string_view text) noexcept;
};

// Field validators; each throws TrustedXPCError::invalidRequest(field) at the
// first failing check.
void validateIdentifier(std::string_view value, std::string_view field);
// Limits length and refuses empty text and NUL bytes, but leaves other characters alone;
// releaseBuild is the check that restricts the character set.
void validateBuild(std::string_view value, std::string_view field);

// The hash and releaseBuild here throw, while their namesakes in TrustedWirePatterns return a bool
// that the caller has to test.
struct TrustedXPCWireValidation {
    static void identifier(std::string_view value, std::string_view field) { validateIdentifier(value, field); }
    static void hash(std::string_view value, std::string_view field);
    static void build(std::string_view value, std::string_view field) { validateBuild(value, field); }
    static void releaseBuild(std::string_view value, std::string_view field);
    // The maximum counts bytes, not characters: a two-byte UTF-8 letter uses up two.
    static void boundedText(std::string_view value, std::string_view field, std::int64_t maximumBytes);
    static void replyEnvelope(const TrustedXPCReply& reply);
};

// In each pair the struct form forwards to the field form. Session id, binding and sequence are
// not examined here; TrustedXPCSessionAuthorizer::authorize checks those.
struct TrustedXPCRequestValidation {
    static void mount(const TrustedXPCMountRequest& request);
    static void mount(std::string_view accountID, std::string_view checkoutID, std::string_view mountInstanceID,
                      std::string_view namespaceID, std::string_view operatingSystemVersion,
                      std::string_view capabilityEvidenceHash);
    static void acquire(const TrustedXPCAcquireRequest& request);
    static void acquire(std::string_view mountID, std::string_view expectedViewHash, std::int64_t leaseMilliseconds);
    static void rebind(const TrustedXPCMountRebindRequest& request);
    static void rebind(std::string_view mountID, std::string_view mountIncarnationID,
                       std::string_view rebindCapability, std::string_view previousPeerSessionBindingHash);
    static void renew(const TrustedXPCRenewRequest& request);
    static void renew(std::string_view mountID, std::string_view leaseID, std::int64_t leaseMilliseconds);
    static void release(const TrustedXPCReleaseRequest& request);
    static void release(std::string_view mountID, std::string_view leaseID);
};

}  // namespace orvel::trusted_ipc
