#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireDurableSequence.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// Proof that the journal is durable through a sequence. The checkpoint is
// named by the identifier derived from that sequence and the journal head
// hash, so a receiver derives it again in `validated`. Built memberwise or
// decoded without checks; `validated` is the check.
struct TrustedDurabilityReceipt {
    std::string checkpointID;
    std::uint64_t durableThroughSequence = 0;
    std::string receiptHash;

    // Throws TrustedWireIdentityError.malformedIdentity("checkpointID.journalHeadHash").
    static TrustedDurabilityReceipt sealing(std::uint64_t durableThroughSequence, const std::string& journalHeadHash);

    // The receipt's sequence, once hash, checkpoint and floor check out.
    TrustedWireDurableSequence validated(TrustedWireDurableSequence notBefore) const;

    // Keyed encoding: {"checkpointID": text, "durableThroughSequence": number,
    // "receiptHash": text}; every key is required on decoding, other members
    // are ignored. Decoding throws platform::json::JsonError.
    nlohmann::json toJson() const;
    static TrustedDurabilityReceipt fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedDurabilityReceipt&, const TrustedDurabilityReceipt&) = default;
};

}  // namespace orvel::trusted_ipc
