/*
 * Converts the records of the encrypted format between JSON and structs, and derives the ids that
 * name them. Decoding reads through a JsonView with file-local helpers, which nested records
 * share; encoding builds a plain JSON object whose member order does not matter, because the
 * canonical writer sorts it before hashing. Member names and the choice between omitting a value
 * and writing null are part of the format: changing either changes the ids of existing records.
 */
#include "OrvelSyncModel/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "Platform/Crypto/PublicKeyId.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {
namespace {

using platform::json::Json;
using platform::json::JsonView;

// Decoding works on views so that a failure names the offending value's
// path inside the whole document ("$.recipients[1].wrappedDek").

TextMap textMap(const JsonView& view) {
    TextMap map;
    for (const auto& [key, value] : view.members()) map.emplace(std::string(key), value.asString());
    return map;
}

Json textMapJson(const TextMap& map) {
    // Starts as an explicit object so that an empty map is written as {}; a default-constructed
    // value would be null.
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

// The fields are copied as text and not decoded as base64 here. The decryptor decodes only the
// stanza it selects, so bad base64 in another recipient's stanza does not stop this recipient.
OrvelRecipientStanza stanzaFrom(const JsonView& view) {
    OrvelRecipientStanza stanza;
    stanza.recipientKeyId = view.string("recipientKeyId");
    stanza.ephemeralPubDer = view.string("ephemeralPubDer");
    stanza.wrappedDek = view.string("wrappedDek");
    return stanza;
}

OrvelSecretEnvelope envelopeFrom(const JsonView& view) {
    OrvelSecretEnvelope envelope;
    envelope.ciphertext = view.string("ciphertext");
    envelope.nonce = view.string("nonce");
    envelope.tag = view.string("tag");
    // The order of the array must be kept: the canonical writer sorts object members but not array
    // elements, so the same stanzas in another order give another ciphertextId.
    for (const JsonView& element : view.at("recipients").elements()) envelope.recipients.push_back(stanzaFrom(element));
    // Held as an optional because an absent flag and an explicit false are different texts, and
    // therefore different ids, once jsonObject writes them back.
    envelope.shredded = view.optionalBool("shredded");
    return envelope;
}

OrvelStorageManifest manifestFrom(const JsonView& view) {
    OrvelStorageManifest manifest;
    manifest.commit_id = view.string("commit_id");
    manifest.scopeId = view.string("scopeId");
    manifest.entries = textMap(view.at("entries"));
    return manifest;
}

OrvelEncryptedCommitObject commitObjectFrom(const JsonView& view) {
    OrvelEncryptedCommitObject object;
    object.logical_id = view.string("logical_id");
    object.ct_id = view.string("ct_id");
    return object;
}

// schema_version and kind are copied without being compared with any expected value, so a
// successful decode says only that the fields have the right types.
OrvelEncryptedHeadAuthorityBody authorityBodyFrom(const JsonView& view) {
    OrvelEncryptedHeadAuthorityBody body;
    body.schema_version = view.int64("schema_version");
    body.kind = view.string("kind");
    body.commit_id = view.string("commit_id");
    body.scopeId = view.string("scopeId");
    body.commit_object = commitObjectFrom(view.at("commit_object"));
    body.entries = textMap(view.at("entries"));
    body.previous_authority = view.optionalString("previous_authority");
    body.history_boundary = view.optionalString("history_boundary");
    return body;
}

OrvelHLC hlcFrom(const JsonView& view) {
    OrvelHLC hlc;
    hlc.l = view.int64("l");
    hlc.c = view.int64("c");
    return hlc;
}

OrvelCommit commitFrom(const JsonView& view) {
    OrvelCommit commit;
    commit.id = view.string("id");
    commit.tree = textMap(view.at("tree"));
    commit.parent = view.optionalString("parent");
    commit.hlc = hlcFrom(view.at("hlc"));
    // The JSON names here differ from the member names: run_id for runId, author_principal for
    // authorPrincipal. encode has to use the same spellings, and logicalContentId hashes run_id as
    // well.
    commit.runId = view.optionalString("run_id");
    commit.authorPrincipal = view.optionalString("author_principal");
    return commit;
}

Json stanzaJson(const OrvelRecipientStanza& stanza) {
    return Json{{"recipientKeyId", stanza.recipientKeyId},
                {"ephemeralPubDer", stanza.ephemeralPubDer},
                {"wrappedDek", stanza.wrappedDek}};
}

Json hlcJson(const OrvelHLC& hlc) { return Json{{"l", hlc.l}, {"c", hlc.c}}; }

}  // namespace

// Recipient stanza.

OrvelRecipientStanza OrvelRecipientStanza::decode(const Json& json) { return stanzaFrom(JsonView(json)); }

Json OrvelRecipientStanza::encode() const { return stanzaJson(*this); }

// Envelope.

OrvelSecretEnvelope OrvelSecretEnvelope::decode(const Json& json) { return envelopeFrom(JsonView(json)); }

OrvelSecretEnvelope OrvelSecretEnvelope::decodeText(std::string_view text) {
    const Json json = platform::json::parseStrict(text);
    return decode(json);
}

Json OrvelSecretEnvelope::encode() const { return jsonObject(); }

// Both encode and canonicalString come through here, so the form that is written out and the form
// that is hashed stay the same.
Json OrvelSecretEnvelope::jsonObject() const {
    Json stanzas = Json::array();
    for (const auto& stanza : recipients) stanzas.push_back(stanzaJson(stanza));
    Json object{{"ciphertext", ciphertext}, {"nonce", nonce}, {"tag", tag}, {"recipients", std::move(stanzas)}};
    if (shredded) object["shredded"] = *shredded;
    return object;
}

std::string OrvelSecretEnvelope::canonicalString() const { return OrvelCanonicalJSON::canonicalString(jsonObject()); }

// The hash covers the whole envelope, recipients included. Wrapping the data key for one more
// recipient therefore changes this id even though ciphertext, nonce and tag stay as they were.
// OrvelEnvelopeDecryptor::decrypt compares it with the expected id.
std::string OrvelSecretEnvelope::ciphertextId() const { return platform::crypto::Sha256::hex(canonicalString()); }

// Storage manifest.

OrvelStorageManifest OrvelStorageManifest::decode(const Json& json) { return manifestFrom(JsonView(json)); }

Json OrvelStorageManifest::encode() const { return jsonObject(); }

Json OrvelStorageManifest::jsonObject() const {
    return Json{{"commit_id", commit_id}, {"scopeId", scopeId}, {"entries", textMapJson(entries)}};
}

// Checks the shape only: sig is carried along as text, so a decoded manifest is not yet a verified
// one.
OrvelSignedStorageManifest OrvelSignedStorageManifest::decode(const Json& json) {
    const JsonView view(json);
    OrvelSignedStorageManifest signedManifest;
    signedManifest.manifest = manifestFrom(view.at("manifest"));
    signedManifest.sig = view.string("sig");
    signedManifest.signer_key_id = view.string("signer_key_id");
    return signedManifest;
}

Json OrvelSignedStorageManifest::encode() const {
    // The signature and the signer's key id sit beside the manifest and not inside it, so the
    // manifest's own JSON does not depend on them.
    return Json{{"manifest", manifest.encode()}, {"sig", sig}, {"signer_key_id", signer_key_id}};
}

// Head authority.

OrvelEncryptedCommitObject OrvelEncryptedCommitObject::decode(const Json& json) {
    return commitObjectFrom(JsonView(json));
}

Json OrvelEncryptedCommitObject::encode() const { return Json{{"logical_id", logical_id}, {"ct_id", ct_id}}; }

OrvelEncryptedHeadAuthorityBody OrvelEncryptedHeadAuthorityBody::decode(const Json& json) {
    return authorityBodyFrom(JsonView(json));
}

Json OrvelEncryptedHeadAuthorityBody::encode() const { return jsonObject(); }

Json OrvelEncryptedHeadAuthorityBody::jsonObject() const {
    Json object{{"schema_version", schema_version},
                {"kind", kind},
                {"commit_id", commit_id},
                {"scopeId", scopeId},
                {"commit_object", commit_object.encode()},
                {"entries", textMapJson(entries)}};
    // An unset link is left out and not written as null, since a null member would give different
    // canonical bytes for the same body.
    if (previous_authority) object["previous_authority"] = *previous_authority;
    if (history_boundary) object["history_boundary"] = *history_boundary;
    return object;
}

OrvelSignedEncryptedHeadAuthority OrvelSignedEncryptedHeadAuthority::decode(const Json& json) {
    const JsonView view(json);
    OrvelSignedEncryptedHeadAuthority signedAuthority;
    // Reading through the outer view keeps the full path in errors, for example
    // "$.authority.commit_object.ct_id".
    signedAuthority.authority = authorityBodyFrom(view.at("authority"));
    signedAuthority.sig = view.string("sig");
    signedAuthority.signer_key_id = view.string("signer_key_id");
    return signedAuthority;
}

Json OrvelSignedEncryptedHeadAuthority::encode() const {
    return Json{{"authority", authority.encode()}, {"sig", sig}, {"signer_key_id", signer_key_id}};
}

// Commit.

OrvelHLC OrvelHLC::decode(const Json& json) { return hlcFrom(JsonView(json)); }

Json OrvelHLC::encode() const { return hlcJson(*this); }

OrvelCommit OrvelCommit::decode(const Json& json) { return commitFrom(JsonView(json)); }

OrvelCommit OrvelCommit::decodeText(std::string_view text) {
    const Json json = platform::json::parseStrict(text);
    return decode(json);
}

Json OrvelCommit::encode() const {
    Json object{{"id", id}, {"tree", textMapJson(tree)}, {"hlc", hlcJson(hlc)}};
    // A commit without a parent has no such member here, whereas logicalContentId writes an
    // explicit null. The two objects are therefore not interchangeable as hash input.
    if (parent) object["parent"] = *parent;
    if (runId) object["run_id"] = *runId;
    if (authorPrincipal) object["author_principal"] = *authorPrincipal;
    return object;
}

// Hashes tree, hlc, parent and, when set, run_id, so two commits that differ only in id or author
// share the same logical id.
std::string OrvelCommit::logicalContentId() const {
    // The commit's id and author are not part of what names it.
    Json object{{"tree", textMapJson(tree)}, {"hlc", hlcJson(hlc)}};
    // The parent member is present in every hashed object, while run_id is omitted when unset. A
    // first commit with an empty tree and an hlc of l = 5, c = 0 hashes
    // {"hlc":{"c":0,"l":5},"parent":null,"tree":{}}; dropping the null would give it another id.
    object["parent"] = parent ? Json(*parent) : Json(nullptr);
    if (runId) object["run_id"] = *runId;
    return platform::crypto::Sha256::hex(OrvelCanonicalJSON::canonicalString(object));
}

// Expects the base64 SPKI text and not the 32 raw bytes; a raw X25519 key has to go through
// OrvelSPKI::x25519SPKIDerBase64 first.
std::string orvelKeyId(std::string_view spkiDerBase64) { return platform::crypto::publicKeyId(spkiDerBase64); }

}  // namespace orvel::sync_model
