#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"

namespace orvel::sync_model {

// A complete in-memory content client for previews and demonstrations. Reads
// are served from the data given at construction; writes go to a small
// versioned tree (the write store) that checks base versions, refuses
// code/build paths and detects name collisions with the worker's own error
// vocabulary. A write never changes what enumerate, item and fetch return.
//
// Every mutation checks and writes under one hold of the store's lock, so of
// two changes based on the same head version exactly one succeeds. A refused
// operation changes nothing and takes no version. Fetched bytes are returned
// as logical bytes: stored "__ORVEL_BINARY_V1__:" + base64 comes back decoded.
class FakeContentClient final : public ContentClient {
public:
    using PagesByContainer = std::map<std::string, std::vector<ContentPage>>;
    using ItemsById = std::map<std::string, ContentItem>;
    using BytesById = std::map<std::string, ContentBytes>;
    // Path -> file bytes present in the write store from the start.
    using WriteSeed = std::map<std::string, Bytes>;

    explicit FakeContentClient(PagesByContainer pagesByContainer = {}, ItemsById itemsById = {},
                               BytesById bytesById = {}, const WriteSeed& writeSeed = {});
    ~FakeContentClient() override;
    FakeContentClient(const FakeContentClient&) = delete;
    FakeContentClient& operator=(const FakeContentClient&) = delete;

    // The write store's head version: "" until the first write, then "v1",
    // "v2", ...
    std::string writeBaseVersion() const;

    // Canned reply of changesSince; absent at construction. Set it before the
    // client is shared between threads.
    const std::optional<ContentChanges>& changesReply() const noexcept { return changesReply_; }
    void setChangesReply(std::optional<ContentChanges> reply) { changesReply_ = std::move(reply); }

    ContentPage enumerate(const std::string& container, const OptionalText& page) override;
    ContentChanges changesSince(const std::string& since) override;
    ContentItem item(const std::string& id) override;
    ContentBytes fetch(const std::string& id) override;
    ContentBytes fetch(const std::string& id, const std::string& version) override;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes) override;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                       const OptionalText& logicalID, bool isDirectory) override;
    ContentItem modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) override;
    ContentItem rename(const std::string& id, const std::string& baseVersion, const std::string& newParent,
                       const std::string& newFilename) override;
    std::string deleteItem(const std::string& id, const std::string& baseVersion) override;

private:
    class WriteStore;

    PagesByContainer pages_;
    ItemsById items_;
    BytesById bytes_;
    // Per container, the nextPage of each of its pages, in the same order.
    std::map<std::string, std::vector<std::optional<std::string>>> pageCursors_;
    std::unique_ptr<WriteStore> writeStore_;
    std::optional<ContentChanges> changesReply_;
};

}  // namespace orvel::sync_model
