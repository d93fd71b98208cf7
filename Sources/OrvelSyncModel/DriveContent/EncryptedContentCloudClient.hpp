#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Settings/SettingsStore.hpp"

namespace orvel::sync_model {

// A read-only client of an end-to-end encrypted drive. It trusts the head
// only when it is signed by one of the pinned signer keys (SPKI base64
// texts): the key the service names in its own reply is never used. With no
// pinned key every head is refused (OrvelE2EEError untrustedSigner).
//
// It never goes back in a drive's history: it keeps, per drive, the newest
// head authority it verified (`newestVerifiedHeads`: the app group's shared
// settings; without them, for the client's own life only) and refuses a
// head that is neither that one nor descends from it through the
// authorities' "previous_authority" ids (OrvelE2EEError staleHead). The
// authorities between the two are fetched as objects by their ids and
// verified like the head. A drive this device has never verified has
// nothing to compare with: its first head is trusted on its signature alone.
class EncryptedContentCloudClient final : public ContentClient {
public:
    static constexpr std::string_view readOnlyBody = "read-only: encrypted HTTP drive writes are not implemented";
    // The settings key of a drive's newest verified head authority id, then
    // 32 hex digits naming the drive (its service and repository).
    static constexpr std::string_view newestVerifiedHeadKeyPrefix = "orvel.drive.newestVerifiedHead.";
    // The most authorities walked back from a head to the newest verified
    // one; a longer way is refused as stale.
    static constexpr std::size_t maxAncestrySteps = 1024;

    EncryptedContentCloudClient(platform::url::Url endpoint, std::string repo, std::string token,
                                platform::crypto::Bytes recipientPrivateRaw,
                                std::vector<std::string> pinnedSignerPublicDers,
                                std::shared_ptr<platform::http::HttpSession> session = nullptr,
                                std::shared_ptr<platform::settings::SettingsStore> newestVerifiedHeads = nullptr);

    // The settings key under which the newest verified head of the drive at
    // `endpoint` (its scheme, host and port) and `repo` is kept.
    static std::string newestVerifiedHeadKey(const platform::url::Url& endpoint, std::string_view repo);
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
    // Refuses a head that does not descend from the newest verified one and
    // remembers it as the newest when it does. `headId` names the head:
    // its authority id, or nothing for a legacy manifest head.
    void requireNewest(const std::optional<OrvelSignedEncryptedHeadAuthority>& authority,
                       const std::string& headCtId);
    OrvelSignedEncryptedHeadAuthority fetchVerifiedAuthority(const std::string& objectId);

    DriveConnection connection_;
    platform::crypto::Bytes recipientPrivateRaw_;  // wiped on destruction
    std::vector<std::string> pinnedSignerPublicDers_;
    std::shared_ptr<platform::settings::SettingsStore> newestVerifiedHeads_;
    const std::string newestVerifiedHeadKey_;
    // One check and record of the newest head at a time in this client.
    std::mutex newestLock_;
};

// A SHA-256 digest as its 32 two-digit lower-case hexadecimal strings.
std::vector<std::string> digestHexPairs(platform::crypto::ByteView digest);

}  // namespace orvel::sync_model
