/*
 * Reads an end-to-end encrypted drive and refuses writes with a 405 error. Content reads start in
 * loadHeadContext, which fetches the head, checks its signature against the pinned keys, has
 * requireNewest compare it with the newest head verified before, and then decrypts the commit.
 * Listings and items are built from that commit's tree, while fetch uses the signed entries to
 * find, decrypt and hash one object. The head is loaded afresh for each such call; what lasts
 * between calls is the newest verified head id, kept in the settings store and used under
 * newestLock_.
 */
#include "OrvelSyncModel/DriveContent/EncryptedContentCloudClient.hpp"

#include <string.h>  // explicit_bzero

#include <cstdio>
#include <utility>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEnvelopeDecryptor.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelManifestVerifier.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

namespace {

namespace json = platform::json;

constexpr std::string_view jsonMediaType = "application/json";

// The view points into body, so the vector must outlive it and stay unchanged.
std::string_view textOf(const std::vector<std::uint8_t>& body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The reply of the encrypted head request. Default decoding: keys exactly as
// written, unknown keys ignored, an optional key missing or null is absent.
// The signer is never taken from the service: only a pinned key verifies,
// so the key a reply may name ("signerPublicDer") is not read at all.
struct HeadResponse {
    std::string headCtId;
    std::int64_t epoch = 0;
    std::optional<OrvelSignedEncryptedHeadAuthority> authority;
    std::optional<OrvelSignedStorageManifest> manifest;
    std::optional<TextMap> entries;
    std::optional<std::string> scopeId;
    std::optional<std::string> commitId;

    static HeadResponse decode(std::string_view text) {
        const json::Json document = json::parseStrict(text);
        const json::JsonView root(document);
        HeadResponse reply;
        reply.headCtId = root.string("headCtId");
        reply.epoch = root.int64("epoch");
        if (auto authority = root.find("authority")) {
            reply.authority = OrvelSignedEncryptedHeadAuthority::decode(authority->raw());
        }
        if (auto manifest = root.find("manifest")) {
            reply.manifest = OrvelSignedStorageManifest::decode(manifest->raw());
        }
        if (auto entries = root.find("entries")) {
            TextMap map;
            for (const auto& [key, value] : entries->members()) map.emplace(std::string(key), value.asString());
            reply.entries = std::move(map);
        }
        reply.scopeId = root.optionalString("scopeId");
        reply.commitId = root.optionalString("commitId");
        return reply;
    }
};

}  // namespace

// The verified head every content operation starts from.
struct EncryptedContentCloudClient::HeadContext {
    std::string headCtId;
    std::int64_t epoch = 0;
    // Maps logical id to ct id. fetch looks content up here, and loadHeadContext makes sure that
    // every id in commit.tree has an entry.
    TextMap entries;
    std::string scopeId;
    std::string commitId;
    // Logical id of the commit object itself, which the decryptor needs together with headCtId to
    // open the envelope.
    std::string commitLogicalId;
    OrvelCommit commit;
};

// A null session or store is replaced by a default. The in-memory store keeps the newest verified
// head only for its own lifetime, so recognising older heads after a restart needs a lasting
// store. The head key is computed from connection_, which therefore has to be declared before it
// in the class.
EncryptedContentCloudClient::EncryptedContentCloudClient(
    platform::url::Url endpoint, std::string repo, std::string token, platform::crypto::Bytes recipientPrivateRaw,
    std::vector<std::string> pinnedSignerPublicDers, std::shared_ptr<platform::http::HttpSession> session,
    std::shared_ptr<platform::settings::SettingsStore> newestVerifiedHeads)
    : connection_{std::move(endpoint), std::move(repo), std::move(token),
                  session ? std::move(session) : platform::http::makeDefaultHttpSession()},
      recipientPrivateRaw_(std::move(recipientPrivateRaw)),
      pinnedSignerPublicDers_(std::move(pinnedSignerPublicDers)),
      newestVerifiedHeads_(newestVerifiedHeads ? std::move(newestVerifiedHeads)
                                               : std::make_shared<platform::settings::InMemorySettingsStore>()),
      newestVerifiedHeadKey_(newestVerifiedHeadKey(connection_.endpoint, connection_.repo)) {}

std::string EncryptedContentCloudClient::newestVerifiedHeadKey(const platform::url::Url& endpoint,
                                                               std::string_view repo) {
    // Requests keep only the endpoint's scheme, host and port, so those name
    // the service; a zero byte keeps the two apart.
    const auto service = endpoint.resolve("/");
    const std::string origin = service ? service->absoluteString() : endpoint.absoluteString();
    const std::uint8_t separator = 0;
    // Without the separator, "ab" with "c" and "a" with "bc" would hash the same bytes and share
    // one key.
    const std::string digest = platform::crypto::Sha256::hashParts({platform::crypto::bytesOf(origin),
                                                                    platform::crypto::ByteView(&separator, 1),
                                                                    platform::crypto::bytesOf(repo)})
                                   .hex();
    // The first 32 hex digits are 128 bits of the digest. Changing any part of this recipe gives a
    // different key, under which requireNewest no longer finds the head recorded earlier.
    return std::string(newestVerifiedHeadKeyPrefix) + digest.substr(0, 32);
}

EncryptedContentCloudClient::~EncryptedContentCloudClient() {
    // A plain memset just before the buffer is freed could be optimised away; explicit_bzero is
    // not. It clears this buffer only, not copies made elsewhere.
    if (!recipientPrivateRaw_.empty()) explicit_bzero(recipientPrivateRaw_.data(), recipientPrivateRaw_.size());
}

namespace {

// The pinned signer key whose key id the record names; a signer that is not
// pinned is not trusted.
const std::string& pinnedSignerFor(const std::vector<std::string>& pinned, const std::string& signerKeyId) {
    // The result refers to an element of pinned, so the list must outlive its use. An empty list
    // ends in the throw below.
    for (const auto& key : pinned) {
        if (orvelKeyId(key) == signerKeyId) return key;
    }
    throw OrvelE2EEError::untrustedSigner(signerKeyId);
}

std::string objectPath(const std::string& repo, const std::string& ctId) {
    // The ct id is escaped as one segment, so a '/' inside it becomes "%2F" and cannot add a path
    // level.
    return drivePath(repo, "/e2ee/object/" + drivePathSegment(ctId));
}

}  // namespace

// Fetches one authority object and returns it only if its id is the one asked for and a pinned key
// verifies it. A 404, text that does not decode and a wrong id become manifestBinding errors,
// which requireNewest treats as the end of its walk; other request errors pass through as they
// came.
OrvelSignedEncryptedHeadAuthority EncryptedContentCloudClient::fetchVerifiedAuthority(const std::string& objectId) {
    std::vector<std::uint8_t> body;
    try {
        body = connection_.requestData(objectPath(connection_.repo, objectId), jsonMediaType,
                                       DriveReplyLimits::encryptedHeadBytes);
    } catch (const ContentCloudError& error) {
        if (error.errorCase() == ContentCloudError::Case::http && error.status() == 404) {
            throw OrvelE2EEError::manifestBinding("earlier head authority not found");
        }
        throw;
    }
    OrvelSignedEncryptedHeadAuthority authority;
    try {
        authority = OrvelSignedEncryptedHeadAuthority::decode(json::parseStrict(textOf(body)));
    } catch (const json::JsonError&) {
        throw OrvelE2EEError::manifestBinding("earlier head authority does not decode");
    }
    if (authority.objectId() != objectId) {
        throw OrvelE2EEError::manifestBinding("earlier head authority is not the one named");
    }
    (void)OrvelManifestVerifier::verifyAuthority(authority,
                                                 pinnedSignerFor(pinnedSignerPublicDers_, authority.signer_key_id));
    return authority;
}

void EncryptedContentCloudClient::requireNewest(const std::optional<OrvelSignedEncryptedHeadAuthority>& authority,
                                                const std::string& headCtId) {
    // Held from the read to the write, including the requests of the walk, so that no other thread
    // can record a head between the comparison and the store.
    std::lock_guard guard(newestLock_);
    const std::optional<std::string> newest = newestVerifiedHeads_->string(newestVerifiedHeadKey_);
    // A legacy manifest head names no authority: it can only be trusted on a
    // drive this device never verified an authority of.
    if (!authority) {
        if (newest) throw OrvelE2EEError::staleHead(headCtId, *newest);
        return;
    }
    const std::string headId = authority->objectId();
    if (newest && *newest != headId) {
        // Walk back from the head until the newest verified authority is met.
        bool descends = false;
        std::optional<std::string> previous = authority->authority.previous_authority;
        // Suppose A is recorded and the head is C, with C naming B and B naming A. Step 0 compares
        // B, fetches it and takes its previous authority, A; step 1 matches. Running out of steps,
        // or reaching an authority that names no earlier one, leaves descends false and the head
        // is refused as stale.
        for (std::size_t step = 0; step < maxAncestrySteps && previous; ++step) {
            if (*previous == *newest) {
                descends = true;
                break;
            }
            try {
                previous = fetchVerifiedAuthority(*previous).authority.previous_authority;
            } catch (const OrvelE2EEError&) {
                break;  // an earlier authority that cannot be proven ends the way back
            }
        }
        if (!descends) throw OrvelE2EEError::staleHead(headId, *newest);
    }
    // An empty newest also differs from headId, so the first verified authority is recorded here.
    // An unchanged head causes no write.
    if (newest != headId) newestVerifiedHeads_->setString(newestVerifiedHeadKey_, headId);
}

EncryptedContentCloudClient::HeadContext EncryptedContentCloudClient::loadHeadContext() {
    const auto& repo = connection_.repo;
    const auto headBody =
        connection_.requestData(drivePath(repo, "/e2ee/head"), jsonMediaType, DriveReplyLimits::encryptedHeadBytes);
    const HeadResponse reply = HeadResponse::decode(textOf(headBody));

    HeadContext context;
    context.headCtId = reply.headCtId;
    context.epoch = reply.epoch;

    if (reply.authority) {
        const auto& signerKey = pinnedSignerFor(pinnedSignerPublicDers_, reply.authority->signer_key_id);
        const OrvelEncryptedHeadAuthorityBody body = OrvelManifestVerifier::verifyAuthority(*reply.authority, signerKey);
        // The loose fields next to the authority may be absent, but one that is present must equal
        // its signed counterpart. The context is then filled from the signed body, not from those
        // fields.
        const bool projectionAgrees = (!reply.commitId || *reply.commitId == body.commit_id) &&
                                      (!reply.scopeId || *reply.scopeId == body.scopeId) &&
                                      (!reply.entries || *reply.entries == body.entries);
        if (!projectionAgrees || body.commit_object.ct_id != reply.headCtId) {
            throw OrvelE2EEError::manifestBinding("server authority projection mismatch");
        }
        context.entries = body.entries;
        context.scopeId = body.scopeId;
        context.commitId = body.commit_id;
        context.commitLogicalId = body.commit_object.logical_id;
    } else if (reply.manifest) {
        const auto& signerKey = pinnedSignerFor(pinnedSignerPublicDers_, reply.manifest->signer_key_id);
        OrvelManifestVerifier::verify(*reply.manifest, signerKey, std::nullopt, std::nullopt, {});
        const auto& manifest = reply.manifest->manifest;
        bool found = false;
        // The manifest has no separate field for the commit object, so its logical id is found by
        // searching the entries backwards, from ct id to logical id.
        for (const auto& [logicalId, ctId] : manifest.entries) {
            if (ctId == reply.headCtId) {
                context.commitLogicalId = logicalId;
                found = true;
                break;
            }
        }
        if (!found) throw OrvelE2EEError::manifestBinding("head ct_id missing from legacy manifest");
        context.entries = manifest.entries;
        context.scopeId = manifest.scopeId;
        context.commitId = manifest.commit_id;
    } else {
        throw OrvelE2EEError::manifestBinding("head response has neither authority nor legacy manifest");
    }
    // Must stay after the signature checks above, because it records the head's authority as the
    // newest verified one.
    requireNewest(reply.authority, reply.headCtId);

    const auto envelopeBody = connection_.requestData(objectPath(repo, reply.headCtId), jsonMediaType,
                                                      DriveReplyLimits::commitEnvelopeBytes);
    const OrvelSecretEnvelope envelope = OrvelSecretEnvelope::decodeText(textOf(envelopeBody));
    const OrvelDecryptedObject opened = OrvelEnvelopeDecryptor::decrypt(
        envelope, reply.headCtId, context.commitLogicalId, context.scopeId, recipientPrivateRaw_);
    context.commit = OrvelCommit::decodeText(opened.storedString);

    // The commit has to carry the signed commit id, and the id computed from its own content has
    // to be the same. Either check alone would let a commit with the wrong id or altered content
    // pass.
    if (context.commit.id != context.commitId || context.commit.logicalContentId() != context.commit.id) {
        throw OrvelE2EEError::manifestBinding("head commit failed logical re-address");
    }
    // Checked here for the whole tree, so a path without a ct id fails the load instead of a later
    // fetch.
    for (const auto& [path, logicalId] : context.commit.tree) {
        if (!context.entries.contains(logicalId)) {
            throw OrvelE2EEError::manifestBinding("head authority missing ct_id for " + logicalId);
        }
    }
    return context;
}

ContentPage EncryptedContentCloudClient::enumerate(const std::string& container, const OptionalText& /*page*/) {
    // The page argument is ignored because the whole listing is returned at once, with the head's
    // ct id as the version of its items.
    const HeadContext head = loadHeadContext();
    return ContentPage{driveTreeListing(container, head.headCtId, head.commit.tree), std::nullopt, std::nullopt,
                       std::nullopt};
}

ContentChanges EncryptedContentCloudClient::changesSince(const std::string& since) {
    // Sends no request: both lists are empty and the caller's anchor comes back unchanged.
    return ContentChanges{{}, {}, since, true};
}

ContentItem EncryptedContentCloudClient::item(const std::string& id) {
    // The root has no path in the tree, so it is answered from constants without loading the head.
    if (id == ContentItem::rootContainerIdentifier) {
        const std::string root(ContentItem::rootContainerIdentifier);
        return ContentItem{root, root, Brand::productName(), std::nullopt, 0, "", true, true};
    }
    const HeadContext head = loadHeadContext();
    auto found = driveTreeItem(id, head.headCtId, head.commit.tree);
    if (!found) throw ContentCloudError::notFound(id);
    return std::move(*found);
}

ContentBytes EncryptedContentCloudClient::fetch(const std::string& id) {
    const HeadContext head = loadHeadContext();
    // Here id is a logical content id, the value items carry as contentId, and not the tree path
    // that item() takes.
    const auto entry = head.entries.find(id);
    if (entry == head.entries.end()) throw ContentCloudError::notFound(id);
    const std::string& ctId = entry->second;

    std::vector<std::uint8_t> body;
    try {
        body = connection_.requestData(objectPath(connection_.repo, ctId), jsonMediaType,
                                       DriveReplyLimits::envelopeBytes);
    } catch (const ContentCloudError& error) {
        if (error.errorCase() == ContentCloudError::Case::http && error.status() == 404) {
            throw ContentCloudError::notFound(id);
        }
        throw;
    }
    // The ciphertext stays in the body it arrived in until its bytes are
    // decoded; then the body goes.
    OrvelEnvelopeBody envelope(std::move(body));
    Bytes fileBytes = OrvelEnvelopeDecryptor::decryptFileBytes(envelope, ctId, id, head.scopeId, recipientPrivateRaw_);

    // The decryptor hands back the logical file bytes (a binary object
    // already decoded from its stored text), so they are hashed as they are.
    const std::string actual = Sha256::hex(fileBytes);
    // If id has no normalized digest form, it is compared as it stands, so it must then equal the
    // hex text exactly. The check comes before the return, so bytes with another hash never reach
    // the caller.
    const std::string expected = Sha256::normalizedHexDigest(id).value_or(id);
    if (actual != expected) throw ContentClientError::verifyFailed(expected, actual);
    return ContentBytes{id, std::move(fileBytes), std::nullopt};
}

namespace {
// The noreturn mark is what lets the write methods below call this without returning a value of
// their own.
[[noreturn]] void refuseEncryptedWrite() {
    throw ContentCloudError::http(405, std::string(EncryptedContentCloudClient::readOnlyBody));
}
}  // namespace

ContentItem EncryptedContentCloudClient::create(const std::string&, const std::string&, const Bytes&) {
    refuseEncryptedWrite();
}

ContentItem EncryptedContentCloudClient::create(const std::string&, const std::string&, const Bytes&,
                                                const OptionalText&, bool) {
    refuseEncryptedWrite();
}

ContentCreateReceipt EncryptedContentCloudClient::createReceipt(const std::string&, const OptionalText&,
                                                                const std::string&, const Bytes&, const OptionalText&,
                                                                bool) {
    refuseEncryptedWrite();
}

ContentItem EncryptedContentCloudClient::modify(const std::string&, const std::string&, const Bytes&) {
    refuseEncryptedWrite();
}

ContentItem EncryptedContentCloudClient::rename(const std::string&, const std::string&, const std::string&,
                                                const std::string&) {
    refuseEncryptedWrite();
}

std::string EncryptedContentCloudClient::deleteItem(const std::string&, const std::string&) { refuseEncryptedWrite(); }

ContentDeleteReceipt EncryptedContentCloudClient::deleteReceipt(const std::string&, const std::string&, bool) {
    refuseEncryptedWrite();
}

ContentDeleteReceipt EncryptedContentCloudClient::deleteReceipt(const std::string&, const std::string&,
                                                                const OptionalText&, bool) {
    refuseEncryptedWrite();
}

std::tuple<std::string, std::int64_t, OrvelCommit> EncryptedContentCloudClient::encryptedHead() {
    HeadContext head = loadHeadContext();
    return {std::move(head.headCtId), head.epoch, std::move(head.commit)};
}

std::vector<std::string> digestHexPairs(platform::crypto::ByteView digest) {
    std::vector<std::string> pairs;
    pairs.reserve(digest.size());
    for (const std::uint8_t byte : digest) {
        // Two digits and the closing zero; the length 2 below leaves the zero out. The bytes 0A FF
        // give "0a" and "ff", with small values padded so that each entry has two characters.
        char text[3];
        std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(byte));
        pairs.emplace_back(text, 2);
    }
    return pairs;
}

}  // namespace orvel::sync_model
