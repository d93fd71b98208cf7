/*
 * Converts a mutation receipt to and from JSON. The session, node and open handle are converted by
 * their own types, while the verifier map is handled here key by key.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableMutationReceipt.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedDurableMutationReceipt::toJson() const {
    // Starts as an empty object, not null, so that a receipt without verifiers still passes the
    // isObject check in fromJson.
    nlohmann::json verifiers = nlohmann::json::object();
    for (const auto& [key, value] : directoryVerifiers) verifiers[key] = value;
    nlohmann::json object{{"mutationID", mutationID},
                          {"durableSequence", durableSequence},
                          {"eventHash", eventHash},
                          {"nextSession", nextSession.toJson()},
                          {"directoryVerifiers", std::move(verifiers)}};
    // An absent optional adds no key at all, which fromJson reads back through find as absent.
    if (node) object["node"] = node->toJson();
    if (reboundOpen) object["reboundOpen"] = reboundOpen->toJson();
    return object;
}

TrustedDurableMutationReceipt TrustedDurableMutationReceipt::fromJson(const platform::json::JsonView& view) {
    TrustedDurableMutationReceipt receipt;
    receipt.mutationID = view.string("mutationID");
    receipt.durableSequence = view.uint64("durableSequence");
    receipt.eventHash = view.string("eventHash");
    receipt.nextSession = TrustedVolumeSession::fromJson(view.at("nextSession"));
    if (const auto node = view.find("node")) receipt.node = TrustedVolumeNode::fromJson(*node);
    if (const auto open = view.find("reboundOpen")) receipt.reboundOpen = TrustedVolumeOpenHandle::fromJson(*open);
    // Fetched with at, so the member is required even when it holds no verifiers.
    const auto verifiers = view.at("directoryVerifiers");
    // Tested before the keys are walked, so that a list or number is reported as a wrong type.
    if (!verifiers.isObject()) verifiers.fail(platform::json::JsonError::Case::wrongType, "expected an object");
    for (const auto& key : verifiers.keys()) receipt.directoryVerifiers[key] = verifiers.uint64(key);
    return receipt;
}

}  // namespace orvel::trusted_ipc
