/*
 * Turns a JSON tree into one reproducible text, and converts public keys between base64 DER and
 * raw bytes. encodeValue walks the tree recursively and appends to the single string that
 * canonicalString owns, sending strings and keys through quote and floating-point numbers through
 * encodeDouble. Content ids and authenticated data are computed over this text, so a change in
 * member order, escaping or number form changes ids and stops existing objects from opening.
 */
#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

using Json = platform::json::Json;
using platform::crypto::Bytes;
using platform::crypto::ByteView;

// The result serves only for sorting; encodeValue still writes the key as held. The check comes
// first so that a bad key fails as malformed before it reaches the normaliser.
std::string nfcKey(const std::string& key) {
    if (!platform::unicode::isValidUtf8(key)) throw OrvelE2EEError::malformed("JSON text is not valid UTF-8");
    return platform::unicode::toNFC(key);
}

void appendChars(std::string& out, double value, std::chars_format format) {
    char buffer[64];
    // With no precision given, to_chars picks the fewest digits that read back as the same double.
    // The forms requested here need about 24 characters at most, well within the buffer.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

void encodeDouble(double d, std::string& out) {
    if (!std::isfinite(d)) throw OrvelE2EEError::malformed("non-finite JSON number");
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::trunc(d) == d) {
        // The cast below is defined only in this range. The upper bound is exclusive because the
        // largest int64 is 2^63 - 1, while -2^63 fits exactly; 3.0 gives "3".
        if (d >= -limit && d < limit) {
            out += std::to_string(static_cast<std::int64_t>(d));  // -0.0 gives "0"
        } else {
            // Integral but beyond 64 bits: the shortest round-trip form ("1e+300").
            appendChars(out, d, std::chars_format::general);
        }
        return;
    }
    // fabs applies the same cutoff to negative values: -0.25 stays "-0.25", while -0.00001 becomes
    // "-1e-05".
    appendChars(out, d, std::fabs(d) >= 0.0001 ? std::chars_format::fixed : std::chars_format::scientific);
}

const char* typeName(const Json& value) {
    return value.type_name();  // "binary", "discarded", ...
}

}  // namespace

// The base class is initialised before the members, so the message is built from both texts before
// they are moved away. untrustedSigner("k1") reads "signer key not pinned / k1"; an empty second
// text leaves the first alone.
OrvelE2EEError::OrvelE2EEError(Case c, std::string first, std::string second)
    : std::runtime_error(second.empty() ? first : first + " / " + second),
      case_(c),
      first_(std::move(first)),
      second_(std::move(second)) {}

std::string OrvelCanonicalJSON::quote(std::string_view text) {
    try {
        platform::json::CanonicalJsonOptions options;
        options.escapeSlash = false;
        options.escapeDelete = false;
        options.controlEscapes = platform::json::ControlEscapes::shortForms;
        return platform::json::quoteString(text, options);
    } catch (const platform::json::JsonError&) {
        // Translated so that callers see the same error type for a bad string as for a bad key or
        // number.
        throw OrvelE2EEError::malformed("JSON text is not valid UTF-8");
    }
}

void OrvelCanonicalJSON::encodeValue(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::string: out += quote(value.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        // Kept apart from the signed case because values from 2^63 up would come out negative
        // through int64.
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: encodeDouble(value.get<double>(), out); return;
        case Json::value_t::object: {
            std::vector<std::pair<std::string, const Json::object_t::value_type*>> members;
            members.reserve(value.size());
            for (const auto& member : value.get_ref<const Json::object_t&>()) {
                members.emplace_back(nfcKey(member.first), &member);
            }
            // std::string compares bytes as unsigned, which for UTF-8 is also code point order.
            // Two keys may differ only in composition, such as a precomposed and a decomposed
            // accented letter; both are written, and the tie-break fixes their order.
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
                if (a.first != b.first) return a.first < b.first;
                return a.second->first < b.second->first;  // same NFC form: by the keys as held
            });
            out += '{';
            bool first = true;
            for (const auto& [normalised, member] : members) {
                if (!first) out += ',';
                first = false;
                out += quote(member->first);
                out += ':';
                encodeValue(member->second, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                encodeValue(element, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    throw OrvelE2EEError::malformed(std::string("unsupported JSON value ") + typeName(value));
}

std::string OrvelCanonicalJSON::canonicalString(const Json& value) {
    std::string out;
    encodeValue(value, out);
    return out;
}

Bytes OrvelCanonicalJSON::canonicalData(const Json& value) { return platform::crypto::toBytes(canonicalString(value)); }

Bytes OrvelSPKI::rawPublicKey(std::string_view spkiDerBase64, ByteView expectedPrefix, std::string_view algorithm) {
    auto der = platform::encoding::tryBase64Decode(spkiDerBase64);
    if (!der) throw OrvelE2EEError::malformed(std::string(algorithm) + " public DER is not base64");
    // With a 12-byte prefix the DER must be exactly 44 bytes, so trailing data is refused. Testing
    // the size first also keeps the prefix comparison and the end() - 32 below inside the buffer.
    if (der->size() != expectedPrefix.size() + 32 ||
        !std::equal(expectedPrefix.begin(), expectedPrefix.end(), der->begin())) {
        throw OrvelE2EEError::malformed(std::string(algorithm) + " public DER has unexpected SPKI prefix");
    }
    return Bytes(der->end() - 32, der->end());
}

Bytes OrvelSPKI::x25519RawPublic(std::string_view spkiDerBase64) {
    return rawPublicKey(spkiDerBase64, x25519Prefix, "X25519");
}

Bytes OrvelSPKI::ed25519RawPublic(std::string_view spkiDerBase64) {
    return rawPublicKey(spkiDerBase64, ed25519Prefix, "Ed25519");
}

// The inverse of x25519RawPublic. Key ids are derived from this text, so it must reproduce the
// exact prefix and base64 form.
std::string OrvelSPKI::x25519SPKIDerBase64(ByteView rawPublic) {
    if (rawPublic.size() != 32) throw OrvelE2EEError::malformed("X25519 raw public key is not 32 bytes");
    Bytes der(std::begin(x25519Prefix), std::end(x25519Prefix));
    der.insert(der.end(), rawPublic.begin(), rawPublic.end());
    return platform::encoding::base64Encode(der);
}

}  // namespace orvel::sync_model
