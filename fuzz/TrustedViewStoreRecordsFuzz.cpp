// Decodes arbitrary bytes as one of the view store's node and generation
// records, projection records, parity evidence records, or overlay, route,
// view, transaction and pointer records and the identities that name them,
// chosen by the first byte; the rest is the JSON text. Every refusal
// must be a platform::json::JsonError. What decodes must encode, and that
// encoding must read back as an equal value and encode to the same bytes, so
// that the canonical reader (decode, encode again, compare the bytes) either
// refuses a file or accepts it as exactly its own encoding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedGenesisImportRecords.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedProductionParity.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"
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
}

// The authority outcome is a bare JSON string: it decodes from exactly its raw
// value and encodes back to the same text.
void outcomeRoundTrip(std::string_view text) {
    TrustedProjectionAuthorityOutcome outcome;
    try {
        const Json value = orvel::platform::json::parseStrict(text);
        outcome = projectionAuthorityOutcomeFromJson(JsonView(value));
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding("refusal that is no JsonError", text);
    }
    const std::string written = TrustedCanonical::encodeJson(toJson(outcome));
    if (written != "\"" + std::string(rawValue(outcome)) + "\"") {
        finding("outcome not written as its raw value", written);
    }
    const Json again = orvel::platform::json::parseStrict(written);
    if (projectionAuthorityOutcomeFromJson(JsonView(again)) != outcome) {
        finding("own encoding reads back as another outcome", written);
    }
}

// First bytes from this one on choose a view lease or genesis import record
// or one of the identities whose digests name and seal them.
constexpr std::uint8_t kLeaseAndGenesisSelectors = 200;

void leaseOrGenesisRoundTrip(std::uint8_t selector, std::string_view text) {
    switch ((selector - kLeaseAndGenesisSelectors) % 15) {
        case 0: roundTrip<TrustedViewLease>(text); break;
        case 1: roundTrip<TrustedLeaseLedger>(text); break;
        case 2: roundTrip<TrustedLeaseTombstone>(text); break;
        case 3: roundTrip<internal::LeaseIdentity>(text); break;
        case 4: roundTrip<internal::LeaseRequestLocatorIdentity>(text); break;
        case 5: roundTrip<internal::LeaseLedgerIdentity>(text); break;
        case 6: roundTrip<internal::LeaseTombstoneIdentity>(text); break;
        case 7: roundTrip<TrustedGenesisImportClaim>(text); break;
        case 8: roundTrip<TrustedGenesisImportBinding>(text); break;
        case 9: roundTrip<TrustedGenesisImportedAuthorization>(text); break;
        case 10: roundTrip<TrustedGenesisImportAcknowledgement>(text); break;
        case 11: roundTrip<internal::GenesisImportClaimIdentity>(text); break;
        case 12: roundTrip<internal::GenesisImportBindingIdentity>(text); break;
        case 13: roundTrip<internal::GenesisImportedAuthorizationIdentity>(text); break;
        default: roundTrip<internal::GenesisImportAcknowledgementIdentity>(text); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if (data[0] >= kLeaseAndGenesisSelectors) {
        leaseOrGenesisRoundTrip(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 42) {
        case 0: roundTrip<TrustedNodeMetadata>(text); break;
        case 1: roundTrip<TrustedContentReference>(text); break;
        case 2: roundTrip<TrustedNodeRecord>(text); break;
        case 3: roundTrip<TrustedStoredGenerationNode>(text); break;
        case 4: roundTrip<TrustedGenerationManifest>(text); break;
        case 5: roundTrip<TrustedGenerationReceipt>(text); break;
        case 6: roundTrip<internal::GenerationIdentity>(text); break;
        case 7: roundTrip<internal::StoreIdentity>(text); break;
        case 8: roundTrip<TrustedProjectionViewCoordinate>(text); break;
        case 9: roundTrip<TrustedProjectionAuthorityHead>(text); break;
        case 10: outcomeRoundTrip(text); break;
        case 11: roundTrip<TrustedProjectionAuthorityDecision>(text); break;
        case 12: roundTrip<TrustedProjectionEnumerationCursor>(text); break;
        case 13: roundTrip<internal::ProjectionCandidateIdentity>(text); break;
        case 14: roundTrip<internal::ProjectionEnumerationCursorIdentity>(text); break;
        case 15: roundTrip<TrustedProductionSemanticHistory>(text); break;
        case 16: roundTrip<TrustedProductionParityNode>(text); break;
        case 17: roundTrip<TrustedProductionParityReceipt>(text); break;
        case 18: roundTrip<TrustedProductionParityBinding>(text); break;
        case 19: roundTrip<internal::TrustedProductionSemanticNodeIdentity>(text); break;
        case 20: roundTrip<internal::TrustedProductionActualRootIdentity>(text); break;
        case 21: roundTrip<TrustedItemPrecondition>(text); break;
        case 22: roundTrip<TrustedPersistedMutation>(text); break;
        case 23: roundTrip<TrustedOverlayEvent>(text); break;
        case 24: roundTrip<TrustedOverlayCheckpointReceipt>(text); break;
        case 25: roundTrip<TrustedOverlayRouteReceipt>(text); break;
        case 26: roundTrip<TrustedViewReceipt>(text); break;
        case 27: roundTrip<TrustedTransactionRecord>(text); break;
        case 28: roundTrip<TrustedPublishedPointer>(text); break;
        case 29: roundTrip<TrustedPreparedPublication>(text); break;
        case 30: roundTrip<TrustedMutationAdmissionReceipt>(text); break;
        case 31: roundTrip<internal::NodeVersionIdentity>(text); break;
        case 32: roundTrip<internal::OverlayEventIdentity>(text); break;
        case 33: roundTrip<internal::OverlayCheckpointIdentity>(text); break;
        case 34: roundTrip<internal::OverlayRouteIdentity>(text); break;
        case 35: roundTrip<internal::ViewIdentity>(text); break;
        case 36: roundTrip<internal::PointerIdentity>(text); break;
        case 37: roundTrip<internal::TransactionLocatorIdentity>(text); break;
        case 38: roundTrip<internal::TransactionIdentity>(text); break;
        case 39: roundTrip<internal::MutationRequestIdentity>(text); break;
        case 40: roundTrip<internal::MutationResultIdentity>(text); break;
        default: roundTrip<internal::PublicationRequestIdentity>(text); break;
    }
    return 0;
}
