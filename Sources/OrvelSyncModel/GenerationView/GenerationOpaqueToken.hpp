#pragma once

#include <string>
#include <string_view>

#include "OrvelSyncModel/GenerationView/AnchorPayload.hpp"
#include "OrvelSyncModel/GenerationView/PageTokenPayload.hpp"

namespace orvel::sync_model {

// Page tokens and sync anchors. A payload's JSON J is written compact with
// sorted keys, integers in decimal and every "/" escaped; the token is the
// standard base64 of: the standard base64 of J, ".", and the lowercase
// SHA-256 hex of J. Equal payloads give equal tokens. Throws only when J
// cannot be written (the JSON writer's error).
std::string encodeOpaqueToken(const PageTokenPayload& payload);
std::string encodeOpaqueToken(const AnchorPayload& payload);

// The payload of a token, which must be exactly the encoding of that payload
// (no other key order, white space, number form, escape or padding). Throws
// GenerationFileProviderViewError(malformedToken); the version is not checked.
PageTokenPayload decodePageToken(std::string_view token);
AnchorPayload decodeAnchor(std::string_view token);

}  // namespace orvel::sync_model
