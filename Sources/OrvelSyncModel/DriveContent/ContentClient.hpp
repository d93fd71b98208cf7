#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"

namespace orvel::sync_model {

// The content interface's own failures. No user text of its own: the drive
// browser and the drive extension word it.
class ContentClientError : public std::runtime_error {
public:
    enum class Case {
        verifyFailed,          // expected (normalised, or as received), actual digest
        missingFetchVersion,   // a fetch that must name a version has none
        missingBoundMetadata,  // fetched bytes cannot be bound to the requested item version
    };

    static ContentClientError verifyFailed(std::string expected, std::string actual) {
        return {Case::verifyFailed, std::move(expected), std::move(actual)};
    }
    static ContentClientError missingFetchVersion() { return {Case::missingFetchVersion, {}, {}}; }
    static ContentClientError missingBoundMetadata() { return {Case::missingBoundMetadata, {}, {}}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& expected() const noexcept { return expected_; }
    const std::string& actual() const noexcept { return actual_; }
    // Stable name of the case ("verifyFailed", ...).
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const ContentClientError& a, const ContentClientError& b) {
        return a.case_ == b.case_ && a.expected_ == b.expected_ && a.actual_ == b.actual_;
    }

private:
    ContentClientError(Case c, std::string expected, std::string actual);

    Case case_;
    std::string expected_;
    std::string actual_;
};

// The one interface through which the drive's content is listed, read and
// changed. Every operation blocks until it has its answer and may throw; any
// thread may call it. The five operations with a body here are defaults that
// call through the interface, so an implementation that supplies an inner
// operation changes what the outer default does.
class ContentClient {
public:
    using Bytes = std::vector<std::uint8_t>;
    using OptionalText = std::optional<std::string>;

    virtual ~ContentClient() = default;

    // 1
    virtual ContentPage enumerate(const std::string& container, const OptionalText& page) = 0;
    // 2
    virtual ContentChanges changesSince(const std::string& since) = 0;
    // 3
    virtual ContentItem item(const std::string& id) = 0;
    // 4
    virtual ContentBytes fetch(const std::string& id) = 0;
    // 5. Default: missingFetchVersion for an empty version, else
    // missingBoundMetadata, without any other call.
    virtual ContentBytes fetch(const std::string& id, const std::string& version);
    // 6
    virtual ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes) = 0;
    // 7. Default: operation 6; the identifier and the directory flag are dropped.
    virtual ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                               const OptionalText& logicalID, bool isDirectory);
    // 8. Default: operation 7, and a receipt without parentReceiptVersion.
    virtual ContentCreateReceipt createReceipt(const std::string& parent, const OptionalText& parentBaseVersion,
                                               const std::string& filename, const Bytes& bytes,
                                               const OptionalText& logicalID, bool isDirectory);
    // 9
    virtual ContentItem modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) = 0;
    // 10
    virtual ContentItem rename(const std::string& id, const std::string& baseVersion, const std::string& newParent,
                               const std::string& newFilename) = 0;
    // 11. ("delete": a reserved word here.) Returns the store's new version.
    virtual std::string deleteItem(const std::string& id, const std::string& baseVersion) = 0;
    // 12. Default: operation 11, listing the requested identifier alone.
    virtual ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion, bool recursive);
    // 13. Default: operation 12; the historical base version is dropped.
    virtual ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion,
                                               const OptionalText& historicalBaseVersion, bool recursive);
};

// Fetched bytes proven against the content identifier that came with them
// (the rule of ContentFetchVerifier) and turned into the logical bytes they
// carry (OrvelFileBytes::logicalBytes), the marker's payload decoded once.
// Throws ContentClientError::verifyFailed when the digests differ.
ContentClient::Bytes verifiedLogicalBytes(ContentClient::Bytes fetchedBytes, std::string_view advertisedContentId);

}  // namespace orvel::sync_model
