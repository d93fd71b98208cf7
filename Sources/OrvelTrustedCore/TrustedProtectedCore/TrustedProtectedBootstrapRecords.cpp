/*
 * Turns the bootstrap recovery marker into the bytes of the state file and back. Writing goes from
 * the marker to canonical JSON, takes a SHA-256 over it and wraps both in an envelope that is
 * encoded the same way. Reading parses the envelope, encodes its marker again and demands
 * identical bytes, then compares the stored configuration with the current one and applies the
 * rules of the marker version. Each toJson has a matching fromJson, and the two must agree on keys
 * and on which values are optional, or a written state can no longer be read.
 */
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapRecords.hpp"

#include <array>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

using platform::json::Json;
using platform::json::JsonView;

namespace {

// Entries are indexed by the numeric value of the phase, so their order must follow the enum. The
// texts are stored in state files; a changed text makes existing files unreadable.
constexpr std::array<std::string_view, 9> kPhaseTexts = {
    "intent",
    "rootDurable",
    "journalDurable",
    "initialRecordFileDurable",
    "initialRecordPublished",
    "initialHeadFileDurable",
    "initialHeadRenamed",
    "initialized",
    "completed",
};

[[noreturn]] void invalidBootstrapLayout() { throw TrustedProtectedStoreError::invalidLayout(); }

// Serves both the checksum input and the file contents, so both depend on the same canonical
// encoding.
platform::crypto::Bytes bootstrapBytes(const Json& value) {
    return platform::crypto::toBytes(TrustedCanonical::encodeJson(value));
}

}  // namespace

// There is no range check, so the phase must be one of the nine listed; text from a file goes
// through bootstrapRecoveryPhase first.
std::string_view rawValue(BootstrapRecoveryPhase phase) noexcept {
    return kPhaseTexts[static_cast<std::size_t>(phase)];
}

// The match is exact, including case; an unknown text gives no value.
std::optional<BootstrapRecoveryPhase> bootstrapRecoveryPhase(std::string_view text) noexcept {
    for (std::size_t index = 0; index < kPhaseTexts.size(); ++index) {
        if (kPhaseTexts[index] == text) {
            return static_cast<BootstrapRecoveryPhase>(index);
        }
    }
    return std::nullopt;
}

// Never lowers a phase: (intent, rootDurable) gives rootDurable, while (completed, rootDurable)
// stays completed.
BootstrapRecoveryPhase raisedPhase(BootstrapRecoveryPhase phase, BootstrapRecoveryPhase target) noexcept {
    return static_cast<int>(target) > static_cast<int>(phase) ? target : phase;
}

// --- Configuration binding -------------------------------------------------

BootstrapConfigurationBinding BootstrapConfigurationBinding::of(const TrustedProtectedStoreConfiguration& c) {
    // The values are matched to fields by position. Swapping two of the neighbouring counts would
    // still compile but bind the wrong limits. systemRoot is not part of the binding, so reading a
    // state does not compare it.
    return {c.rootURL.string(),
            c.expectedOwnerID,
            c.createIfMissing,
            c.requireCanonicalProductionRoot,
            c.checkpointIntervalRecords,
            c.replayRetentionMilliseconds,
            c.maximumRetiredMounts,
            c.maximumRetiredLeases,
            c.maximumRebindRequestTombstonesPerMount,
            c.maximumRenewReplaysPerLease};
}

Json BootstrapConfigurationBinding::toJson() const {
    return Json{{"rootPath", rootPath},
                {"expectedOwnerID", expectedOwnerID},
                {"createIfMissing", createIfMissing},
                {"requireCanonicalProductionRoot", requireCanonicalProductionRoot},
                {"checkpointIntervalRecords", checkpointIntervalRecords},
                {"replayRetentionMilliseconds", replayRetentionMilliseconds},
                {"maximumRetiredMounts", maximumRetiredMounts},
                {"maximumRetiredLeases", maximumRetiredLeases},
                {"maximumRebindRequestTombstonesPerMount", maximumRebindRequestTombstonesPerMount},
                {"maximumRenewReplaysPerLease", maximumRenewReplaysPerLease}};
}

BootstrapConfigurationBinding BootstrapConfigurationBinding::fromJson(const JsonView& view) {
    // UINT32_MAX is passed as the limit for the owner because the value is narrowed to 32 bits
    // right after.
    return {view.string("rootPath"),
            static_cast<std::uint32_t>(view.uint64("expectedOwnerID", UINT32_MAX)),
            view.boolean("createIfMissing"),
            view.boolean("requireCanonicalProductionRoot"),
            view.int64("checkpointIntervalRecords"),
            view.int64("replayRetentionMilliseconds"),
            view.int64("maximumRetiredMounts"),
            view.int64("maximumRetiredLeases"),
            view.int64("maximumRebindRequestTombstonesPerMount"),
            view.int64("maximumRenewReplaysPerLease")};
}

// --- Legacy adoption -------------------------------------------------------

Json LegacyJournalInventoryBinding::toJson() const {
    return Json{{"entryCount", entryCount}, {"sortedNamesSHA256", sortedNamesSHA256}};
}

LegacyJournalInventoryBinding LegacyJournalInventoryBinding::fromJson(const JsonView& view) {
    return {view.int64("entryCount"), view.string("sortedNamesSHA256")};
}

// The adoption rules compare this list with operator==, so order counts as well as content: the
// same three names in another order are refused.
const std::vector<std::string>& LegacyAdoptionBinding::requiredRootInventory() {
    static const std::vector<std::string> names{"HEAD", "journal", "store.lock"};
    return names;
}

Json LegacyAdoptionBinding::toJson() const {
    Json inventory = Json::array();
    for (const auto& name : rootInventory) {
        inventory.push_back(name);
    }
    return Json{{"formatFloor", formatFloor},
                {"formatFloorSchemaVersion", formatFloorSchemaVersion},
                {"historicalProducerProvenance", historicalProducerProvenance},
                {"rootInventory", std::move(inventory)},
                {"enrollment", enrollment.toJson()},
                {"head", head.toJson()},
                {"journalInventory", journalInventory.toJson()}};
}

LegacyAdoptionBinding LegacyAdoptionBinding::fromJson(const JsonView& view) {
    std::vector<std::string> inventory;
    for (const auto& element : view.at("rootInventory").elements()) {
        inventory.push_back(element.asString());
    }
    return {view.string("formatFloor"),
            view.int64("formatFloorSchemaVersion"),
            view.boolean("historicalProducerProvenance"),
            std::move(inventory),
            TrustedProtectedEnrollment::fromJson(view.at("enrollment")),
            TrustedProtectedJournalHead::fromJson(view.at("head")),
            LegacyJournalInventoryBinding::fromJson(view.at("journalInventory"))};
}

// --- Marker and envelope ---------------------------------------------------

Json BootstrapRecoveryMarker::toJson() const {
    Json object{{"version", version},
                {"phase", std::string(rawValue(phase))},
                {"configuration", configuration.toJson()},
                {"initialization", initialization.toJson()}};
    // Without an adoption the key is left out and not written as null. Reading compares whole
    // files byte by byte, so the two forms are not interchangeable.
    if (legacyAdoption) {
        object["legacyAdoption"] = legacyAdoption->toJson();
    }
    return object;
}

BootstrapRecoveryMarker BootstrapRecoveryMarker::fromJson(const JsonView& view) {
    BootstrapRecoveryMarker marker;
    marker.version = view.int64("version");
    const JsonView phase = view.at("phase");
    const auto parsed = bootstrapRecoveryPhase(phase.asString());
    if (!parsed) {
        // An unknown phase is raised as a JSON error, which decodeBootstrapRecoveryState turns
        // into a layout error. The dereference below relies on this call not returning.
        phase.fail(platform::json::JsonError::Case::wrongType, "not a bootstrap phase");
    }
    marker.phase = *parsed;
    marker.configuration = BootstrapConfigurationBinding::fromJson(view.at("configuration"));
    marker.initialization = TrustedProtectedInitialization::fromJson(view.at("initialization"));
    // Only presence is handled here; whether an adoption fits the marker version is decided in
    // decodeBootstrapRecoveryState.
    if (view.has("legacyAdoption")) {
        marker.legacyAdoption = LegacyAdoptionBinding::fromJson(view.at("legacyAdoption"));
    }
    return marker;
}

Json BootstrapRecoveryEnvelope::toJson() const {
    return Json{{"version", version}, {"marker", marker.toJson()}, {"checksum", checksum}};
}

BootstrapRecoveryEnvelope BootstrapRecoveryEnvelope::fromJson(const JsonView& view) {
    return {view.int64("version"), BootstrapRecoveryMarker::fromJson(view.at("marker")), view.string("checksum")};
}

// These bytes are what the checksum covers: the marker alone, without the envelope version or the
// checksum itself.
platform::crypto::Bytes bootstrapRecoveryMarkerData(const BootstrapRecoveryMarker& marker) {
    return bootstrapBytes(marker.toJson());
}

platform::crypto::Bytes bootstrapRecoveryStateData(const BootstrapRecoveryMarker& marker) {
    // The envelope version is fixed at 1 and is separate from the version of the marker, which may
    // be 1 or 2.
    const BootstrapRecoveryEnvelope envelope{1, marker,
                                             trusted_ipc::TrustedIPCSHA256::hex(bootstrapRecoveryMarkerData(marker))};
    return bootstrapBytes(envelope.toJson());
}

// --- Reading rules ---------------------------------------------------------

namespace {

// Applies to version 2 markers only. An adoption has no intermediate phases, so it must already be
// completed and carry its binding.
void requireAdoptionRules(const BootstrapRecoveryMarker& marker) {
    if (marker.phase != BootstrapRecoveryPhase::completed || !marker.legacyAdoption) {
        invalidBootstrapLayout();
    }
    const LegacyAdoptionBinding& adoption = *marker.legacyAdoption;
    // Besides the fixed floor values and the exact inventory, historicalProducerProvenance has to
    // be false; a state that claims it is refused.
    if (adoption.formatFloor != LegacyAdoptionBinding::requiredFormatFloor ||
        adoption.formatFloorSchemaVersion != LegacyAdoptionBinding::requiredFormatFloorSchemaVersion ||
        adoption.historicalProducerProvenance ||
        adoption.rootInventory != LegacyAdoptionBinding::requiredRootInventory()) {
        invalidBootstrapLayout();
    }
    // The lowest accepted sequence is 2; a head still at sequence 1 is refused.
    if (adoption.head.schemaVersion != 1 || adoption.head.protocolFloor != 2 || adoption.head.sequence <= 1) {
        invalidBootstrapLayout();
    }
    if (adoption.journalInventory.entryCount < 1 ||
        adoption.journalInventory.entryCount > kLegacyJournalMaximumEntries) {
        invalidBootstrapLayout();
    }
    // A malformed hash is reported as corrupt state, unlike the wrong values above, which are
    // layout errors.
    if (!TrustedProtectedValidation::hashExpression(adoption.head.receiptHash) ||
        !TrustedProtectedValidation::hashExpression(adoption.journalInventory.sortedNamesSHA256)) {
        throw TrustedProtectedStoreError::corruptState();
    }
    TrustedProtectedValidation::enrollment(adoption.enrollment);
}

}  // namespace

// The checks build on each other: strict parsing, identical re-encoding, checksum, configuration,
// version rules, and last the initialization values. The caller gets a marker only if all of them
// pass.
BootstrapRecoveryMarker decodeBootstrapRecoveryState(platform::crypto::ByteView bytes,
                                                     const TrustedProtectedStoreConfiguration& configuration) {
    BootstrapRecoveryEnvelope envelope;
    platform::crypto::Bytes reencoded;
    std::string checksum;
    try {
        const Json tree = platform::json::parseStrict(platform::crypto::toString(bytes));
        envelope = BootstrapRecoveryEnvelope::fromJson(JsonView(tree));
        // Built from the parsed marker with a freshly computed checksum, so nothing stored in the
        // file besides the marker flows into it.
        reencoded = bootstrapRecoveryStateData(envelope.marker);
        checksum = trusted_ipc::TrustedIPCSHA256::hex(bootstrapRecoveryMarkerData(envelope.marker));
    } catch (const platform::json::JsonError&) {
        invalidBootstrapLayout();
    }
    // Byte equality refuses whatever parsing would let slip: extra spaces, another key order or an
    // unknown key would all vanish on re-encoding and show up as a difference.
    if (reencoded != platform::crypto::Bytes(bytes.begin(), bytes.end()) || envelope.version != 1) {
        invalidBootstrapLayout();
    }
    if (envelope.checksum != checksum) {
        invalidBootstrapLayout();
    }
    const BootstrapRecoveryMarker& marker = envelope.marker;
    // All bound settings must equal the current ones. A state written with a
    // checkpointIntervalRecords of 100 is refused when the store is opened with 200.
    if (marker.configuration != BootstrapConfigurationBinding::of(configuration)) {
        invalidBootstrapLayout();
    }
    // Version and adoption go together: version 2 requires a legacyAdoption, version 1 forbids it,
    // and any other version is refused.
    if (marker.version == 2) {
        requireAdoptionRules(marker);
    } else if (marker.version == 1) {
        if (marker.legacyAdoption) {
            invalidBootstrapLayout();
        }
    } else {
        invalidBootstrapLayout();
    }
    if (!TrustedProtectedValidation::hashExpression(marker.initialization.storeID)) {
        throw TrustedProtectedStoreError::corruptState();
    }
    TrustedProtectedValidation::identifier(marker.initialization.createdByBuild);
    // Zero is accepted; only a negative creation time is refused.
    if (marker.initialization.createdAtMilliseconds < 0) {
        invalidBootstrapLayout();
    }
    return marker;
}

}  // namespace orvel::trusted_core
