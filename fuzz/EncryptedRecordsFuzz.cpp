// Feeds one JSON document to every record decoder of the encrypted drive
// format, then verifies what decodes with the test signer's key and opens
// envelopes with the test recipient's key. Only the format's typed failures
// may escape a step: the JSON reader's JsonError, OrvelE2EEError,
// OrvelFileBytesError and a primitive's CryptoError; anything else (or any
// sanitizer report) is a finding, as is a record that does not survive its
// own JSON coding. A top-level "logicalId" and "scopeId" (texts) name the
// object an envelope is opened as, so seeds can reach the plaintext checks.
// The same bytes read as a file object's body (ciphertext left in place)
// must read, name and open exactly as the decoded record does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEnvelopeDecryptor.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelManifestVerifier.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/EncryptedDriveFixtures.hpp"

namespace {

namespace fixtures = orvel::test_support::encrypted_drive;
using namespace orvel::sync_model;
using orvel::platform::crypto::CryptoError;
using orvel::platform::json::Json;
using orvel::platform::json::JsonError;

template <class Step>
void typed(Step step) {
    try {
        step();
    } catch (const JsonError&) {
    } catch (const OrvelE2EEError&) {
    } catch (const OrvelFileBytesError&) {
    } catch (const CryptoError&) {
    }
}

template <class Record>
Record roundTripped(const Json& document) {
    Record record = Record::decode(document);
    if (!(Record::decode(record.encode()) == record)) std::abort();
    return record;
}

std::string textOr(const Json& document, const char* key, std::string fallback) {
    const auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string signer = fixtures::signerSpki();
    static const auto recipient = fixtures::recipientPrivateRaw();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::optional<OrvelSecretEnvelope> record;
        try {
            record = OrvelSecretEnvelope::decodeText(text);
        } catch (const JsonError&) {
        }
        std::optional<OrvelEnvelopeBody> body;
        try {
            body.emplace(std::vector<std::uint8_t>(data, data + size));
        } catch (const JsonError&) {
        }
        if (record.has_value() != body.has_value()) std::abort();
        if (record) {
            if (body->ciphertext() != record->ciphertext || body->ciphertextId() != record->ciphertextId()) {
                std::abort();
            }
            OrvelSecretEnvelope fields = *record;
            fields.ciphertext.clear();
            if (!(fields == body->fields())) std::abort();
        }
    }

    Json document;
    try {
        document = orvel::platform::json::parseStrict(text);
    } catch (const JsonError&) {
        return 0;
    }
    const bool isObject = document.is_object();
    const std::string logicalId = isObject ? textOr(document, "logicalId", std::string(64, '0')) : "";
    const std::string scopeId = isObject ? textOr(document, "scopeId", "scope-1") : "";

    typed([&] {
        const auto record = roundTripped<OrvelSignedEncryptedHeadAuthority>(document);
        const auto body = OrvelManifestVerifier::verifyAuthority(record, signer);
        if (!(body == record.authority)) std::abort();
    });
    typed([&] {
        const auto record = roundTripped<OrvelSignedStorageManifest>(document);
        (void)OrvelManifestVerifier::verify(record, signer, std::nullopt, std::nullopt, {});
        std::vector<std::string> ids;
        for (const auto& [id, ctId] : record.manifest.entries) ids.push_back(id);
        ids.push_back(logicalId);
        (void)OrvelManifestVerifier::verify(record, signer, record.manifest.commit_id, record.manifest.scopeId, ids);
    });
    typed([&] {
        const auto envelope = roundTripped<OrvelSecretEnvelope>(document);
        const std::string ctId = envelope.ciphertextId();
        const auto opened = OrvelEnvelopeDecryptor::decrypt(envelope, ctId, logicalId, scopeId, recipient);
        if (opened.logicalId != logicalId || OrvelFileBytes::objectContentId(opened.storedString) != logicalId) {
            std::abort();
        }
        // Opened as a file object from the same bytes, it gives the same file.
        OrvelEnvelopeBody body(std::vector<std::uint8_t>(data, data + size));
        if (OrvelEnvelopeDecryptor::decryptFileBytes(body, ctId, logicalId, scopeId, recipient) != opened.fileBytes) {
            std::abort();
        }
    });
    typed([&] {
        const auto commit = roundTripped<OrvelCommit>(document);
        (void)commit.logicalContentId();
    });
    typed([&] { (void)roundTripped<OrvelRecipientStanza>(document); });
    typed([&] { (void)roundTripped<OrvelStorageManifest>(document); });
    typed([&] { (void)roundTripped<OrvelEncryptedHeadAuthorityBody>(document); });
    typed([&] { (void)roundTripped<OrvelEncryptedCommitObject>(document); });
    typed([&] { (void)roundTripped<OrvelHLC>(document); });
    return 0;
}
