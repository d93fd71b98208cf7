#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelSyncModel/ContentCloudClient.hpp"
#include "OrvelSyncModel/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// A read-only client of an end-to-end encrypted drive. It trusts the head
// only when it is signed by one of the pinned signer keys (SPKI base64
// texts): the key the service names in its own reply is never used. With no
// pinned key every head is refused (OrvelE2EEError untrustedSigner).
class EncryptedContentCloudClient final : public ContentClient {
public:
    static constexpr std::string_view readOnlyBody = "read-only: encrypted HTTP drive writes are not implemented";

    EncryptedContentCloudClient(platform::url::Url endpoint, std::string repo, std::string token,
                                platform::crypto::Bytes recipientPrivateRaw,
                                std::vector<std::string> pinnedSignerPublicDers,
                                std::shared_ptr<platform::http::HttpSession> session = nullptr);
    ~EncryptedContentCloudClient() override;

    const DriveConnection& connection() const noexcept { return connection_; }

    ContentPage enumerate(const std::string& container, const OptionalText& page) override;
    ContentChanges changesSince(const std::string& since) override;
    ContentItem item(const std::string& id) override;
    ContentBytes fetch(const std::string& id) override;
    using ContentClient::fetch;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes) override;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                       const OptionalText& logicalID, bool isDirectory) override;
    ContentCreateReceipt createReceipt(const std::string& parent, const OptionalText& parentBaseVersion,
                                       const std::string& filename, const Bytes& bytes, const OptionalText& logicalID,
                                       bool isDirectory) override;
    ContentItem modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) override;
    ContentItem rename(const std::string& id, const std::string& baseVersion, const std::string& newParent,
                       const std::string& newFilename) override;
    std::string deleteItem(const std::string& id, const std::string& baseVersion) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion, bool recursive) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion,
                                       const OptionalText& historicalBaseVersion, bool recursive) override;

    // (headCtId, epoch, commit) of the verified head.
    std::tuple<std::string, std::int64_t, OrvelCommit> encryptedHead();

private:
    struct HeadContext;
    HeadContext loadHeadContext();

    DriveConnection connection_;
    platform::crypto::Bytes recipientPrivateRaw_;  // wiped on destruction
    std::vector<std::string> pinnedSignerPublicDers_;
};

// A SHA-256 digest as its 32 two-digit lower-case hexadecimal strings.
std::vector<std::string> digestHexPairs(platform::crypto::ByteView digest);

}  // namespace orvel::sync_model
