#pragma once

// Rows of hand-written record files: what a record's bytes give when the
// store's canonical reader takes them.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core::testing {

// "ok" when the bytes decode to the expected value and encode back to the
// same bytes, "noncanonical" when the re-encoding differs (the canonical
// reader refuses the file), "refused" when the decoder throws, "other value"
// when they are canonical but decode to something else.
using Reader = std::function<std::string(const std::string&)>;

//
// A record that also reads its canonical text member by member must agree:
// that reader gives exactly the decoded value for canonical bytes and
// nothing for any other ("fast reader disagrees" otherwise).
template <typename Record>
Reader readsAs(Record expected) {
    return [expected](const std::string& text) -> std::string {
        const std::optional<Record> exact = TrustedCanonical::decodeExact<Record>(text);
        Record decoded;
        try {
            decoded = TrustedCanonical::decode<Record>(text);
        } catch (const platform::json::JsonError&) {
            return exact ? "fast reader disagrees" : "refused";
        }
        if (TrustedCanonical::encode(decoded) != text) {
            return exact ? "fast reader disagrees" : "noncanonical";
        }
        if (TrustedCanonicalTextRecord<Record> && !(exact && *exact == decoded)) {
            return "fast reader disagrees";
        }
        return decoded == expected ? "ok" : "other value";
    };
}

// `text` with the first `from` replaced by `to`; a `from` that is not there
// fails the test and leaves the text as it was.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Hand-written rows name their long values by short tokens ("<V>"): `text`
// with every token replaced by its value.
inline std::string filledTokens(std::string text, const std::vector<std::pair<std::string, std::string>>& tokens) {
    for (const auto& [token, value] : tokens) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
            text.replace(at, token.size(), value);
        }
    }
    return text;
}

}  // namespace orvel::trusted_core::testing
