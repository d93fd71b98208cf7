// Applies an arbitrary decision, decoded from the input, to a fixed enrolled
// state holding one mount with a lease and an open pin. Applying either
// refuses with a unified authority error (or, for a replay request
// identifier that is no identifier, the control protocol's invalid-request
// error) or yields a state that encodes, reads back as an equal state and
// encodes to the same bytes; applying the same decision again to that state
// changes nothing unless the decision moved the published view.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalEvent.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;

constexpr const char* kTarget = "fuzz_trusted_unified_decision_application";

std::string digest(char c) { return std::string(64, c); }

TrustedUnifiedRecoveredState fixedState() {
    TrustedUnifiedRecoveredState state;
    state.apply(TrustedUnifiedJournalEvent::enroll(TrustedUnifiedEnrollment{
                    .version = 2,
                    .authorityID = "authority-1",
                    .accountID = "account-1",
                    .checkoutID = "checkout-1",
                    .namespaceID = "namespace-1",
                    .namespaceDigest = digest('a'),
                    .capabilityEvidenceHash = digest('b'),
                    .approvalID = "approval-1",
                    .mountAdapterCodeIdentity = "adapter-1",
                    .cartridgeVolumeUUID = *orvel::platform::crypto::Uuid::parse(
                        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
                    .cartridgeBindingDigest = digest('c'),
                    .genesisViewHash = digest('d'),
                    .genesisGenerationID = digest('e'),
                    .genesisRouteHash = digest('f'),
                    .genesisMaximumInode = 4096,
                    .genesisInodeInventoryDigest = digest('9'),
                }),
                1);
    state.mounts.emplace("m-1", TrustedUnifiedMountState{"m-1", "i-1", digest('1'), std::nullopt, std::nullopt,
                                                          digest('3'), false, false});
    state.leases.emplace("l-1", TrustedUnifiedLeaseState{"l-1", "m-1", digest('d'), 1000, false});
    TrustedUnifiedOpenPinState pin;
    pin.openID = "o-1";
    pin.mountID = "m-1";
    pin.leaseID = "l-1";
    pin.viewHash = digest('d');
    pin.logicalID = "node-1";
    pin.inode = 7;
    pin.handleID = "h-1";
    state.openPins.emplace("o-1", pin);
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TrustedUnifiedRecoveredState base = fixedState();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decision = unified_record_fuzz::roundTrip<TrustedUnifiedDecision>(kTarget, text);
    if (!decision) return 0;
    auto state = base;
    try {
        state.apply(*decision, 2);
    } catch (const TrustedUnifiedAuthorityError&) {
        return 0;
    } catch (const orvel::trusted_ipc::TrustedXPCError& error) {
        if (!(error == orvel::trusted_ipc::TrustedXPCError::invalidRequest("replay requestID"))) {
            finding(kTarget, "protocol refusal other than the replay request identifier", text);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (...) {
        finding(kTarget, "refusal that is no unified authority error", text);
    }
    const std::string bytes = TrustedUnifiedCanonical::data(state);
    const auto again = TrustedUnifiedCanonical::decode<TrustedUnifiedRecoveredState>(bytes);
    if (!(again == state)) finding(kTarget, "state reads back as another state", bytes);
    if (TrustedUnifiedCanonical::data(again) != bytes) finding(kTarget, "state encoding not stable", bytes);
    if (state.publishedView == base.publishedView) {
        auto twice = state;
        try {
            twice.apply(*decision, 3);
        } catch (...) {
            finding(kTarget, "an applied decision refused on its second application", text);
        }
        if (!(twice == state)) finding(kTarget, "an applied decision changed the state again", text);
    }
    return 0;
}
