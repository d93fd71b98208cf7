#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// A drive item's content identifier is the SHA-256 of its logical bytes as
// 64 lowercase hexadecimal digits.
struct Sha256 {
    Sha256() = delete;
    static std::string hex(platform::crypto::ByteView bytes);
    // Lower-cases, drops one "sha256:" and then one "sha-256:" prefix, and
    // requires exactly 64 hexadecimal digits; otherwise no value.
    static std::optional<std::string> normalizedHexDigest(std::string_view advertised);
};

class OrvelFileBytesError : public std::runtime_error {
public:
    enum class Case { malformedBinaryEncoding };
    static OrvelFileBytesError malformedBinaryEncoding() { return OrvelFileBytesError(); }
    Case errorCase() const noexcept { return Case::malformedBinaryEncoding; }
    friend bool operator==(const OrvelFileBytesError&, const OrvelFileBytesError&) { return true; }

private:
    OrvelFileBytesError() : std::runtime_error("malformedBinaryEncoding") {}
};

// The stored-string form of file bytes: a text file as its text, a binary
// file as the marker followed by the standard base64 of its bytes.
struct OrvelFileBytes {
    OrvelFileBytes() = delete;
    static constexpr std::string_view binaryPrefix = "__ORVEL_BINARY_V1__:";

    // The logical bytes; throws OrvelFileBytesError when the marker is there
    // and the rest is not strict base64.
    static platform::crypto::Bytes decodeStoredString(std::string_view stored);
    // Digest of the logical bytes of a stored string; never fails (a marker
    // with invalid base64 hashes the whole text).
    static std::string objectContentId(std::string_view storedString);
    // Digest of the logical bytes that fetched bytes carry; never fails.
    static std::string objectContentId(platform::crypto::ByteView fetchedBytes);
    // The logical bytes that fetched bytes carry: the decoded payload when
    // they are the marker followed by strict base64, else the bytes
    // themselves (handed back, not copied). Content clients return these
    // once the bytes are verified, never the marker text.
    static platform::crypto::Bytes logicalBytes(platform::crypto::Bytes fetchedBytes);
};

// Proves fetched bytes against the content identifier that came with them.
struct ContentFetchVerifier {
    ContentFetchVerifier() = delete;

    struct Result {
        enum class Case { verified, mismatch };
        Case resultCase = Case::verified;
        std::string expected;  // mismatch only
        std::string actual;    // mismatch only

        static Result verified() { return {}; }
        static Result mismatch(std::string expected, std::string actual) {
            return {Case::mismatch, std::move(expected), std::move(actual)};
        }
        bool isVerified() const noexcept { return resultCase == Case::verified; }
        bool operator==(const Result&) const = default;
    };

    static Result verify(platform::crypto::ByteView bytes, std::string_view advertisedContentId);
    // The verdict once the digest of the logical bytes (`actual`) is known,
    // for a caller that has decoded them already.
    static Result verifyDigest(std::string actual, std::string_view advertisedContentId);
};

}  // namespace orvel::sync_model
