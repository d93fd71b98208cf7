#pragma once

#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// Text entry points of the trusted-authority coding (see
// TrustedAuthorityCoding.hpp): one JSON value per record, members in the
// record's writing order, no white space, non-ASCII text and "/" unescaped.
// No canonical form is promised; readers never depend on member order.
struct TrustedAuthorityJSONCoder {
    TrustedAuthorityJSONCoder() = delete;

    using Json = trusted_authority_coding::Json;

    template <typename T>
    static Json toJson(const T& value) {
        return trusted_authority_coding::Coding<T>::encode(value);
    }

    // The JSON text of `value`. A text member that is not valid UTF-8 throws
    // JsonError(invalidJson); a non-finite metadata number throws
    // JsonError(notFinite).
    template <typename T>
    static std::string encode(const T& value) {
        return writeText(toJson(value));
    }

    template <typename T>
    static T fromJson(const platform::json::JsonView& view) {
        return trusted_authority_coding::Coding<T>::decode(view);
    }

    // The value that `text` holds: one strict JSON text (no repeated keys)
    // that decodes as a T. Every failure throws platform::json::JsonError.
    template <typename T>
    static T decode(std::string_view text) {
        const platform::json::Json document = platform::json::parseStrict(text);
        return fromJson<T>(platform::json::JsonView(document));
    }

    static std::string writeText(const Json& value);
};

}  // namespace orvel::sync_model
