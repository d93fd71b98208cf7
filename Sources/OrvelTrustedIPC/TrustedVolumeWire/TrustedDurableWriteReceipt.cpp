/*
 * Converts a write receipt to and from JSON by nesting the whole mutation receipt beside the byte
 * count, so a change to the mutation's JSON form changes this one too.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableWriteReceipt.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedDurableWriteReceipt::toJson() const {
    return nlohmann::json{{"mutation", mutation.toJson()}, {"bytesWritten", bytesWritten}};
}

TrustedDurableWriteReceipt TrustedDurableWriteReceipt::fromJson(const platform::json::JsonView& view) {
    TrustedDurableWriteReceipt receipt;
    receipt.mutation = TrustedDurableMutationReceipt::fromJson(view.at("mutation"));
    receipt.bytesWritten = view.int64("bytesWritten");
    return receipt;
}

}  // namespace orvel::trusted_ipc
