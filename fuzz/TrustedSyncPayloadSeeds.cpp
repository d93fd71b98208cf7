// Writes the seed corpus of fuzz_trusted_sync_payload_decoders: one valid
// payload of each kind behind the byte that picks its decoder, built from
// fixed keys and values so the seeds are the same on every run.
//
//   fuzz_trusted_sync_payload_decoders_seeds <directory>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSignedStorageManifest.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Base64.hpp"

using namespace orvel::trusted_ipc;
namespace ed25519 = orvel::platform::crypto::ed25519;
using Codec = TrustedCanonicalXPCPayloadCodec;
using Op = TrustedSyncAgentOperation;

namespace {

// Repeats one character 64 times, the length of a SHA-256 digest in hexadecimal. Using a different
// digit per field keeps the hashes within a record distinct.
std::string hashOf(char digit) { return std::string(64, digit); }

// Byte i of the key is seed + i, cut to eight bits, so seed 0x11 gives 0x11, 0x12, 0x13 and so on.
// Ed25519 signing is deterministic, so a fixed key and payload yield the same signature in every
// run.
ed25519::PrivateKey key(std::uint8_t seed) {
    ed25519::PrivateKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

TrustedSyncEd25519Envelope signedEnvelope(std::uint8_t seed, std::string keyID, Bytes payload) {
    // The signature must be taken before the payload is moved into the envelope on the next line;
    // afterwards the vector's contents could no longer be relied on.
    const auto signature = ed25519::sign(key(seed), payload);
    return TrustedSyncEd25519Envelope{1, "Ed25519", std::move(keyID), std::move(payload),
                                      Bytes(signature.begin(), signature.end()), hashOf('7'), hashOf('8'), 3};
}

TrustedSyncXPCRequestEnvelope requestEnvelope() { return {"session-1", hashOf('b'), "request-1", 1}; }

// One signature serves two places: the envelope holds it as raw bytes, and the signed manifest
// inside the request's data holds it in base64 under the same key ID. Both cover the manifest's
// canonical JSON, so a change to the manifest has to pass through signedEnvelope again.
TrustedSyncRemoteGenerationEvidenceRequest evidence() {
    TrustedIPCStorageManifest manifest{hashOf('c'), "repo-1", {{hashOf('1'), hashOf('2')}, {hashOf('3'), hashOf('4')}}};
    nlohmann::json entries = nlohmann::json::object();
    // The entries are also copied into a JSON object of their own, because the request carries a
    // hash over the entries alone beside the one over the whole signed manifest.
    for (const auto& [k, v] : manifest.entries) entries[k] = v;
    auto envelope = signedEnvelope(0x11, "0123456789abcdef0123456789abcdef",
                                   TrustedIPCCanonicalJSON::canonicalData(manifest.jsonObject()));
    const TrustedIPCSignedStorageManifest signedManifest{
        manifest, orvel::platform::encoding::base64Encode(envelope.signature), envelope.signerKeyID};
    Bytes data = TrustedIPCCanonicalJSON::canonicalData(signedManifest.jsonObject());
    // Hashed ahead of the return: the braces there are evaluated left to right, and data is moved
    // out before dataHash is read.
    const std::string dataHash = trustedSyncSHA256(data);
    return {requestEnvelope(), manifest.scopeId, manifest.commit_id,
            trustedSyncSHA256(TrustedIPCCanonicalJSON::canonicalData(entries)), std::move(data), dataHash,
            std::move(envelope)};
}

// Requires an operation that has a receipt type, since the optional is dereferenced unchecked;
// main tests this before calling.
TrustedSyncReceiptRequest receipt(Op op) {
    TrustedSyncAuthorityReceipt r(*requiredReceiptType(op), "receipt-1", "repo-1", hashOf('1'), hashOf('2'),
                                  hashOf('3'), "s3://bucket/key", 2, 1'700'000'000'000, 1'700'000'060'000, {});
    // The receipt is built with an empty envelope first because the bytes to sign come from its
    // own canonicalPayload(). Any field changed after this line would no longer match the
    // signature.
    r.signedEnvelope = signedEnvelope(0x51, "fedcba9876543210fedcba9876543210", r.canonicalPayload());
    return TrustedSyncReceiptRequest(requestEnvelope(), op, std::move(r));
}

TrustedSyncPublicationOutboxEntry entry(std::int64_t sequence, std::size_t sealedBytes) {
    // The fill byte follows the sequence, 0x41 for entry 1 and 0x42 for entry 2, so the sealed
    // contents of the two entries differ, and so do their hashes.
    Bytes sealed(sealedBytes, static_cast<std::uint8_t>(0x40 + sequence));
    const std::string hash = trustedSyncSHA256(sealed);
    return {"entry-" + std::to_string(sequence), "repo-1", hashOf('1'), hashOf('2'),
            "upload-" + std::to_string(sequence), sequence, "aes-256-gcm", std::move(sealed), hash};
}

// Builds one of three reply shapes by operation: a page of entries with a cursor, a 64-byte result
// with its hash, or a plain acceptance with neither.
TrustedSyncAgentReply success(Op op) {
    switch (op) {
        case Op::fetchPublicationOutbox:
            return TrustedSyncAgentReply(true, "ok", "page", op, false, std::nullopt, std::vector{entry(1, 28), entry(2, 40)},
                                         std::string("cursor-2"), std::nullopt, std::nullopt);
        case Op::integrityAttest:
        case Op::historyQuery:
        case Op::restore: {
            Bytes result(64, 0x5a);
            // Needs its own statement: the order in which constructor arguments are evaluated is
            // unspecified, so hashing within the call could read the result after its move.
            const std::string hash = trustedSyncSHA256(result);
            return TrustedSyncAgentReply(true, "ok", "", op, false, hashOf('9'), std::nullopt, std::nullopt,
                                         std::move(result), hash);
        }
        default:
            return TrustedSyncAgentReply(true, "ok", "accepted", op, false, hashOf('9'), std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt);
    }
}

void write(const std::filesystem::path& directory, const std::string& name, std::uint8_t selector,
           const Bytes& payload) {
    // Truncation lets a rerun into the same directory replace a seed without leaving the tail of a
    // longer old one.
    std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(selector));
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    // Also catches a file that could not be opened, since the stream stays failed through both
    // writes.
    if (!out) throw std::runtime_error("cannot write " + (directory / name).string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    // Each seed is checked to decode and validate before it is written.
    const auto request = evidence();
    // A refusal throws and nothing here catches it, so the program ends before the seed is
    // written.
    Codec::decodeSyncEvidence(Codec::encode(request)).validate();
    write(directory, "evidence", 0, Codec::encode(request));
    for (const auto& outbox :
         {TrustedSyncPublicationOutboxRequest{requestEnvelope(), "repo-1", std::string("cursor-1"), 16, 524288},
          TrustedSyncPublicationOutboxRequest{requestEnvelope(), "s3://bucket/key", std::nullopt, 1, 28}}) {
        Codec::decodeSyncOutbox(Codec::encode(outbox)).validate();
        // The presence of a cursor picks the file name, which keeps the two requests from
        // overwriting each other.
        write(directory, outbox.cursor ? "outbox" : "outbox-first-page", 1, Codec::encode(outbox));
    }
    for (std::size_t i = 0; i < allTrustedSyncAgentOperations.size(); ++i) {
        const Op op = allTrustedSyncAgentOperations[i];
        const std::string name(wireText(op));
        // Operations without a receipt type get only the two reply seeds.
        if (requiredReceiptType(op)) {
            const auto payload = Codec::encode(receipt(op));
            if (Codec::decodeSyncReceipt(payload).validatedOperation() != op) return 1;
            write(directory, "receipt-" + name, 2, payload);
        }
        // The target reads the operation back as the selector modulo 10, minus 3, from the same
        // array: index 0 becomes 3 and index 6 becomes 9. An eighth operation would give 10, which
        // the target would take as 0, the evidence request.
        const auto selector = static_cast<std::uint8_t>(3 + i);
        write(directory, "reply-" + name, selector, Codec::encode(success(op), op));
        // A failure shares the selector of the successful reply, because the decoder is picked by
        // operation and not by outcome.
        write(directory, "failure-" + name, selector,
              Codec::encode(TrustedSyncAgentReply::failure(TrustedXPCError::invalidRequest("outboxPage"), op), op));
    }
    std::cout << "seeds written to " << directory.string() << "\n";
    return 0;
}
