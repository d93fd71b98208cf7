/*
 * Decides whether values from wire messages have an acceptable shape. The pattern matchers answer
 * with a bool, and the validators built on them throw invalidRequest with the name of the
 * offending field. Message validators run field checks in a fixed order, so with several bad
 * fields the first one tested is reported. Nothing is kept between calls, and the lookup tables
 * are built at compile time.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCReply.hpp"

namespace orvel::trusted_ipc {

namespace {

// Compares ASCII ranges directly because std::isalnum depends on the locale and is undefined for
// negative char values.
constexpr bool isAlnum(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool isBuildChar(char c) noexcept { return isAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; }

// With a maximum of 64, "1.2.0+7" passes, "1.2 beta" fails at the space, and a 65-byte text fails
// before its characters are looked at.
bool allBuildChars(std::string_view text, std::size_t maximum) noexcept {
    if (text.empty() || text.size() > maximum) return false;
    for (char c : text) {
        if (!isBuildChar(c)) return false;
    }
    return true;
}

[[noreturn]] void fail(std::string_view field) { throw TrustedXPCError::invalidRequest(std::string(field)); }

// Both ends are inclusive: 1000 passes and 999 fails, as do zero and negative durations.
void validateLease(std::int64_t milliseconds, std::string_view field) {
    if (milliseconds < 1000 || milliseconds > TrustedXPC::maximumLeaseMilliseconds) fail(field);
}

}  // namespace

// The characters an identifier may hold after its first.
constexpr auto identifierTail = [] {
    std::array<bool, 256> table{};
    // The counter is an int because an unsigned char could not reach 256 to end the loop. Bytes
    // from 128 up fall outside the ASCII ranges and stay false.
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = isAlnum(static_cast<char>(c));
    for (const char c : std::string_view("._:@+-")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// The first byte is tested apart because the tail table also admits punctuation: "a-1" passes and
// "-a1" does not. The emptiness test must precede front(), which is undefined on an empty view.
bool TrustedWirePatterns::identifier(std::string_view text) noexcept {
    if (text.empty() || text.size() > 255 || !isAlnum(text.front())) return false;
    // One pass without a branch per byte: identifiers are checked on every
    // message, several per request.
    bool all = true;
    // The cast to unsigned char keeps the index within 0 to 255; where char is signed, a byte such
    // as 0xC3 would otherwise turn into a huge index.
    for (const char c : text) all &= identifierTail[static_cast<unsigned char>(c)];
    return all;
}

// Uppercase digits are refused, so a hash has a single accepted spelling and can be compared as
// plain text.
bool TrustedWirePatterns::hash(std::string_view text) noexcept {
    static constexpr auto kLowerHex = [] {
        std::array<bool, 256> table{};
        for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (char c = 'a'; c <= 'f'; ++c) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    if (text.size() != 64) return false;
    // One pass over the fixed 64 bytes, without a branch per byte.
    bool all = true;
    for (const char c : text) all &= kLowerHex[static_cast<unsigned char>(c)];
    return all;
}

bool TrustedWirePatterns::releaseBuild(std::string_view text) noexcept { return allBuildChars(text, 64); }

// Same character set as releaseBuild with a longer limit: a 100-byte value passes here and fails
// there.
bool TrustedWirePatterns::codeRequirementValue(std::string_view text) noexcept { return allBuildChars(text, 255); }

// Stricter than the pattern alone: "vol.1" passes, while "vol..1" matches the pattern but is
// refused for its two adjacent dots. The protocol's own length limit applies besides the pattern's
// 255.
void validateIdentifier(std::string_view value, std::string_view field) {
    if (value.empty() || value.size() > static_cast<std::size_t>(TrustedXPC::maximumIdentifierBytes)) fail(field);
    if (!TrustedWirePatterns::identifier(value)) fail(field);
    if (value.find("..") != std::string_view::npos) fail(field);
}

// Looser than releaseBuild: spaces and parentheses pass, as in "Version 1.2 (3)", which suits the
// operating system version that mount checks with it. A string_view carries its length, so an
// embedded NUL is found rather than ending the text.
void validateBuild(std::string_view value, std::string_view field) {
    if (value.empty() || value.size() > static_cast<std::size_t>(TrustedXPC::maximumBuildBytes)) fail(field);
    if (value.find('\0') != std::string_view::npos) fail(field);
}

void TrustedXPCWireValidation::hash(std::string_view value, std::string_view field) {
    if (!TrustedWirePatterns::hash(value)) fail(field);
}

void TrustedXPCWireValidation::releaseBuild(std::string_view value, std::string_view field) {
    if (!TrustedWirePatterns::releaseBuild(value)) fail(field);
}

// Empty text passes here, unlike in the build and identifier checks. A negative maximum is refused
// before the cast, where -1 would become the largest unsigned value and admit text of any length.
void TrustedXPCWireValidation::boundedText(std::string_view value, std::string_view field, std::int64_t maximumBytes) {
    if (maximumBytes < 0 || value.size() > static_cast<std::uint64_t>(maximumBytes)) fail(field);
    if (value.find('\0') != std::string_view::npos) fail(field);
}

// Tests shapes, not completeness: a reply with all its optionals unset passes if code and message
// do, and ok is not consulted.
void TrustedXPCWireValidation::replyEnvelope(const TrustedXPCReply& reply) {
    validateIdentifier(reply.code, "reply.code");
    boundedText(reply.message, "reply.message", 1024);
    if (reply.sessionID) validateIdentifier(*reply.sessionID, "reply.sessionID");
    if (reply.peerSessionBindingHash) hash(*reply.peerSessionBindingHash, "reply.peerSessionBindingHash");
    // The nonce is raw bytes, so its length is the whole check.
    if (reply.serverNonce && reply.serverNonce->size() != static_cast<std::size_t>(TrustedXPC::nonceBytes)) {
        fail("reply.serverNonce");
    }
    // The service build must meet the narrower releaseBuild pattern, so a space that validateBuild
    // would accept fails here.
    if (reply.serviceBuild) releaseBuild(*reply.serviceBuild, "reply.serviceBuild");
    if (reply.mountID) validateIdentifier(*reply.mountID, "reply.mountID");
    if (reply.mountIncarnationID) hash(*reply.mountIncarnationID, "reply.mountIncarnationID");
    if (reply.rebindCapability) hash(*reply.rebindCapability, "reply.rebindCapability");
    if (reply.previousPeerSessionBindingHash) {
        hash(*reply.previousPeerSessionBindingHash, "reply.previousPeerSessionBindingHash");
    }
    if (reply.activePeerSessionBindingHash) {
        hash(*reply.activePeerSessionBindingHash, "reply.activePeerSessionBindingHash");
    }
    if (reply.receiptHash) hash(*reply.receiptHash, "reply.receiptHash");
    if (reply.leaseID) validateIdentifier(*reply.leaseID, "reply.leaseID");
    if (reply.viewHash) hash(*reply.viewHash, "reply.viewHash");
    if (reply.status) boundedText(*reply.status, "reply.status", 255);
}

void TrustedXPCRequestValidation::mount(const TrustedXPCMountRequest& r) {
    mount(r.accountID, r.checkoutID, r.mountInstanceID, r.namespaceID, r.operatingSystemVersion,
          r.capabilityEvidenceHash);
}

// Takes the fields one by one, so they can be checked without building a request; the struct
// overload forwards here and applies the same rules.
void TrustedXPCRequestValidation::mount(std::string_view accountID, std::string_view checkoutID,
                                        std::string_view mountInstanceID, std::string_view namespaceID,
                                        std::string_view operatingSystemVersion,
                                        std::string_view capabilityEvidenceHash) {
    validateIdentifier(accountID, "accountID");
    validateIdentifier(checkoutID, "checkoutID");
    validateIdentifier(mountInstanceID, "mountInstanceID");
    validateIdentifier(namespaceID, "namespaceID");
    validateBuild(operatingSystemVersion, "operatingSystemVersion");
    TrustedXPCWireValidation::hash(capabilityEvidenceHash, "capabilityEvidenceHash");
}

void TrustedXPCRequestValidation::acquire(const TrustedXPCAcquireRequest& r) {
    acquire(r.mountID, r.expectedViewHash, r.leaseMilliseconds);
}

// The expected view hash is checked for shape alone; whether it matches a current view is not
// decided here.
void TrustedXPCRequestValidation::acquire(std::string_view mountID, std::string_view expectedViewHash,
                                          std::int64_t leaseMilliseconds) {
    validateIdentifier(mountID, "mountID");
    TrustedXPCWireValidation::hash(expectedViewHash, "expectedViewHash");
    validateLease(leaseMilliseconds, "leaseMilliseconds");
}

void TrustedXPCRequestValidation::rebind(const TrustedXPCMountRebindRequest& r) {
    rebind(r.mountID, r.mountIncarnationID, r.rebindCapability, r.previousPeerSessionBindingHash);
}

// Three of the arguments share the 64-digit hash shape, so a swapped pair would pass unnoticed:
// keep the argument order in step with the struct overload.
void TrustedXPCRequestValidation::rebind(std::string_view mountID, std::string_view mountIncarnationID,
                                         std::string_view rebindCapability,
                                         std::string_view previousPeerSessionBindingHash) {
    validateIdentifier(mountID, "mountID");
    TrustedXPCWireValidation::hash(mountIncarnationID, "mountIncarnationID");
    TrustedXPCWireValidation::hash(rebindCapability, "rebindCapability");
    TrustedXPCWireValidation::hash(previousPeerSessionBindingHash, "previousPeerSessionBindingHash");
}

void TrustedXPCRequestValidation::renew(const TrustedXPCRenewRequest& r) {
    renew(r.mountID, r.leaseID, r.leaseMilliseconds);
}

// Applies the same duration range as acquire, so a lease cannot be renewed for a length that could
// not have been acquired.
void TrustedXPCRequestValidation::renew(std::string_view mountID, std::string_view leaseID,
                                        std::int64_t leaseMilliseconds) {
    validateIdentifier(mountID, "mountID");
    validateIdentifier(leaseID, "leaseID");
    validateLease(leaseMilliseconds, "leaseMilliseconds");
}

void TrustedXPCRequestValidation::release(const TrustedXPCReleaseRequest& r) { release(r.mountID, r.leaseID); }

void TrustedXPCRequestValidation::release(std::string_view mountID, std::string_view leaseID) {
    validateIdentifier(mountID, "mountID");
    validateIdentifier(leaseID, "leaseID");
}

}  // namespace orvel::trusted_ipc
