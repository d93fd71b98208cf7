/*
 * Converts the journal head to and from a flat JSON object of four members.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalHead.hpp"

namespace orvel::trusted_core {

platform::json::Json TrustedProtectedJournalHead::toJson() const {
    platform::json::Json object = platform::json::Json::object();
    object["schemaVersion"] = schemaVersion;
    object["protocolFloor"] = protocolFloor;
    object["sequence"] = sequence;
    object["receiptHash"] = receiptHash;
    return object;
}

TrustedProtectedJournalHead TrustedProtectedJournalHead::fromJson(const platform::json::JsonView& view) {
    // Values reach the fields by position, in declaration order; the three integers share a type,
    // so a swapped pair would still compile.
    return {view.int64("schemaVersion"), view.int64("protocolFloor"), view.int64("sequence"),
            view.string("receiptHash")};
}

}  // namespace orvel::trusted_core
