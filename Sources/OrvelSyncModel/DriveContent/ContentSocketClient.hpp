#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"

namespace orvel::sync_model {

// The content interface on the worker: every operation is one request line
// on its own connection and one reply line back, decoded by the method's
// decoder. A version-bound fetch also binds the reply to the requested item
// version and proves the bytes against their content identifier before it
// hands them on. Holds only its socket configuration: any thread may call it.
class ContentSocketClient final : public ContentClient {
public:
    // A socket for `socketPath` with `requestTimeout` seconds per request and
    // no access gate.
    ContentSocketClient(std::string socketPath, double requestTimeout);
    explicit ContentSocketClient(std::shared_ptr<const UnixLineSocket> socket);

    const UnixLineSocket& socket() const { return *socket_; }

    ContentPage enumerate(const std::string& container, const OptionalText& page) override;
    ContentChanges changesSince(const std::string& since) override;
    // The decoded item; its identifier is not compared with `id`.
    ContentItem item(const std::string& id) override;
    // Only version-bound fetches are served: always missingFetchVersion, with
    // no connection.
    ContentBytes fetch(const std::string& id) override;
    // An empty version fails with missingFetchVersion before any connection.
    // The reply must carry the requested item at `version` (missingBoundMetadata
    // otherwise) and bytes whose digest matches its content identifier
    // (verifyFailed otherwise). Returns the logical bytes: the decoded payload
    // when the bytes are the binary marker followed by valid base64, else the
    // bytes as received; and the item as received.
    ContentBytes fetch(const std::string& id, const std::string& version) override;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes) override;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                       const OptionalText& logicalID, bool isDirectory) override;
    ContentCreateReceipt createReceipt(const std::string& parent, const OptionalText& parentBaseVersion,
                                       const std::string& filename, const Bytes& bytes,
                                       const OptionalText& logicalID, bool isDirectory) override;
    ContentItem modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) override;
    ContentItem rename(const std::string& id, const std::string& baseVersion, const std::string& newParent,
                       const std::string& newFilename) override;
    std::string deleteItem(const std::string& id, const std::string& baseVersion) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion,
                                       bool recursive) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion,
                                       const OptionalText& historicalBaseVersion, bool recursive) override;

    // Everything a version-bound fetch does once the reply line is in: decodes
    // it, binds it to `id` at `version`, proves the digest and returns the
    // logical bytes. Throws DaemonProtocolError or ContentClientError. Takes
    // the line by value so that a caller that is done with it can hand it
    // over and its memory goes as soon as it is decoded.
    static ContentBytes bindAndVerifyFetchReply(std::string line, std::string_view id, std::string_view version);
    // The same for a reply already decoded.
    static ContentBytes bindAndVerify(ContentBytes reply, std::string_view id, std::string_view version);

private:
    std::string exchange(const class DaemonRequest& request) const;
    // A create or modify that carries `bytes` as its content.
    std::string exchange(const class DaemonRequest& request, const Bytes& bytes) const;

    std::shared_ptr<const UnixLineSocket> socket_;
};

}  // namespace orvel::sync_model
