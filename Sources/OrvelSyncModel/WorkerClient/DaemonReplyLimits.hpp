#pragma once

#include <cstddef>
#include <string_view>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/ContentLimits.hpp"

namespace orvel::sync_model {

// The longest reply line the worker may send for a method. A longer line is
// a malformed reply: the client stops reading it and closes the connection,
// so a broken or hostile worker cannot make a client hold more than this.
struct DaemonReplyLimits {
    DaemonReplyLimits() = delete;

    // Room for a reply's fields around its file bytes: an item or a page of
    // items, the receipt and the envelope.
    static constexpr std::size_t contentEnvelopeAllowance = std::size_t{1} << 20;
    // The content methods ("content.*"): a file of the largest size the drive
    // takes, written as its binary marker and base64 text, and the fields
    // around it.
    static constexpr std::size_t contentReplyBytes =
        OrvelFileBytes::binaryPrefix.size() +
        static_cast<std::size_t>(ContentLimits::base64Length(ContentLimits::maximumContentsBytes)) +
        contentEnvelopeAllowance;
    // Every other method, and each line of a status stream: project lists,
    // milestone pages, line diffs, search hits and the like.
    static constexpr std::size_t ordinaryReplyBytes = std::size_t{16} << 20;

    // The limit of `method`'s reply line.
    static constexpr std::size_t forMethod(std::string_view method) {
        return method.starts_with("content.") ? contentReplyBytes : ordinaryReplyBytes;
    }
};

}  // namespace orvel::sync_model
