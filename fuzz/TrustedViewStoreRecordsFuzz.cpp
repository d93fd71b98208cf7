// Decodes arbitrary bytes as one of the view store's records, chosen by the
// first byte; the rest is the JSON text. The records are those of nodes and
// generations, projections, parity evidence, namespace inventories, overlays,
// transactions, leases, genesis imports and write assemblies, the private
// identities their digests are taken over, and the enumerations written as
// their raw values. Every refusal must be a platform::json::JsonError. What
// decodes must encode, and that encoding must read back as an equal value and
// encode to the same bytes, so that the canonical reader (decode, encode
// again, compare the bytes) either refuses a file or accepts it as exactly its
// own encoding. A record with a hash function must hash equal to its
// read-back copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedContentManifest.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedProductionParity.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using namespace orvel::trusted_core;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_view_store_records: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

template <typename Record>
void roundTrip(std::string_view text) {
    Record value;
    try {
        value = TrustedCanonical::decode<Record>(text);
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding("refusal that is no JsonError", text);
    }
    std::string written;
    try {
        written = TrustedCanonical::encode(value);
    } catch (...) {
        finding("decoded value that does not encode", text);
    }
    Record again;
    try {
        again = TrustedCanonical::decode<Record>(written);
    } catch (...) {
        finding("own encoding refused", written);
    }
    if (!(again == value)) {
        finding("own encoding reads back as another value", written);
    }
    if (TrustedCanonical::encode(again) != written) {
        finding("encoding not stable", written);
    }
    if constexpr (requires { std::hash<Record>{}(value); }) {
        if (std::hash<Record>{}(again) != std::hash<Record>{}(value)) {
            finding("equal values hash apart", written);
        }
    }
}

// A value written as a bare JSON string, its raw value: it decodes from
// exactly a raw value and encodes back to the same text.
template <typename Value, Value (*fromJson)(const JsonView&), Json (*toJson)(Value)>
void rawValueRoundTrip(std::string_view text) {
    Value value;
    try {
        const Json parsed = orvel::platform::json::parseStrict(text);
        value = fromJson(JsonView(parsed));
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding("refusal that is no JsonError", text);
    }
    const std::string written = TrustedCanonical::encodeJson(toJson(value));
    if (written != "\"" + std::string(rawValue(value)) + "\"") {
        finding("not written as its raw value", written);
    }
    const Json again = orvel::platform::json::parseStrict(written);
    if (fromJson(JsonView(again)) != value) {
        finding("own encoding reads back as another value", written);
    }
}

// An array of item preconditions, as a mutation and its request identity
// carry them.
void preconditionsRoundTrip(std::string_view text) {
    std::vector<TrustedItemPrecondition> preconditions;
    try {
        const Json parsed = orvel::platform::json::parseStrict(text);
        preconditions = internal::preconditionsFromJson(JsonView(parsed));
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding("refusal that is no JsonError", text);
    }
    const std::string written = TrustedCanonical::encodeJson(internal::preconditionsJson(preconditions));
    std::vector<TrustedItemPrecondition> again;
    try {
        const Json parsed = orvel::platform::json::parseStrict(written);
        again = internal::preconditionsFromJson(JsonView(parsed));
    } catch (...) {
        finding("own encoding refused", written);
    }
    if (again != preconditions) {
        finding("own encoding reads back as other preconditions", written);
    }
    if (TrustedCanonical::encodeJson(internal::preconditionsJson(again)) != written) {
        finding("encoding not stable", written);
    }
}

Json outcomeJson(TrustedProjectionAuthorityOutcome outcome) { return toJson(outcome); }
Json nodeKindJson(TrustedNodeKind kind) { return toJson(kind); }
Json failpointJson(TrustedViewStoreFailpoint failpoint) { return toJson(failpoint); }
Json mutationKindJson(TrustedMutationKind kind) { return toJson(kind); }
Json transactionKindJson(TrustedTransactionKind kind) { return toJson(kind); }

using Case = void (*)(std::string_view);

// Indexed by the first input byte modulo the count; the seeds are named by
// their index, so new decoders are only ever appended.
constexpr std::array<Case, 73> kCases{
    &roundTrip<TrustedNodeMetadata>,
    &roundTrip<TrustedContentReference>,
    &roundTrip<TrustedNodeRecord>,
    &roundTrip<TrustedStoredGenerationNode>,
    &roundTrip<TrustedGenerationManifest>,
    &roundTrip<TrustedGenerationReceipt>,
    &roundTrip<internal::GenerationIdentity>,
    &roundTrip<internal::StoreIdentity>,
    &roundTrip<TrustedProjectionViewCoordinate>,
    &roundTrip<TrustedProjectionAuthorityHead>,
    &rawValueRoundTrip<TrustedProjectionAuthorityOutcome, &projectionAuthorityOutcomeFromJson, &outcomeJson>,
    &roundTrip<TrustedProjectionAuthorityDecision>,
    &roundTrip<TrustedProjectionEnumerationCursor>,
    &roundTrip<internal::ProjectionCandidateIdentity>,
    &roundTrip<internal::ProjectionEnumerationCursorIdentity>,
    &roundTrip<TrustedProductionSemanticHistory>,
    &roundTrip<TrustedProductionParityNode>,
    &roundTrip<TrustedProductionParityReceipt>,
    &roundTrip<TrustedProductionParityBinding>,
    &roundTrip<internal::TrustedProductionSemanticNodeIdentity>,
    &roundTrip<internal::TrustedProductionActualRootIdentity>,
    // 21: node kinds and failpoints
    &rawValueRoundTrip<TrustedNodeKind, &nodeKindFromJson, &nodeKindJson>,
    &rawValueRoundTrip<TrustedViewStoreFailpoint, &failpointFromJson, &failpointJson>,
    // 23: content manifests and namespace inventories
    &roundTrip<TrustedContentManifest>,
    &roundTrip<TrustedSupportedNamespaceRecord>,
    &roundTrip<TrustedSupportedNamespaceMetadataRecord>,
    &roundTrip<TrustedSupportedNamespaceInventorySummary>,
    &roundTrip<TrustedSupportedNamespaceMetadataSummary>,
    // 28: overlays
    &rawValueRoundTrip<TrustedMutationKind, &mutationKindFromJson, &mutationKindJson>,
    &roundTrip<TrustedItemPrecondition>,
    &roundTrip<TrustedPersistedMutation>,
    &roundTrip<TrustedOverlayEvent>,
    &roundTrip<TrustedOverlayCheckpointReceipt>,
    &roundTrip<TrustedOverlayRouteReceipt>,
    &roundTrip<TrustedViewReceipt>,
    // 35: transactions
    &rawValueRoundTrip<TrustedTransactionKind, &transactionKindFromJson, &transactionKindJson>,
    &roundTrip<TrustedTransactionRecord>,
    &roundTrip<TrustedPublishedPointer>,
    &roundTrip<TrustedPreparedPublication>,
    &roundTrip<TrustedMutationAdmissionReceipt>,
    // 40: leases
    &roundTrip<TrustedViewLease>,
    &roundTrip<TrustedLeaseLedger>,
    &roundTrip<TrustedLeaseTombstone>,
    // 43: genesis imports
    &roundTrip<TrustedGenesisImportClaim>,
    &roundTrip<TrustedGenesisImportBinding>,
    &roundTrip<TrustedGenesisImportedAuthorization>,
    &roundTrip<TrustedGenesisImportAcknowledgement>,
    // 47: write assembly owners
    &roundTrip<TrustedProjectionWriteAssemblyOwner>,
    // 48: the identities of overlays, views, pointers and transactions
    &preconditionsRoundTrip,
    &roundTrip<internal::NodeVersionIdentity>,
    &roundTrip<internal::OverlayEventIdentity>,
    &roundTrip<internal::OverlayCheckpointIdentity>,
    &roundTrip<internal::OverlayRouteIdentity>,
    &roundTrip<internal::ViewIdentity>,
    &roundTrip<internal::PointerIdentity>,
    &roundTrip<internal::TransactionLocatorIdentity>,
    &roundTrip<internal::TransactionIdentity>,
    &roundTrip<internal::MutationRequestIdentity>,
    &roundTrip<internal::MutationResultIdentity>,
    &roundTrip<internal::PublicationRequestIdentity>,
    // 60: lease identities
    &roundTrip<internal::LeaseIdentity>,
    &roundTrip<internal::LeaseRequestLocatorIdentity>,
    &roundTrip<internal::LeaseLedgerIdentity>,
    &roundTrip<internal::LeaseTombstoneIdentity>,
    // 64: genesis import identities
    &roundTrip<internal::GenesisImportClaimIdentity>,
    &roundTrip<internal::GenesisImportBindingIdentity>,
    &roundTrip<internal::GenesisImportedAuthorizationIdentity>,
    &roundTrip<internal::GenesisImportAcknowledgementIdentity>,
    // 68: write assembly locator, state, chunk file and chunked-content request
    &roundTrip<internal::TrustedWriteAssemblyLocator>,
    &roundTrip<internal::TrustedWriteAssemblyStateIdentity>,
    &roundTrip<internal::TrustedWriteAssemblyState>,
    &roundTrip<internal::TrustedWriteAssemblyPersistedChunk>,
    &roundTrip<internal::ChunkedContentMutationRequestIdentity>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
