#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableMutationReceipt.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// What the volume authority gives back once a write is durable: the write
// as a mutation and the number of bytes written.
struct TrustedDurableWriteReceipt {
    TrustedDurableMutationReceipt mutation;
    std::int64_t bytesWritten = 0;

    // Keyed form: "mutation" (nested) and "bytesWritten", both required.
    nlohmann::json toJson() const;
    // Throws platform::json::JsonError.
    static TrustedDurableWriteReceipt fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedDurableWriteReceipt&, const TrustedDurableWriteReceipt&) = default;
};

}  // namespace orvel::trusted_ipc
