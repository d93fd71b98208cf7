/*
 * Checks text fields and finished replies of the sync agent, and supplies the hashing helpers that
 * digests are built with. The text checks first make sure the input is well-formed UTF-8, then
 * decode it to scalars for the blank and control tests, and finally refuse text that resembles a
 * local path. The reply check first applies the rules common to success and failure, then requires
 * the exact set of optional fields that belongs to the operation. Nothing here keeps state; a
 * failed field or reply check throws invalidRequest with the field's name, while the predicates
 * return a bool.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"

#include <cctype>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCDecoder.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_ipc {

namespace {

[[noreturn]] void refuseSyncField(std::string_view field) { throw TrustedXPCError::invalidRequest(std::string(field)); }

// Decodes the scalars of well-formed UTF-8.
std::u32string scalars(std::string_view text) {
    // Callers must check the text with wellFormed first, because the lead byte alone sets the
    // length and continuation bytes are not tested.
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t length = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
        // For example, the bytes C3 A9 have length 2: C3 & 1F is 3, then 3 << 6 | 29 (hex) gives
        // E9, which is U+00E9.
        char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1f) : length == 3 ? (b0 & 0x0f) : (b0 & 0x07);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool hasControl(const std::u32string& text) {
    for (char32_t c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7f can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool wellFormed(std::string_view text) {
    return TrustedCanonicalXPCDecoder::isWellFormedUtf8(platform::crypto::bytesOf(text));
}

}  // namespace

bool TrustedSyncAgentWireValidation::sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalisation needs well-formed text, so once the byte comparison has failed a malformed
    // text equals nothing. Two well-formed spellings of the same letter, U+00E9 and e followed by
    // U+0301, still match below.
    if (!wellFormed(a) || !wellFormed(b)) return false;
    return platform::unicode::toNFC(a) == platform::unicode::toNFC(b);
}

bool TrustedSyncAgentWireValidation::hasBoundedNonFileURIScheme(std::string_view s) {
    const std::size_t at = s.find("://");
    if (at == std::string_view::npos || at == 0 || at + 3 == s.size()) return false;
    const std::string_view scheme = s.substr(0, at);
    if (scheme.size() > 32 || lower(scheme) == "file") return false;
    if (!isAsciiLetter(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme.substr(1)) {
        const auto u = static_cast<unsigned char>(c);
        if (!(isAsciiLetter(u) || (u >= '0' && u <= '9') || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

bool TrustedSyncAgentWireValidation::looksLikeLocalPath(std::string_view s) {
    if (s.starts_with("/") || s.starts_with("\\") || s.starts_with("~/") || s.starts_with("~\\")) return true;
    if (lower(s.substr(0, 5)) == "file:") return true;
    // Malformed text yields no scalars and so skips the drive-letter test; the byte-based tests
    // still apply to it. A single letter before a colon is enough to match, as in "C:" or "a:b".
    const std::u32string text = wellFormed(s) ? scalars(s) : std::u32string();
    if (text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == ':') return true;
    std::size_t start = 0;
    // The loop runs one step past the last byte so that the final piece is tested too: in "a/..",
    // the piece ".." is closed at i == s.size(). Text without a separator is one piece, so "."
    // alone matches.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '/' || s[i] == '\\') {
            const std::string_view piece = s.substr(start, i - start);
            if (piece == "." || piece == "..") return true;
            start = i + 1;
        }
    }
    if (s.find('\\') != std::string_view::npos) return true;
    if (s.find('/') != std::string_view::npos) return !hasBoundedNonFileURIScheme(s);
    return false;
}

void TrustedSyncAgentWireValidation::scopeID(std::string_view value, std::string_view field) {
    if (!wellFormed(value)) refuseSyncField(field);
    const std::u32string text = scalars(value);
    // Starts as true, so an empty value has no scalar to clear it and is refused together with
    // blank ones.
    bool onlyBlank = true;
    for (char32_t c : text) onlyBlank = onlyBlank && isWhitespaceOrNewline(c);
    if (onlyBlank) refuseSyncField(field);
    if (platform::unicode::graphemeCount(value) > 512) refuseSyncField(field);
    // A second limit is needed because one grapheme can take many bytes: 400 graphemes of 6 bytes
    // each pass the count of 512 but make 2400 bytes.
    if (value.size() > 2048) refuseSyncField(field);
    if (hasControl(text)) refuseSyncField(field);
    if (looksLikeLocalPath(value)) refuseSyncField(field);
}

// Looser than scopeID about content: blank text such as a single space is accepted, and the length
// is limited in bytes alone.
void TrustedSyncAgentWireValidation::opaqueReference(std::string_view value, std::string_view field) {
    if (value.empty() || !wellFormed(value)) refuseSyncField(field);
    if (value.size() > 1024) refuseSyncField(field);
    if (hasControl(scalars(value))) refuseSyncField(field);
    if (looksLikeLocalPath(value)) refuseSyncField(field);
}

void trustedSyncAppend(platform::crypto::ByteView data, platform::crypto::Bytes& buffer) {
    const std::uint64_t n = data.size();
    // Writes the length as eight bytes, highest first, so that neighbouring fields cannot run
    // together: "ab" then "c" gives other bytes than "a" then "bc". Changing the width or order
    // changes the digests built from it.
    for (int i = 7; i >= 0; --i) buffer.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    buffer.insert(buffer.end(), data.begin(), data.end());
}

std::string trustedSyncSHA256(platform::crypto::ByteView data) { return TrustedIPCSHA256::hex(data); }

void TrustedSyncAgentWireValidation::reply(const TrustedSyncAgentReply& reply,
                                           TrustedSyncAgentOperation expectedOperation) {
    const auto& f = reply.fields();
    if (f.operation != wireText(expectedOperation)) refuseSyncField("reply.operation");
    validateIdentifier(f.code, "reply.code");
    TrustedXPCWireValidation::boundedText(f.message, "reply.message", 1024);
    if (!f.ok) {
        // A failure may carry nothing but its operation, code and message, and it may not be
        // marked as replayed.
        if (f.receiptHash || f.entries || f.nextCursor || f.encryptedResult || f.encryptedResultHash || f.replayed) {
            refuseSyncField("reply.failureShape");
        }
        return;
    }
    if (f.code != "ok") refuseSyncField("reply.code");
    switch (expectedOperation) {
        case TrustedSyncAgentOperation::submitRemoteGenerationEvidence:
        case TrustedSyncAgentOperation::acknowledgeUpload:
        case TrustedSyncAgentOperation::semanticReplayAcknowledgement:
            if (!f.receiptHash || f.entries || f.nextCursor || f.encryptedResult || f.encryptedResultHash) {
                refuseSyncField("reply.shape");
            }
            if (!TrustedWirePatterns::hash(*f.receiptHash)) refuseSyncField("reply.receiptHash");
            return;
        case TrustedSyncAgentOperation::integrityAttest:
        case TrustedSyncAgentOperation::historyQuery:
        case TrustedSyncAgentOperation::restore:
            // The presence tests come first because the size tests dereference encryptedResult.
            // Sizes from 28 up to the protocol maximum are accepted, both ends included.
            if (!f.receiptHash || !f.encryptedResult || !f.encryptedResultHash || f.entries || f.nextCursor ||
                f.encryptedResult->size() < 28 ||
                f.encryptedResult->size() > static_cast<std::size_t>(TrustedSyncAgentXPC::maximumEncryptedResultBytes)) {
                refuseSyncField("reply.shape");
            }
            if (!TrustedWirePatterns::hash(*f.receiptHash)) refuseSyncField("reply.receiptHash");
            // The hash is recomputed over the bytes being sent, so a well-formed hash of some
            // other result is refused.
            if (!TrustedWirePatterns::hash(*f.encryptedResultHash) ||
                *f.encryptedResultHash != trustedSyncSHA256(*f.encryptedResult)) {
                refuseSyncField("reply.encryptedResultHash");
            }
            return;
        case TrustedSyncAgentOperation::fetchPublicationOutbox: {
            // The entry list must be present but may be empty, and nextCursor is optional here,
            // unlike in the other shapes, which forbid it.
            if (!f.entries || f.receiptHash || f.encryptedResult || f.encryptedResultHash ||
                f.entries->size() > static_cast<std::size_t>(TrustedSyncAgentXPC::maximumOutboxEntries)) {
                refuseSyncField("reply.shape");
            }
            std::uint64_t total = 0;
            // Starting from 0 with a strict comparison makes the first sequence at least 1 and
            // refuses repeats: 3, 5 passes, while 3, 5, 5 does not.
            std::int64_t previous = 0;
            for (const auto& entry : *f.entries) {
                // No repository is given here because a reply does not come with its request;
                // serveOutbox has already checked the entries against the requested one.
                entry.validate(std::nullopt);
                total += entry.sealedPayload.size();
                if (total > static_cast<std::uint64_t>(TrustedSyncAgentXPC::maximumOutboxPageBytes) ||
                    entry.sequence <= previous) {
                    refuseSyncField("reply.entries");
                }
                previous = entry.sequence;
            }
            if (f.nextCursor) validateIdentifier(*f.nextCursor, "reply.nextCursor");
            return;
        }
    }
}

}  // namespace orvel::trusted_ipc
