#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The canonical bytes of every activation record and digest preimage: compact
// UTF-8 JSON, the keys of every object at every depth in the platform
// encoder's sorted-keys order, "/" never escaped, integers in decimal, no
// trailing newline. It is the unified authority's writer with the same
// options, so a record's bytes are those the platform encoder with sorted
// keys and unescaped slashes writes for it. A record is stored as exactly
// these bytes; a reader decodes, re-encodes and refuses any difference.
struct TrustedActivationCanonical {
    TrustedActivationCanonical() = delete;

    // The bytes of a coded value (a record with a field table, or any type
    // with a TrustedUnifiedCoding). Encoding errors pass on unchanged
    // (platform::json::JsonError for a text that is not valid UTF-8).
    template <typename Value>
    static std::string data(const Value& value) {
        return jsonData(TrustedUnifiedCoding<Value>::encode(value));
    }

    // The bytes of an already encoded JSON value.
    static std::string jsonData(const Json& value);

    // The lowercase hexadecimal SHA-256 of `bytes`, with nothing added.
    static std::string digest(std::string_view bytes);
};

// A state held as its decoded JSON value, for the parts of the store that
// never look inside a state: it encodes as that value and decodes as
// whatever value is there. The typed store turns it into its state type.
struct TrustedActivationStateDocument {
    Json value;
    friend bool operator==(const TrustedActivationStateDocument&, const TrustedActivationStateDocument&) = default;
};

template <>
struct TrustedUnifiedCoding<TrustedActivationStateDocument> {
    static Json encode(const TrustedActivationStateDocument& document) { return document.value; }
    static TrustedActivationStateDocument decode(const JsonView& view) { return {view.raw()}; }
};

}  // namespace orvel::trusted_core_service
