/*
 * Checks who sent a message and turns that identity into a frame context. Admission looks up the
 * code of the message and the code of the process behind the connection, validates each on its
 * own, requires the two to agree, and only then derives the context. The context for the current
 * process takes the same path with its own code. Both end in one digest derivation, whose last
 * result is remembered per thread.
 */
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedAuthenticatedXPCPeerIdentity.hpp"

#include <utility>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"

namespace orvel::trusted_ipc {

namespace {

using platform::code_signing::CodeHandle;
using platform::code_signing::CodeIdentity;

// Each failed check ends here, so a caller cannot tell from the error which one refused.
[[noreturn]] void refuse() {
    throw TrustedBoundedXPCFrameError(TrustedBoundedXPCFrameError::Case::contextMismatch);
}

// Goes through the unsigned 32-bit type to avoid sign extension: -1 becomes 0x00000000ffffffff,
// not all ones.
std::uint64_t widen(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The last context this thread derived and what it was derived from. A
// connection's messages all come from one peer, so its handler derives the
// same words for each of them: they are derived again only when an input
// differs.
struct DerivedContext {
    // False until the first derivation and while the fields are being replaced, so a half-written
    // entry never matches.
    bool valid = false;
    std::string profileID;
    std::string requirement;
    std::string signingIdentifier;
    Bytes uniqueCodeHash;
    TrustedXPCPeerFacts peer{};
    TrustedBoundedXPCContext context;

    // Must compare every variable input of the preimage in context(); one left out would let a
    // stale context be returned. The team is absent because the preimage takes the constant, not
    // the identity's own value.
    bool matches(const TrustedCodeRequirementProfile& profile,
                 const TrustedAuthenticatedXPCPeerIdentity::DynamicIdentity& identity,
                 const TrustedXPCPeerFacts& facts) const {
        return valid && peer.auditSessionIdentifier == facts.auditSessionIdentifier &&
               peer.effectiveUserIdentifier == facts.effectiveUserIdentifier &&
               peer.effectiveGroupIdentifier == facts.effectiveGroupIdentifier &&
               peer.processIdentifier == facts.processIdentifier && uniqueCodeHash == identity.uniqueCodeHash &&
               signingIdentifier == identity.signingIdentifier && profileID == profile.id &&
               requirement == profile.requirement;
    }
};

}  // namespace

// Passing no expected team skips the team check. The status only has to be present; its value is
// not examined here.
TrustedAuthenticatedXPCPeerIdentity::DynamicIdentity TrustedAuthenticatedXPCPeerIdentity::validatedDynamicIdentity(
    CodeIdentity& codeIdentity, const TrustedCodeRequirementProfile& profile, const CodeHandle& code,
    std::optional<std::string_view> expectedTeam) {
    if (!codeIdentity.checkValidity(code, profile.requirement)) refuse();
    auto info = codeIdentity.signingInformation(code);
    if (!info) refuse();
    if (!info->identifier || !info->uniqueCodeHash) refuse();
    if (*info->identifier != profile.expectedBundleIdentifier) refuse();
    if (!info->status) refuse();
    // Two empty hashes would compare equal and tell no code apart.
    if (info->uniqueCodeHash->empty()) refuse();
    if (expectedTeam && (!info->teamIdentifier || *info->teamIdentifier != *expectedTeam)) refuse();
    // The identity just read counts only if the code still satisfies the
    // requirement after it was read.
    if (!codeIdentity.checkValidity(code, profile.requirement)) refuse();
    // The identity is this call's own copy of what was read: moved, not copied again.
    return DynamicIdentity{std::move(info->teamIdentifier), std::move(*info->identifier),
                           std::move(*info->uniqueCodeHash)};
}

TrustedBoundedXPCAdmission TrustedAuthenticatedXPCPeerIdentity::admitReceivedMessage(
    CodeIdentity& codeIdentity, const TrustedCodeRequirementProfile& profile,
    const platform::xpc::XpcConnectionFacts& connection, const platform::xpc::XpcDictionary& message) {
    const TrustedXPCPeerFacts facts{connection.auditSessionIdentifier, connection.effectiveUserIdentifier,
                                    connection.effectiveGroupIdentifier, connection.processIdentifier};
    // Refused before any code lookup, as zero and negative numbers name no single process.
    if (facts.processIdentifier <= 0) refuse();
    // The message's code and the code of the process behind the connection.
    const auto sender = codeIdentity.codeForMessageAndSender(connection, message);
    // A reference into sender, which has to outlive its use below.
    const auto& messageCode = sender.message;
    if (!messageCode) refuse();
    const auto identityA = validatedDynamicIdentity(codeIdentity, profile, *messageCode, TrustedXPC::teamIdentifier);
    const auto& guestCode = sender.process;
    if (!guestCode) refuse();
    const auto identityB = validatedDynamicIdentity(codeIdentity, profile, *guestCode, TrustedXPC::teamIdentifier);
    // Two valid but different pieces of code are refused, even if both satisfy the profile.
    if (!(*messageCode == *guestCode) || !(identityA == identityB)) refuse();
    return TrustedBoundedXPCAdmission{context(profile, identityA, facts)};
}

// Joins this process's own identity with the facts the caller passes in as peer.
TrustedBoundedXPCContext TrustedAuthenticatedXPCPeerIdentity::currentProcessContext(
    CodeIdentity& codeIdentity, const TrustedCodeRequirementProfile& profile, const TrustedXPCPeerFacts& peer) {
    const auto own = codeIdentity.codeForSelf();
    if (!own) refuse();
    return context(profile, validatedDynamicIdentity(codeIdentity, profile, *own, TrustedXPC::teamIdentifier), peer);
}

TrustedBoundedXPCContext TrustedAuthenticatedXPCPeerIdentity::context(const TrustedCodeRequirementProfile& profile,
                                                                      const DynamicIdentity& identity,
                                                                      const TrustedXPCPeerFacts& peer) {
    // One entry per thread, so no lock is needed. Results are returned by value and stay unchanged
    // when the entry is replaced.
    thread_local DerivedContext last;
    if (last.matches(profile, identity, peer)) return last.context;
    // Field order and widths are part of the result: changing them changes every context, and both
    // ends must derive the same words. The length prefixes keep neighbouring fields apart, so "ab"
    // then "c" differs from "a" then "bc".
    TrustedDigestPreimage preimage;
    preimage.purpose(contextPurpose)
        .lengthPrefixed(profile.id)
        .lengthPrefixed(profile.requirement)
        .lengthPrefixed(TrustedXPC::teamIdentifier)
        .lengthPrefixed(identity.signingIdentifier)
        .lengthPrefixed(ByteView(identity.uniqueCodeHash.data(), identity.uniqueCodeHash.size()))
        .word(widen(peer.auditSessionIdentifier))
        .word(peer.effectiveUserIdentifier)
        .word(peer.effectiveGroupIdentifier)
        .word(widen(peer.processIdentifier));
    const auto digest = preimage.digest();
    const auto derived = TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32>(digest));
    last.valid = false;  // stays so if a copy below throws
    last.profileID = profile.id;
    last.requirement = profile.requirement;
    last.signingIdentifier = identity.signingIdentifier;
    last.uniqueCodeHash = identity.uniqueCodeHash;
    last.peer = peer;
    last.context = derived;
    // Set last, once every field belongs to the same derivation.
    last.valid = true;
    return derived;
}

}  // namespace orvel::trusted_ipc
