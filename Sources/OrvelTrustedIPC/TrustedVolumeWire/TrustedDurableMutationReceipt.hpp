#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// What the volume authority gives back once a namespace or size change is
// durable. A plain value: nobody checks it here.
struct TrustedDurableMutationReceipt {
    std::string mutationID;
    std::uint64_t durableSequence = 0;
    std::string eventHash;
    TrustedVolumeSession nextSession;
    std::optional<TrustedVolumeNode> node;
    std::optional<TrustedVolumeOpenHandle> reboundOpen;
    std::map<std::string, std::uint64_t> directoryVerifiers;

    // Keyed form: one member per field; "node" and "reboundOpen" left out
    // when absent; "directoryVerifiers" an object of numbers.
    nlohmann::json toJson() const;
    // "node" and "reboundOpen" may be missing or null; every other member is
    // required and typed. Throws platform::json::JsonError.
    static TrustedDurableMutationReceipt fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedDurableMutationReceipt&, const TrustedDurableMutationReceipt&) = default;
};

}  // namespace orvel::trusted_ipc
