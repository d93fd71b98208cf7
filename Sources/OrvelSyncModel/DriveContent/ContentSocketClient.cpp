/*
 * Carries out content operations by sending a request to the worker over a Unix socket and
 * decoding the reply. Most methods build a DaemonRequest, pass it to one of the two exchange
 * overloads and hand the returned line to the matching decoder. The versioned fetch instead
 * streams its reply into a reader, then binds it to the request and verifies the digest before
 * returning bytes. Shorter overloads of create and delete forward to the receipt forms and keep
 * part of the result.
 */
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"

#include <optional>
#include <utility>

#include "OrvelSyncModel/WorkerClient/ContentRequestLine.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/FetchReplyReader.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonReplyLimits.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"

namespace orvel::sync_model {
namespace {

// The item of a fetch reply must be the requested file at the requested
// version, carrying the reply's content identifier.
bool boundToRequest(const ContentBytes& reply, std::string_view id, std::string_view version) {
    // The item is optional in a reply, but without it nothing ties the bytes to the requested id
    // and version, so the reply is refused.
    if (!reply.item) return false;
    const ContentItem& item = *reply.item;
    // The optional identifier is tested before it is dereferenced. The comparison is on exact text
    // with no normalization, so a "sha256:" prefix on just one of the two makes the binding fail.
    return item.identifier == id && item.version == version && item.contentId && *item.contentId == reply.contentId &&
           !item.isDirectory;
}

}  // namespace

ContentSocketClient::ContentSocketClient(std::string socketPath, double requestTimeout)
    : ContentSocketClient(std::make_shared<const UnixLineSocket>(std::move(socketPath), requestTimeout)) {}

// The pointer must not be null: it is dereferenced without a check by socket() and by each
// request. Several clients may share one socket object.
ContentSocketClient::ContentSocketClient(std::shared_ptr<const UnixLineSocket> socket) : socket_(std::move(socket)) {}

// The reply limit is chosen by the request's method, so an operation with larger replies needs no
// separate path here.
std::string ContentSocketClient::exchange(const DaemonRequest& request) const {
    return socket_->request(request.encodedLine(), DaemonReplyLimits::forMethod(request.method()));
}

std::string ContentSocketClient::exchange(const DaemonRequest& request, const Bytes& bytes) const {
    // The file is held once, by the caller: its base64 is written into the
    // line a piece at a time as the line is sent.
    ContentRequestLine line(request, bytes);
    return socket_->request(line, DaemonReplyLimits::forMethod(request.method()));
}

// Gives a single page; following nextPage until it is absent is left to the caller.
ContentPage ContentSocketClient::enumerate(const std::string& container, const OptionalText& page) {
    return DaemonLineDecoder::decodeEnumerate(exchange(DaemonRequest::ContentEnumerate{container, page}));
}

// The caller must look at reset before applying the lists, since a reset result cannot be applied
// incrementally.
ContentChanges ContentSocketClient::changesSince(const std::string& since) {
    return DaemonLineDecoder::decodeContentChanges(exchange(DaemonRequest::ContentChangesSince{since}));
}

ContentItem ContentSocketClient::item(const std::string& id) {
    return DaemonLineDecoder::decodeItem(exchange(DaemonRequest::ContentItem{id}));
}

ContentBytes ContentSocketClient::fetch(const std::string& /*id*/) { throw ContentClientError::missingFetchVersion(); }

ContentBytes ContentSocketClient::fetch(const std::string& id, const std::string& version) {
    // Checked before the request is built, so no bytes are transferred that could not be bound to
    // a version.
    if (version.empty()) throw ContentClientError::missingFetchVersion();
    const DaemonRequest request = DaemonRequest::ContentFetch{id, version};
    // The reply, as large as the file and a third more, is decoded as it
    // arrives: only the bytes are held whole.
    FetchReplyReader reply;
    // The reader is filled during this call, so finish() may be called only after it returns; if
    // the request throws, the partial reply is discarded with the reader.
    socket_->request(request.encodedLine(), reply, DaemonReplyLimits::forMethod(request.method()));
    return bindAndVerify(reply.finish(), id, version);
}

ContentBytes ContentSocketClient::bindAndVerifyFetchReply(std::string line, std::string_view id,
                                                          std::string_view version) {
    // The decoded reply owns its bytes in a vector, so the line can be released before they are
    // hashed.
    ContentBytes reply = DaemonLineDecoder::decodeFetch(line);
    // The reply text is as large as the file and a third more: let it go
    // before the digest and any payload decoding.
    std::string().swap(line);
    return bindAndVerify(std::move(reply), id, version);
}

ContentBytes ContentSocketClient::bindAndVerify(ContentBytes reply, std::string_view id, std::string_view version) {
    // Binding comes before the digest: a matching digest proves only that the bytes fit the
    // reply's own identifier, not that they are the file that was asked for. The text comparisons
    // also reject a wrong reply without hashing it.
    if (!boundToRequest(reply, id, version)) throw ContentClientError::missingBoundMetadata();

    // Only the bytes are replaced. For marked text they become the shorter decoded payload, while
    // contentId and item stay as received.
    reply.bytes = verifiedLogicalBytes(std::move(reply.bytes), reply.contentId);
    return reply;
}

ContentItem ContentSocketClient::create(const std::string& parent, const std::string& filename, const Bytes& bytes) {
    return create(parent, filename, bytes, std::nullopt, false);
}

ContentItem ContentSocketClient::create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                                        const OptionalText& logicalID, bool isDirectory) {
    // No parent base version is sent on this path, and the receipt's parentReceiptVersion is
    // dropped; a caller that needs either must use createReceipt.
    return createReceipt(parent, std::nullopt, filename, bytes, logicalID, isDirectory).item;
}

ContentCreateReceipt ContentSocketClient::createReceipt(const std::string& parent,
                                                        const OptionalText& parentBaseVersion,
                                                        const std::string& filename, const Bytes& bytes,
                                                        const OptionalText& logicalID, bool isDirectory) {
    // The content field of the request stays empty because the file travels as the separate bytes
    // argument, which exchange writes into the line. Filling it as well would hold the file twice.
    return DaemonLineDecoder::decodeCreateReceipt(exchange(
        DaemonRequest::ContentCreate{parent, parentBaseVersion, filename, {}, logicalID, isDirectory}, bytes));
}

ContentItem ContentSocketClient::modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) {
    // The empty braces are again the content field; the new content is passed beside the request.
    return DaemonLineDecoder::decodeMutationItem(
        exchange(DaemonRequest::ContentModify{id, baseVersion, {}}, bytes));
}

// Moving and renaming are one request that takes both parent and name, so a caller changing just
// one passes the current value of the other.
ContentItem ContentSocketClient::rename(const std::string& id, const std::string& baseVersion,
                                        const std::string& newParent, const std::string& newFilename) {
    return DaemonLineDecoder::decodeMutationItem(
        exchange(DaemonRequest::ContentRename{id, baseVersion, newParent, newFilename}));
}

std::string ContentSocketClient::deleteItem(const std::string& id, const std::string& baseVersion) {
    // Non-recursive, and only the version is kept; the list of deleted identifiers is available
    // from deleteReceipt.
    return deleteReceipt(id, baseVersion, std::nullopt, false).version;
}

ContentDeleteReceipt ContentSocketClient::deleteReceipt(const std::string& id, const std::string& baseVersion,
                                                        bool recursive) {
    return deleteReceipt(id, baseVersion, std::nullopt, recursive);
}

ContentDeleteReceipt ContentSocketClient::deleteReceipt(const std::string& id, const std::string& baseVersion,
                                                        const OptionalText& historicalBaseVersion, bool recursive) {
    // The id and the recursive flag go to the decoder as well as into the request, so the reply is
    // read in the light of what was asked; the two uses must stay the same.
    return DaemonLineDecoder::decodeDeleteReceipt(
        exchange(DaemonRequest::ContentDelete{id, baseVersion, historicalBaseVersion, recursive}), id, recursive);
}

}  // namespace orvel::sync_model
