#pragma once

#include <optional>
#include <string_view>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedKeyedArchive.hpp"

namespace orvel::trusted_ipc {

// The keyed-archive form of data-plane requests and replies: an archive of
// the class (TrustedXPCDataPlaneRequest::className, "OrvelTrustedXPCDataPlaneRequest",
// or TrustedXPCDataPlaneReply::className, "OrvelTrustedXPCDataPlaneReply") holding one data object under "wireEnvelope", the wire envelope. The
// envelope is one JSON object whose members are the field names, written
// with sorted keys and "/" unescaped: integers as numbers, flags as true or
// false, texts as strings, the payload as standard padded Base64; an absent
// optional field has no member.
//
// Writing copies every field and fails only when the JSON exceeds 12288
// bytes (TrustedXPCDataPlaneFailure invalidArgument "serialized-envelope")
// or cannot be written at all (platform::json::JsonError, e.g. a text that
// is not UTF-8); nothing is produced then.
//
// Reading never throws: it yields nothing for an archive of another class or
// shape, a missing or non-data "wireEnvelope", more than 12288 bytes (before
// any parsing), JSON that does not decode (a required member missing or
// null, a value of another type, a fraction or out-of-range integer, bad
// Base64), or fields beyond their bounds: payload over 4096 bytes, reply
// message over 1024 UTF-8 bytes, any other text over 255 UTF-8 bytes (an
// absent optional counting as empty). Members of other names are ignored, a
// null optional reads as absent. The object is built from the fields as they
// are: no digest is recomputed and nothing is validated, so the receiver
// calls validate() itself.
struct TrustedXPCDataPlaneSecureEnvelope {
    static constexpr std::string_view archiveKey = "wireEnvelope";

    // The wire envelope alone: the JSON text stored under the archive key.
    static Bytes envelope(const TrustedXPCDataPlaneRequest& request);
    static Bytes envelope(const TrustedXPCDataPlaneReply& reply);

    static Bytes archive(const TrustedXPCDataPlaneRequest& request);
    static Bytes archive(const TrustedXPCDataPlaneReply& reply);
    static std::optional<TrustedXPCDataPlaneRequest> unarchiveRequest(ByteView archive);
    static std::optional<TrustedXPCDataPlaneReply> unarchiveReply(ByteView archive);
};

}  // namespace orvel::trusted_ipc
