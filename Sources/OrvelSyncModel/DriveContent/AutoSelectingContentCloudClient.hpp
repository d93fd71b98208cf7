#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "OrvelSyncModel/DriveContent/EncryptedContentCloudClient.hpp"

namespace orvel::sync_model {

// Whether a raw recipient private key may be kept in plain storage: only in
// a debug build.
struct RawPrivateKeyStorePolicy {
    RawPrivateKeyStorePolicy() = delete;
    static bool storesRawPrivateKey(bool debugBuild) noexcept { return debugBuild; }
};

// A drive client for a drive that may or may not be end-to-end encrypted:
// before an operation it probes the encrypted head (unless the drive is
// already known to be encrypted) and forwards to the client that fits.
// Concurrent first operations share one probe, run by one worker the client
// owns; an encrypted answer is remembered for the client's life, a
// plaintext one is not. Destroying the client cancels a probe still waiting
// for the service, so it never waits out the request's timeout.
class AutoSelectingContentCloudClient final : public ContentClient {
public:
    AutoSelectingContentCloudClient(platform::url::Url endpoint, std::string repo, std::string token,
                                    std::optional<platform::crypto::Bytes> recipientPrivateRaw,
                                    std::vector<std::string> pinnedSignerPublicDers = {},
                                    std::shared_ptr<platform::http::HttpSession> session = nullptr,
                                    std::shared_ptr<platform::settings::SettingsStore> newestVerifiedHeads = nullptr);
    ~AutoSelectingContentCloudClient() override;

    bool hasEncryptedClient() const noexcept { return encrypted_ != nullptr; }
    // Diagnostics: operations now waiting for the shared probe, and probes
    // started over the client's life.
    std::size_t operationsAwaitingProbe() const noexcept;
    std::size_t probesStarted() const noexcept;

    ContentPage enumerate(const std::string& container, const OptionalText& page) override;
    ContentChanges changesSince(const std::string& since) override;
    ContentItem item(const std::string& id) override;
    ContentBytes fetch(const std::string& id) override;
    ContentBytes fetch(const std::string& id, const std::string& version) override;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes) override;
    using ContentClient::create;
    ContentItem modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) override;
    ContentItem rename(const std::string& id, const std::string& baseVersion, const std::string& newParent,
                       const std::string& newFilename) override;
    std::string deleteItem(const std::string& id, const std::string& baseVersion) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion, bool recursive) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion,
                                       const OptionalText& historicalBaseVersion, bool recursive) override;

private:
    // The client to forward to; once it waits for the probe it uses only
    // state that outlives the client, so destroying the client then (which
    // cancels the probe) leaves the waiting operation to fail cleanly.
    std::shared_ptr<ContentClient> resolveSelectedClient();

    DriveConnection connection_;
    std::shared_ptr<ContentCloudClient> plaintext_;
    std::shared_ptr<EncryptedContentCloudClient> encrypted_;
    // Implementation (the remembered selection and the shared probe with its
    // worker) lives in the source file.
    struct Selection;
    std::unique_ptr<Selection> selection_;
};

}  // namespace orvel::sync_model
