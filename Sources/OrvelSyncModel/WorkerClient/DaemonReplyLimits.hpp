#pragma once

#include <cstddef>
#include <string_view>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/ContentLimits.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"

namespace orvel::sync_model {

// The longest reply line the worker may send for a method. A longer line is
// a malformed reply: the client stops reading it and closes the connection,
// so a broken or hostile worker cannot make a client hold more than this.
struct DaemonReplyLimits {
    DaemonReplyLimits() = delete;

    // Room for a reply's fields around its file bytes: an item or a page of
    // items, the receipt and the envelope.
    static constexpr std::size_t contentEnvelopeAllowance = std::size_t{1} << 20;
    // The largest content a fetch carries: a file of the largest size the
    // drive takes, in the form a binary file is stored in (its binary marker
    // and base64 text).
    static constexpr std::size_t fetchedContentBytes =
        OrvelFileBytes::binaryPrefix.size() +
        static_cast<std::size_t>(ContentLimits::base64Length(ContentLimits::maximumContentsBytes));
    // The content methods ("content.*"), each held whole: a content of that
    // size and the fields around it.
    static constexpr std::size_t contentReplyBytes = fetchedContentBytes + contentEnvelopeAllowance;
    // A fetch, read as it arrives (FetchReplyReader, which bounds what it
    // holds by the two limits above): the base64 of the largest content,
    // with every "/" of it written "\/" as some JSON writers do, and the
    // fields around it.
    static constexpr std::size_t fetchReplyBytes =
        2 * static_cast<std::size_t>(ContentLimits::base64Length(fetchedContentBytes)) + contentEnvelopeAllowance;
    // Every other method, and each line of a status stream: project lists,
    // milestone pages, line diffs, search hits and the like.
    static constexpr std::size_t ordinaryReplyBytes = std::size_t{16} << 20;

    // The limit of `method`'s reply line.
    static constexpr std::size_t forMethod(std::string_view method) {
        if (method == wire::method::contentFetch) return fetchReplyBytes;
        return method.starts_with("content.") ? contentReplyBytes : ordinaryReplyBytes;
    }
};

}  // namespace orvel::sync_model
