// The registry's operation log: the coordinate key, replay of a recorded
// operation and the append step that extends the receipt hash chain.

#include <limits>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationOperationLog.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationReceiptMaterial.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"

namespace orvel::trusted_core_service {

namespace {

// What one receipt's chain hash covers besides the previous head and the
// new revision. Only ever encoded. Keys on disk: `accountID`, `action`,
// `active`, `checkoutID`, `digest`, `operationID`, `previousAuthorityID`,
// `resource`; an absent optional is left out.
struct RegistryTransition {
    std::string operationID;
    // The digest of the operation's own material. Through it the chain hash also covers what that
    // material contains, such as a fence and its evidence.
    std::string digest;
    TrustedUnifiedAuthorityRegistryReceipt::Action action = TrustedUnifiedAuthorityRegistryReceipt::Action::registered;
    std::optional<std::string> accountID;
    std::optional<std::string> checkoutID;
    std::optional<std::string> previousAuthorityID;
    std::optional<TrustedRegistryActivation> active;
    std::optional<TrustedRegistryResource> resource;

    static auto unifiedFields() {
        using T = RegistryTransition;
        return std::tuple{
            unifiedField("operationID", &T::operationID),
            unifiedField("digest", &T::digest),
            unifiedField("action", &T::action),
            unifiedField("accountID", &T::accountID),
            unifiedField("checkoutID", &T::checkoutID),
            unifiedField("previousAuthorityID", &T::previousAuthorityID),
            unifiedField("active", &T::active),
            unifiedField("resource", &T::resource),
        };
    }
};

}  // namespace

// The fence code looks up pending switches under this key, so a switch blocks acquisition only for
// the same account and checkout.
std::string TrustedRootMultiAuthorityRegistry::coordinate(std::string_view accountID, std::string_view checkoutID) {
    return TrustedAuthorityRegistryKeys::coordinate(accountID, checkoutID);
}

// Leaves the state unchanged. Callers take a receipt as proof that the operation is already done
// and an empty result as leave to carry on and append.
std::optional<TrustedRootMultiAuthorityRegistry::Receipt> TrustedRootMultiAuthorityRegistry::replay(
    const std::string& operationID, const std::string& digest, const State& state) {
    return replayFromOperationLog(state.operations, state.digests, operationID, digest);
}

// Writes one log entry into the caller's state and returns its receipt. The fence operations call
// replay first, because an existing entry under the same ID would be overwritten here.
TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::append(
    const std::string& operationID, const std::string& digest, Action action,
    const std::optional<std::string>& accountID, const std::optional<std::string>& checkoutID,
    const std::optional<std::string>& previousAuthorityID, const std::optional<TrustedRegistryActivation>& active,
    const std::optional<TrustedRegistryResource>& resource, State& state) {
    // Both limits are tested before anything is written. At the largest 64-bit revision, adding
    // one below would be a signed overflow.
    if (state.operations.size() >= operationCapacity || state.revision == std::numeric_limits<std::int64_t>::max()) {
        throw Error::corruptState("operation capacity");
    }
    const std::int64_t revision = state.revision + 1;
    TrustedActivationReceiptMaterial<RegistryTransition> material;
    // The old head goes into the new hash, which links the entries: with revision 5 and head h5,
    // the new receipt gets revision 6 and a hash covering h5, and that hash becomes the next head.
    material.previous = state.headHash;
    material.revision = revision;
    material.transition =
        RegistryTransition{operationID, digest, action, accountID, checkoutID, previousAuthorityID, active, resource};
    const std::string hash = material.receiptHash();

    Receipt receipt;
    receipt.operationID = operationID;
    receipt.action = action;
    receipt.accountID = accountID;
    receipt.checkoutID = checkoutID;
    receipt.previousAuthorityID = previousAuthorityID;
    // Authority and epoch are set together or not at all, so a receipt cannot name one without the
    // other. Resource kind and ID follow the same rule.
    if (active) {
        receipt.activeAuthorityID = active->authorityID;
        receipt.activationEpoch = active->epoch;
    }
    if (resource) {
        receipt.resourceKind = resource->kind;
        receipt.resourceID = resource->resourceID;
    }
    receipt.revision = revision;
    receipt.authorityReceiptHash = hash;

    // The state changes only after the hash and receipt are complete, so a failure while encoding
    // leaves it as it was. Revision, head and both maps must move together, since later lookups
    // rely on an operation having its digest.
    state.revision = revision;
    state.headHash = hash;
    state.operations[operationID] = receipt;
    state.digests[operationID] = digest;
    return receipt;
}

}  // namespace orvel::trusted_core_service
