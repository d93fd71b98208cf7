#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The one byte form of every unified authority record, and its digest.
//
// Compact UTF-8 JSON with no white space and no trailing newline; the
// members of every object, at every depth, in the platform encoder's
// sorted-keys order (runs of digits by value, letters without regard to
// case, remaining ties by code point: "mount-9" before "mount-10", "1a..."
// before "09..."); "/" written as itself; quotation mark, backslash and
// control characters escaped (\b \t \n \f \r, "\u00xx" in lower-case hex for
// the others); every other character as its UTF-8 bytes; integers exact.
struct TrustedUnifiedCanonical {
    TrustedUnifiedCanonical() = delete;

    // Throws platform::json::JsonError for a text that is not valid UTF-8.
    static std::string encodeJson(const Json& value);

    template <typename Record>
    static std::string data(const Record& record) {
        return encodeJson(TrustedUnifiedCoding<Record>::encode(record));
    }

    // The lowercase hexadecimal SHA-256 of `data(record)`; nothing is added
    // to the bytes.
    template <typename Record>
    static std::string hash(const Record& record) {
        return hashBytes(data(record));
    }

    static std::string hashBytes(std::string_view bytes);

    // Reads one record through the strict reader: duplicate keys, trailing
    // bytes and malformed UTF-8 are refused. Throws platform::json::JsonError.
    // Whether the bytes were canonical is the caller's check (compare them
    // with `data` of the result).
    template <typename Record>
    static Record decode(std::string_view bytes) {
        const Json value = platform::json::parseStrict(bytes);
        return TrustedUnifiedCoding<Record>::decode(JsonView(value));
    }
};

}  // namespace orvel::trusted_core_service
