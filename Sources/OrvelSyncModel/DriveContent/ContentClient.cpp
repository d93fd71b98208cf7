/*
 * Holds the interface's fallback operations and the check that ties fetched bytes to a content
 * identifier. The longer create and delete forms shed arguments one call at a time until they
 * reach an operation each implementation must supply. The digest check stands outside that chain
 * and reports a mismatch with the same error type.
 */
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"

namespace orvel::sync_model {

// what() carries just the case name; the two digests are reachable only through expected() and
// actual().
ContentClientError::ContentClientError(Case c, std::string expected, std::string actual)
    : std::runtime_error(std::string(caseName(c))), case_(c), expected_(std::move(expected)),
      actual_(std::move(actual)) {}

const char* ContentClientError::caseName(Case c) noexcept {
    switch (c) {
        case Case::verifyFailed: return "verifyFailed";
        case Case::missingFetchVersion: return "missingFetchVersion";
        case Case::missingBoundMetadata: return "missingBoundMetadata";
    }
    // Reached only by a value outside the enum. With no default label in the switch, a compiler
    // that checks enum switches can point out a newly added case.
    return "unknown";
}

ContentBytes ContentClient::fetch(const std::string& /*id*/, const std::string& version) {
    if (version.empty()) throw ContentClientError::missingFetchVersion();
    throw ContentClientError::missingBoundMetadata();
}

ContentItem ContentClient::create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                                  const OptionalText& /*logicalID*/, bool /*isDirectory*/) {
    return create(parent, filename, bytes);
}

ContentCreateReceipt ContentClient::createReceipt(const std::string& parent, const OptionalText& /*parentBaseVersion*/,
                                                  const std::string& filename, const Bytes& bytes,
                                                  const OptionalText& logicalID, bool isDirectory) {
    return ContentCreateReceipt{create(parent, filename, bytes, logicalID, isDirectory), std::nullopt};
}

ContentDeleteReceipt ContentClient::deleteReceipt(const std::string& id, const std::string& baseVersion,
                                                  bool /*recursive*/) {
    // Runs before the receipt exists, so a failed delete throws and yields none.
    std::string version = deleteItem(id, baseVersion);
    return ContentDeleteReceipt{std::move(version), {id}};
}

ContentDeleteReceipt ContentClient::deleteReceipt(const std::string& id, const std::string& baseVersion,
                                                  const OptionalText& /*historicalBaseVersion*/, bool recursive) {
    return deleteReceipt(id, baseVersion, recursive);
}

ContentClient::Bytes verifiedLogicalBytes(ContentClient::Bytes fetchedBytes, std::string_view advertisedContentId) {
    ContentClient::Bytes logical = OrvelFileBytes::logicalBytes(std::move(fetchedBytes));
    // The digest is taken over the decoded bytes, not the form that was transferred, so decoding
    // has to come first.
    auto verdict = ContentFetchVerifier::verifyDigest(Sha256::hex(logical), advertisedContentId);
    if (!verdict.isVerified()) {
        throw ContentClientError::verifyFailed(std::move(verdict.expected), std::move(verdict.actual));
    }
    return logical;
}

}  // namespace orvel::sync_model
