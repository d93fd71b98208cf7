#pragma once

// The check every unified authority record decoder is fuzzed with: bytes are
// refused with a platform::json::JsonError, or decode to a value whose own
// canonical encoding reads back as an equal value and encodes to the same
// bytes. So the journal's byte check (decode, encode again, compare) either
// refuses a record or accepts exactly its own encoding.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core_service::unified_record_fuzz {

[[noreturn]] inline void finding(const char* target, const char* what, std::string_view input) {
    std::fprintf(stderr, "%s: %s: %.*s\n", target, what, static_cast<int>(input.size()), input.data());
    std::abort();
}

// The decoded value, or nothing when the bytes were refused as they must be.
template <typename Record>
std::optional<Record> roundTrip(const char* target, std::string_view text) {
    std::optional<Record> value;
    try {
        value.emplace(TrustedUnifiedCanonical::decode<Record>(text));
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (...) {
        finding(target, "refusal that is no JsonError", text);
    }
    std::string written;
    try {
        written = TrustedUnifiedCanonical::data(*value);
    } catch (const platform::json::JsonError&) {
        // Decoded texts are valid UTF-8, so they always encode.
        finding(target, "decoded value that does not encode", text);
    }
    std::optional<Record> again;
    try {
        again.emplace(TrustedUnifiedCanonical::decode<Record>(written));
    } catch (...) {
        finding(target, "own encoding refused", written);
    }
    if (!(*again == *value)) finding(target, "own encoding reads back as another value", written);
    if (TrustedUnifiedCanonical::data(*again) != written) finding(target, "encoding not stable", written);
    return value;
}

}  // namespace orvel::trusted_core_service::unified_record_fuzz
