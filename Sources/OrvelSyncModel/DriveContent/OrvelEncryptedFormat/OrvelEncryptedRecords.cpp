/*
 * Converts the encrypted drive's records between JSON and structs, and derives the ids that name
 * them. Decoding goes from text through a strict parse to views and then to fields; encoding
 * builds the object again. Ids are SHA-256 hashes of the canonical JSON of the rebuilt object, so
 * whatever the encoders write or omit becomes part of an id. Large envelopes take a special route:
 * a scanner finds the ciphertext inside the received body, the text around it is parsed alone, and
 * the hash is fed in pieces. Signatures are carried as text and not checked here.
 */
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"

#include <algorithm>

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

// Starting from an explicit object makes an empty map encode as {}, which matters wherever the
// result is hashed.
Json textMapJson(const TextMap& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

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
    // The order of the recipients is kept, since it is written back as an array and so enters the
    // ciphertext id.
    for (const JsonView& element : view.at("recipients").elements()) envelope.recipients.push_back(stanzaFrom(element));
    // Stays optional: an absent flag and an explicit false are different texts when encoded, and
    // give different ids.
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

// Reads the shape only: schema_version and kind are taken as found, without being compared with
// expected values. The last two members may be absent.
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

// The JSON names run_id and author_principal differ from the field names, and OrvelCommit::encode
// must use the same ones for a round trip.
OrvelCommit commitFrom(const JsonView& view) {
    OrvelCommit commit;
    commit.id = view.string("id");
    commit.tree = textMap(view.at("tree"));
    commit.parent = view.optionalString("parent");
    commit.hlc = hlcFrom(view.at("hlc"));
    commit.runId = view.optionalString("run_id");
    commit.authorPrincipal = view.optionalString("author_principal");
    return commit;
}

Json stanzaJson(const OrvelRecipientStanza& stanza) {
    return Json{{"recipientKeyId", stanza.recipientKeyId},
                {"ephemeralPubDer", stanza.ephemeralPubDer},
                {"wrappedDek", stanza.wrappedDek}};
}

// Used by both encode and logicalContentId, so a change here also changes the ids of commits.
Json hlcJson(const OrvelHLC& hlc) { return Json{{"l", hlc.l}, {"c", hlc.c}}; }

}  // namespace

// Recipient stanza.

OrvelRecipientStanza OrvelRecipientStanza::decode(const Json& json) { return stanzaFrom(JsonView(json)); }

Json OrvelRecipientStanza::encode() const { return stanzaJson(*this); }

// Envelope.

OrvelSecretEnvelope OrvelSecretEnvelope::decode(const Json& json) { return envelopeFrom(JsonView(json)); }

// The parsed value is held in a local because decoding reads it through a view.
OrvelSecretEnvelope OrvelSecretEnvelope::decodeText(std::string_view text) {
    const Json json = platform::json::parseStrict(text);
    return decode(json);
}

Json OrvelSecretEnvelope::encode() const { return jsonObject(); }

// The common source of encode and of the hashed text. Adding, renaming or dropping a member here
// changes every ciphertext id.
Json OrvelSecretEnvelope::jsonObject() const {
    Json stanzas = Json::array();
    for (const auto& stanza : recipients) stanzas.push_back(stanzaJson(stanza));
    Json object{{"ciphertext", ciphertext}, {"nonce", nonce}, {"tag", tag}, {"recipients", std::move(stanzas)}};
    // Written only when present, so that an envelope received without the flag hashes without it.
    if (shredded) object["shredded"] = *shredded;
    return object;
}

std::string OrvelSecretEnvelope::canonicalString() const { return OrvelCanonicalJSON::canonicalString(jsonObject()); }

std::string OrvelSecretEnvelope::ciphertextId() const {
    // There is nothing large to keep from copying, so the whole text is hashed. The split route
    // would give the same id.
    if (ciphertext.empty()) return platform::crypto::Sha256::hex(canonicalString());
    // Every field but the ciphertext, which is hashed where it lies.
    const OrvelSecretEnvelope rest{{}, nonce, tag, recipients, shredded};
    return ciphertextIdOf(rest, ciphertext);
}

namespace {

// Text that a JSON string literal holds as itself: printable ASCII without
// a quotation mark or reverse solidus, as base64 always is.
bool isLiteralAscii(std::string_view text) {
    // Control characters, quotation marks and reverse solidi need escapes in JSON, and bytes from
    // 0x80 up fail the range whether char is signed or not. An empty text passes.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// Finds where the top-level member `key` of a JSON object text has a string
// value made of literal ASCII, as [begin, end) of that value's characters.
// Anything it does not follow gives nothing; the caller then reads the text
// whole. It locates, it does not validate: the text around the value is
// parsed strictly afterwards.
class MemberScanner {
public:
    explicit MemberScanner(std::string_view text) : text_(text) {}

    // Walks the members in order and returns the first match. In {"ciphertext":"QUJD","nonce":"n"}
    // the value's characters start at 15 and its closing quotation mark is at 19, so the result is
    // [15, 19). A name is compared as written, so one spelled with escapes does not match and is
    // skipped like any other member.
    std::optional<std::pair<std::size_t, std::size_t>> stringMember(std::string_view key) {
        skipSpace();
        if (!take('{')) return std::nullopt;
        for (;;) {
            skipSpace();
            if (peek() != '"') return std::nullopt;
            const auto name = stringSpan();
            if (!name) return std::nullopt;
            skipSpace();
            if (!take(':')) return std::nullopt;
            skipSpace();
            if (text_.substr(name->first, name->second - name->first) == key && peek() == '"') {
                const auto value = stringSpan();
                if (!value) return std::nullopt;
                // A value with escapes has characters that differ from the string it stands for,
                // so it cannot be used in place.
                const std::string_view characters = text_.substr(value->first, value->second - value->first);
                if (!isLiteralAscii(characters)) return std::nullopt;
                return value;
            }
            if (!skipValue()) return std::nullopt;
            skipSpace();
            if (take(',')) continue;
            return std::nullopt;  // the member was not found before the end
        }
    }

private:
    // The end of the text reads as '\0', which matches no token that the callers look for, so they
    // stop without testing the bounds themselves.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // At a quotation mark: the span of the string's characters, past it.
    std::optional<std::pair<std::size_t, std::size_t>> stringSpan() {
        // Begins after the opening quotation mark; the return below gives the closing mark's
        // position as the end and then steps past it.
        const std::size_t begin = ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\\') {
                // Skips the escaped character as well, so that \" does not close the string. This
                // may step past the end, which the loop condition and peek() both allow for.
                pos_ += 2;
                continue;
            }
            if (c == '"') return std::pair{begin, pos_++};
            ++pos_;
        }
        return std::nullopt;
    }
    // Steps over one value by counting open brackets, without telling braces from square ones. For
    // [1,{"a":2}] the depth goes 1, 2, 1, 0 and the loop ends; a string or number at depth 0 ends
    // it after one pass.
    bool skipValue() {
        int depth = 0;
        do {
            skipSpace();
            const char c = peek();
            if (c == '"') {
                if (!stringSpan()) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++pos_;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return false;
                --depth;
                ++pos_;
            } else if (c == ',' || c == ':') {
                // A separator at depth 0 stands where a value should begin, so the scan gives up.
                if (depth == 0) return false;
                ++pos_;
            } else if (c == '\0') {
                return false;
            } else {
                // Numbers, true, false and null run up to the next delimiter. The current
                // character is not one, so at least one character is consumed and the outer loop
                // moves on.
                while (pos_ < text_.size() && std::string_view(" \t\n\r,:[]{}\"").find(text_[pos_]) == std::string_view::npos) {
                    ++pos_;
                }
            }
        } while (depth > 0);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The view borrows the vector's memory and is valid only until that is freed or reallocated.
std::string_view textOf(const std::vector<std::uint8_t>& body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace

std::string ciphertextIdOf(const OrvelSecretEnvelope& rest, std::string_view ciphertext) {
    // The ciphertext's key sorts first, so the canonical text is
    // {"ciphertext":<its literal> followed by the rest's canonical text after
    // its empty ciphertext; a literal ASCII text is its own literal.
    const std::string restText = rest.canonicalString();
    // These 16 characters open the canonical text when the ciphertext is empty, and they are what
    // gets replaced. With "QUJD" the hash receives {"ciphertext":" then QUJD then " and then the
    // remainder, such as ,"nonce":"n" and what follows.
    constexpr std::string_view emptyMember = "{\"ciphertext\":\"\"";
    // If `rest` still holds a ciphertext of its own, or the new one needs escapes, the pieces
    // would not add up to the canonical text, so the whole envelope is serialised with the given
    // ciphertext.
    if (!restText.starts_with(emptyMember) || !isLiteralAscii(ciphertext)) {
        OrvelSecretEnvelope whole = rest;
        whole.ciphertext = std::string(ciphertext);
        return platform::crypto::Sha256::hex(whole.canonicalString());
    }
    // Hashing in pieces gives the same digest as hashing the joined text, without a second copy of
    // the ciphertext in memory.
    platform::crypto::Sha256 hash;
    hash.update(std::string_view("{\"ciphertext\":\""));
    hash.update(ciphertext);
    hash.update(std::string_view("\""));
    hash.update(std::string_view(restText).substr(emptyMember.size()));
    return hash.finalize().hex();
}

// Ends in one of two states: the ciphertext is a view into body_, or body_ is freed and the view
// points to ownedCiphertext_. In both, fields_ has an empty ciphertext, as ciphertextIdOf needs
// for its short route. Text that the strict parse refuses makes the constructor fail.
OrvelEnvelopeBody::OrvelEnvelopeBody(std::vector<std::uint8_t> body) : body_(std::move(body)) {
    const std::string_view text = textOf(body_);
    if (const auto span = MemberScanner(text).stringMember("ciphertext")) {
        // The text around the value, with an empty value in its place, is
        // read strictly; the value stays in the body.
        std::string rest;
        rest.reserve(text.size() - (span->second - span->first));
        // The first part ends with the opening quotation mark and the second starts with the
        // closing one, so for the span [15, 19) the joined text reads "ciphertext":"" and remains
        // valid JSON.
        rest.append(text.substr(0, span->first));
        rest.append(text.substr(span->second));
        fields_ = OrvelSecretEnvelope::decodeText(rest);
        // A ciphertext found here must come from the surrounding text, for example from a second
        // member whose name is spelled with escapes. The located span is then not relied on, and
        // the text is read whole.
        if (fields_.ciphertext.empty()) {
            ciphertext_ = text.substr(span->first, span->second - span->first);
            return;
        }
    }
    // Must come before body_ is freed, because `text` points into it.
    fields_ = OrvelSecretEnvelope::decodeText(text);
    ownedCiphertext_ = std::move(fields_.ciphertext);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    fields_.ciphertext.clear();
    // Swapping with a temporary gives the memory back at once, which clear() would not promise.
    std::vector<std::uint8_t>().swap(body_);
    ciphertext_ = ownedCiphertext_;
}

// Reads the ciphertext through the view, so the id has to be taken before release(), which leaves
// that view empty.
std::string OrvelEnvelopeBody::ciphertextId() const { return ciphertextIdOf(fields_, ciphertext_); }

// Resets the view before freeing what it may point to, so it never dangles. The other fields stay
// readable.
void OrvelEnvelopeBody::release() {
    ciphertext_ = {};
    std::vector<std::uint8_t>().swap(body_);
    std::string().swap(ownedCiphertext_);
}

// Storage manifest.

OrvelStorageManifest OrvelStorageManifest::decode(const Json& json) { return manifestFrom(JsonView(json)); }

Json OrvelStorageManifest::encode() const { return jsonObject(); }

Json OrvelStorageManifest::jsonObject() const {
    return Json{{"commit_id", commit_id}, {"scopeId", scopeId}, {"entries", textMapJson(entries)}};
}

// Keeps the signature and key id as received; a decoded manifest has not been verified by this
// step.
OrvelSignedStorageManifest OrvelSignedStorageManifest::decode(const Json& json) {
    const JsonView view(json);
    OrvelSignedStorageManifest signedManifest;
    signedManifest.manifest = manifestFrom(view.at("manifest"));
    signedManifest.sig = view.string("sig");
    signedManifest.signer_key_id = view.string("signer_key_id");
    return signedManifest;
}

Json OrvelSignedStorageManifest::encode() const {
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
    // Absent links are left out and not written as null. Either form would be valid JSON, but they
    // hash to different object ids.
    if (previous_authority) object["previous_authority"] = *previous_authority;
    if (history_boundary) object["history_boundary"] = *history_boundary;
    return object;
}

OrvelSignedEncryptedHeadAuthority OrvelSignedEncryptedHeadAuthority::decode(const Json& json) {
    const JsonView view(json);
    OrvelSignedEncryptedHeadAuthority signedAuthority;
    signedAuthority.authority = authorityBodyFrom(view.at("authority"));
    signedAuthority.sig = view.string("sig");
    signedAuthority.signer_key_id = view.string("signer_key_id");
    return signedAuthority;
}

Json OrvelSignedEncryptedHeadAuthority::encode() const {
    return Json{{"authority", authority.encode()}, {"sig", sig}, {"signer_key_id", signer_key_id}};
}

// The hash covers the signature and key id as well as the body, so the same body with another
// signature is another object. It is computed from the decoded fields, so members that decoding
// does not read have no effect on it.
std::string OrvelSignedEncryptedHeadAuthority::objectId() const {
    const Json object{{"authority", authority.jsonObject()}, {"sig", sig}, {"signer_key_id", signer_key_id}};
    return platform::crypto::Sha256::hex(OrvelCanonicalJSON::canonicalString(object));
}

// Commit.

OrvelHLC OrvelHLC::decode(const Json& json) { return hlcFrom(JsonView(json)); }

Json OrvelHLC::encode() const { return hlcJson(*this); }

OrvelCommit OrvelCommit::decode(const Json& json) { return commitFrom(JsonView(json)); }

OrvelCommit OrvelCommit::decodeText(std::string_view text) {
    const Json json = platform::json::parseStrict(text);
    return decode(json);
}

// An absent parent is omitted here, whereas logicalContentId writes it as null, so the two texts
// are not interchangeable.
Json OrvelCommit::encode() const {
    Json object{{"id", id}, {"tree", textMapJson(tree)}, {"hlc", hlcJson(hlc)}};
    if (parent) object["parent"] = *parent;
    if (runId) object["run_id"] = *runId;
    if (authorPrincipal) object["author_principal"] = *authorPrincipal;
    return object;
}

std::string OrvelCommit::logicalContentId() const {
    // The commit's id and author are not part of what names it.
    Json object{{"tree", textMapJson(tree)}, {"hlc", hlcJson(hlc)}};
    // A commit without a parent hashes with "parent":null, while an absent run id is left out in
    // the next step. Treating both alike would change the ids of existing commits.
    object["parent"] = parent ? Json(*parent) : Json(nullptr);
    if (runId) object["run_id"] = *runId;
    return platform::crypto::Sha256::hex(OrvelCanonicalJSON::canonicalString(object));
}

std::string orvelKeyId(std::string_view spkiDerBase64) { return platform::crypto::publicKeyId(spkiDerBase64); }

}  // namespace orvel::sync_model
