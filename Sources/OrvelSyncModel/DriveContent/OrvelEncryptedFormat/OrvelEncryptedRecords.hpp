#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The records of the end-to-end encrypted drive format. Decoders require
// every non-optional key with the right JSON type (an optional key may be
// missing or null: both mean absent) and ignore unknown keys; a decoding
// failure is the JSON reader's own error (platform::json::JsonError).
// Encoders write every present field and omit absent optional ones.
using TextMap = std::map<std::string, std::string>;

struct OrvelRecipientStanza {
    std::string recipientKeyId;
    std::string ephemeralPubDer;
    std::string wrappedDek;

    static OrvelRecipientStanza decode(const platform::json::Json& json);
    platform::json::Json encode() const;
    bool operator==(const OrvelRecipientStanza&) const = default;
};

struct OrvelSecretEnvelope {
    std::string ciphertext;
    std::string nonce;
    std::string tag;
    std::vector<OrvelRecipientStanza> recipients;
    std::optional<bool> shredded;

    static OrvelSecretEnvelope decode(const platform::json::Json& json);
    // Parses the text strictly, then decodes.
    static OrvelSecretEnvelope decodeText(std::string_view text);
    platform::json::Json encode() const;
    // The object form that names the envelope.
    platform::json::Json jsonObject() const;
    std::string canonicalString() const;
    // SHA-256 hex of the canonical text.
    std::string ciphertextId() const;
    bool operator==(const OrvelSecretEnvelope&) const = default;
};

// An envelope read from the body it arrived in, with its ciphertext (the
// largest field by far) left where it lies in that body instead of copied:
// reading needs no second copy of the object. It reads as decodeText does
// and fails the same way; its ct id is the one decodeText's envelope has.
// The body is held until release().
// The ct id of `rest` with `ciphertext` in its place, hashed without joining
// the two into one text.
std::string ciphertextIdOf(const OrvelSecretEnvelope& rest, std::string_view ciphertext);

class OrvelEnvelopeBody {
public:
    explicit OrvelEnvelopeBody(std::vector<std::uint8_t> body);
    OrvelEnvelopeBody(const OrvelEnvelopeBody&) = delete;
    OrvelEnvelopeBody& operator=(const OrvelEnvelopeBody&) = delete;

    // Every field but the ciphertext, which is empty here.
    const OrvelSecretEnvelope& fields() const noexcept { return fields_; }
    // The ciphertext's base64 text; empty after release().
    std::string_view ciphertext() const noexcept { return ciphertext_; }
    std::string ciphertextId() const;
    // Lets go of the body and the ciphertext.
    void release();

private:
    std::vector<std::uint8_t> body_;
    OrvelSecretEnvelope fields_;
    std::string ownedCiphertext_;  // when it could not be left in the body
    std::string_view ciphertext_;
};

struct OrvelStorageManifest {
    std::string commit_id;
    std::string scopeId;
    TextMap entries;

    static OrvelStorageManifest decode(const platform::json::Json& json);
    platform::json::Json encode() const;
    platform::json::Json jsonObject() const;
    bool operator==(const OrvelStorageManifest&) const = default;
};

struct OrvelSignedStorageManifest {
    OrvelStorageManifest manifest;
    std::string sig;
    std::string signer_key_id;

    static OrvelSignedStorageManifest decode(const platform::json::Json& json);
    platform::json::Json encode() const;
    bool operator==(const OrvelSignedStorageManifest&) const = default;
};

struct OrvelEncryptedCommitObject {
    std::string logical_id;
    std::string ct_id;

    static OrvelEncryptedCommitObject decode(const platform::json::Json& json);
    platform::json::Json encode() const;
    bool operator==(const OrvelEncryptedCommitObject&) const = default;
};

struct OrvelEncryptedHeadAuthorityBody {
    std::int64_t schema_version = 1;
    std::string kind;
    std::string commit_id;
    std::string scopeId;
    OrvelEncryptedCommitObject commit_object;
    TextMap entries;
    std::optional<std::string> previous_authority;
    std::optional<std::string> history_boundary;

    static constexpr const char* expectedKind = "orvel-encrypted-head-authority";

    static OrvelEncryptedHeadAuthorityBody decode(const platform::json::Json& json);
    platform::json::Json encode() const;
    platform::json::Json jsonObject() const;
    bool operator==(const OrvelEncryptedHeadAuthorityBody&) const = default;
};

struct OrvelSignedEncryptedHeadAuthority {
    OrvelEncryptedHeadAuthorityBody authority;
    std::string sig;
    std::string signer_key_id;

    static OrvelSignedEncryptedHeadAuthority decode(const platform::json::Json& json);
    platform::json::Json encode() const;
    // The authority's object id, the value a later authority names it by in
    // "previous_authority": SHA-256 hex of the canonical text of the signed
    // record (body, signature and signer key id). Fails only as the
    // canonical writer fails.
    std::string objectId() const;
    bool operator==(const OrvelSignedEncryptedHeadAuthority&) const = default;
};

struct OrvelHLC {
    std::int64_t l = 0;
    std::int64_t c = 0;

    static OrvelHLC decode(const platform::json::Json& json);
    platform::json::Json encode() const;
    bool operator==(const OrvelHLC&) const = default;
};

struct OrvelCommit {
    std::string id;
    TextMap tree;
    std::optional<std::string> parent;
    OrvelHLC hlc;
    std::optional<std::string> runId;            // "run_id"
    std::optional<std::string> authorPrincipal;  // "author_principal"

    static OrvelCommit decode(const platform::json::Json& json);
    static OrvelCommit decodeText(std::string_view text);
    platform::json::Json encode() const;
    // SHA-256 hex of the canonical text of the commit's object form (tree,
    // parent or null, hlc, run_id when present).
    std::string logicalContentId() const;
    bool operator==(const OrvelCommit&) const = default;
};

// The key id of a public key: the first 32 of the 64 lower-case hex digits
// of the SHA-256 of its SPKI base64 text exactly as given
// (platform::crypto::publicKeyId).
std::string orvelKeyId(std::string_view spkiDerBase64);

}  // namespace orvel::sync_model
