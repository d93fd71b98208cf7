/*
 * Computes and checks the content identifiers of drive files, treating marker-plus-base64 text and
 * the raw bytes it stands for as the same content. Stored strings and fetched bytes both go
 * through markedPayload, and the digest is taken over the decoded payload if there is one, else
 * over the input as it is. The verifier normalizes the advertised identifier and compares it with
 * that digest. There is no shared state.
 */
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"

#include <algorithm>
#include <cctype>

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model {
namespace {

using platform::crypto::Bytes;
using platform::crypto::ByteView;


// A view over the caller's buffer, not a copy: it must not outlive the bytes.
std::string_view asText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The payload of a marked text whose rest is strict base64; nothing
// otherwise. Such a text is all ASCII, so fetched bytes that carry a payload
// are always valid UTF-8: no separate UTF-8 check is needed.
std::optional<Bytes> markedPayload(std::string_view text) {
    if (!std::string_view(text).starts_with(OrvelFileBytes::binaryPrefix)) return std::nullopt;
    return platform::encoding::tryBase64Decode(text.substr(OrvelFileBytes::binaryPrefix.size()));
}

}  // namespace

std::string Sha256::hex(ByteView bytes) { return platform::crypto::Sha256::hex(bytes); }

std::optional<std::string> Sha256::normalizedHexDigest(std::string_view advertised) {
    // Only ASCII letters change case; any other byte can never be a hex digit.
    std::string text(advertised);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    // A view into text, so dropping a prefix copies nothing; the digits are copied out on return,
    // before text goes away.
    std::string_view rest = text;
    if (std::string_view(rest).starts_with("sha256:")) rest.remove_prefix(7);
    // Tested after the other prefix, so the order matters: "sha256:sha-256:" before 64 digits is
    // accepted, while "sha-256:sha256:" leaves 71 characters and fails the length test.
    if (std::string_view(rest).starts_with("sha-256:")) rest.remove_prefix(8);
    if (rest.size() != 64) return std::nullopt;
    const bool allHex = std::all_of(rest.begin(), rest.end(),
                                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!allHex) return std::nullopt;
    return std::string(rest);
}

Bytes OrvelFileBytes::decodeStoredString(std::string_view stored) {
    // The marker is tested here first because markedPayload gives no value both for a missing
    // marker and for bad base64; only the second is an error.
    if (!std::string_view(stored).starts_with(binaryPrefix)) return platform::crypto::toBytes(stored);
    auto payload = markedPayload(stored);
    if (!payload) throw OrvelFileBytesError::malformedBinaryEncoding();
    return std::move(*payload);
}

std::string OrvelFileBytes::objectContentId(std::string_view storedString) {
    // Hashing the payload gives a binary file one identifier, whether it is seen as marked text or
    // as its own bytes.
    if (auto payload = markedPayload(storedString)) return Sha256::hex(*payload);
    return Sha256::hex(platform::crypto::bytesOf(storedString));
}

std::string OrvelFileBytes::objectContentId(ByteView fetchedBytes) {
    if (auto payload = markedPayload(asText(fetchedBytes))) return Sha256::hex(*payload);
    return Sha256::hex(fetchedBytes);
}

Bytes OrvelFileBytes::logicalBytes(Bytes fetchedBytes) {
    // The payload is a buffer of its own, so it stays valid when fetchedBytes is destroyed on
    // return.
    if (auto payload = markedPayload(asText(fetchedBytes))) return std::move(*payload);
    return fetchedBytes;
}

ContentFetchVerifier::Result ContentFetchVerifier::verify(ByteView bytes, std::string_view advertisedContentId) {
    return verifyDigest(OrvelFileBytes::objectContentId(bytes), advertisedContentId);
}

ContentFetchVerifier::Result ContentFetchVerifier::verifyDigest(std::string actual,
                                                                std::string_view advertisedContentId) {
    auto expected = Sha256::normalizedHexDigest(advertisedContentId);
    // An identifier that cannot be normalized is a mismatch, not an exception, and is reported as
    // it was received; the mismatch below reports the normalized form.
    if (!expected) return Result::mismatch(std::string(advertisedContentId), std::move(actual));
    // An exact text comparison: actual must already be bare lowercase hex, as Sha256::hex is
    // documented to give, since only the advertised side is normalized.
    if (*expected == actual) return Result::verified();
    return Result::mismatch(std::move(*expected), std::move(actual));
}

}  // namespace orvel::sync_model
