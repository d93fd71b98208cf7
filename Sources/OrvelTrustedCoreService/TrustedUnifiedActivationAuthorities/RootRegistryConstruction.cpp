// The registry object: construction on a plain or production root, and the
// read-only queries (active authority, handle validation, recovery receipt,
// an authority's store configuration).

#include <chrono>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

// The root with dot segments and a trailing separator removed.
std::filesystem::path standardizedRegistryRoot(const std::filesystem::path& root) {
    // Works on the text of the path alone, without touching the disk or resolving symbolic links:
    // "/a/./b/" becomes "/a/b/" here and "/a/b" after the next step.
    std::filesystem::path normal = root.lexically_normal();
    // A trailing separator leaves an empty file name, and parent_path() removes it. The root "/"
    // has no file name either, so it is excluded and kept.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

// Must itself be in standardized form, because the constructor compares it with a standardized
// path.
const std::filesystem::path& TrustedRootMultiAuthorityRegistry::productionRoot() {
    static const std::filesystem::path root =
        "/Library/Application Support/Quillbank/Trusted/v2-activation/authority-registry";
    return root;
}

// Rounds down and not towards zero, so times before the epoch are treated alike: half a
// millisecond before it gives -1.
std::int64_t TrustedRootMultiAuthorityRegistry::wallClockMilliseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

// An object exists only if its state could be bootstrapped and validated; any failure on the way
// throws out of the constructor.
TrustedRootMultiAuthorityRegistry::TrustedRootMultiAuthorityRegistry(
    Configuration configuration, RegistrationSignatureVerifier registrationSignatureVerifier,
    TargetPreflightVerifier targetPreflightVerifier, Clock now, FaultInjector faultInjector)
    : faultInjector_(std::move(faultInjector)),
      registrationSignatureVerifier_(std::move(registrationSignatureVerifier)),
      targetPreflightVerifier_(std::move(targetPreflightVerifier)),
      now_(std::move(now)) {
    // Comes before the store is created, so a wrong root is refused before the store sees it. It
    // also has to precede the move of the configuration further down. Standardizing first lets a
    // root with a trailing separator pass.
    if (configuration.requireProductionRoot && standardizedRegistryRoot(configuration.rootURL) != productionRoot()) {
        throw Error::insecureLayout("registry production root");
    }
    // Empty callables are replaced before the first use, so the rest of the class can call them
    // without testing.
    if (!now_) now_ = &wallClockMilliseconds;
    if (!faultInjector_) faultInjector_ = neutralTrustedUnifiedActivationFaultInjector();
    file_ = std::make_unique<Store>(std::move(configuration));
    const std::string identity(authorityIdentity);
    validateActivationIdentifier(identity, "authorityIdentity");
    // Bootstrap runs inside the store's lock and receives genesis as a callable. The state it
    // returns is then validated like any state that is read later.
    const State current = file_->locked([&] { return file_->bootstrap(identity, [] { return State::genesis(); }); });
    validate(current);
}

// The logical root is always productionRoot(), so the constructor's comparison holds whatever
// system root the caller passes. The system root travels separately in the configuration.
std::unique_ptr<TrustedRootMultiAuthorityRegistry> TrustedRootMultiAuthorityRegistry::production(
    RegistrationSignatureVerifier registrationSignatureVerifier, TargetPreflightVerifier targetPreflightVerifier,
    const std::filesystem::path& systemRoot) {
    Configuration configuration(productionRoot(), trusted_core::TrustedPlatformOwnershipTable::rootUser, false, true);
    configuration.systemRoot = systemRoot;
    return std::make_unique<TrustedRootMultiAuthorityRegistry>(
        std::move(configuration), std::move(registrationSignatureVerifier), std::move(targetPreflightVerifier),
        &wallClockMilliseconds, neutralTrustedUnifiedActivationFaultInjector());
}

// Reads from the store at each call and keeps no copy, so every query sees the current state, and
// none of them works on a state that has not been validated.
TrustedRootMultiAuthorityRegistry::State TrustedRootMultiAuthorityRegistry::readValidatedState() {
    State state = file_->read();
    validate(state);
    return state;
}

// Goes from the account and checkout pair to its activation, and from there to the authority's
// descriptor. A miss at either step gives the same inactiveAuthority error, so callers cannot tell
// which one was missing.
TrustedRootMultiAuthorityRegistry::Handle TrustedRootMultiAuthorityRegistry::activeAuthority(
    const std::string& accountID, const std::string& checkoutID) {
    const State state = readValidatedState();
    // The pair is not checked: a malformed one simply has no activation,
    // also when a text is no UTF-8 and so has no coordinate key at all.
    if (!platform::unicode::isValidUtf8(accountID) || !platform::unicode::isValidUtf8(checkoutID)) {
        // Keeps the answer uniform: building the coordinate key from such a text would fail with
        // invalidRequest instead.
        throw Error::of(Error::Case::inactiveAuthority);
    }
    const auto activation = state.active.find(coordinate(accountID, checkoutID));
    if (activation == state.active.end()) throw Error::of(Error::Case::inactiveAuthority);
    const auto descriptor = state.authorities.find(activation->second.authorityID);
    if (descriptor == state.authorities.end()) throw Error::of(Error::Case::inactiveAuthority);
    // The epoch comes from the activation and the other fields from the descriptor, so the handle
    // records which activation it was issued for.
    return Handle{descriptor->second.authorityID,  descriptor->second.accountID,
                  descriptor->second.checkoutID,   activation->second.epoch,
                  descriptor->second.rootComponent, descriptor->second.enrollmentAdapterCodeIdentity};
}

// Judges the handle against the state as it is now, not as it was when the handle was issued.
void TrustedRootMultiAuthorityRegistry::validate(const Handle& handle) {
    const State state = readValidatedState();
    validate(handle, state);
}

// Describes the current state without changing it. A pair without an active authority still gets a
// receipt, with the authority ID and epoch left at their defaults, where activeAuthority would
// throw.
TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::recoveryReceipt(
    const std::string& accountID, const std::string& checkoutID) {
    const State state = readValidatedState();
    Receipt receipt;
    // At revision 12 the ID is "recovery-12". It depends on the revision alone, so repeated calls
    // agree until the state advances, and different pairs share it.
    receipt.operationID = "recovery-" + std::to_string(state.revision);
    receipt.action = Action::recovered;
    receipt.accountID = accountID;
    receipt.checkoutID = checkoutID;
    if (const auto activation = state.active.find(coordinate(accountID, checkoutID));
        activation != state.active.end()) {
        receipt.activeAuthorityID = activation->second.authorityID;
        receipt.activationEpoch = activation->second.epoch;
    }
    receipt.revision = state.revision;
    receipt.authorityReceiptHash = state.headHash;
    return receipt;
}

// Derives the store settings of one authority from the registry's own settings and the handle. The
// handle is validated first, so no configuration is given out for one that the current state
// rejects.
TrustedUnifiedAuthorityConfiguration TrustedRootMultiAuthorityRegistry::authorityConfiguration(
    const Handle& handle, const platform::system::OperatingSystemVersion& hostOperatingSystemVersion) {
    validate(handle);
    // The component is about to become part of a path, so it must be checked before it is joined.
    Store::validatePathComponent(handle.rootComponent);
    const Configuration& registry = file_->configuration();
    TrustedUnifiedAuthorityConfiguration configuration;
    // Each authority gets its own directory below the registry root, told apart by the handle's
    // root component.
    configuration.rootURL = standardizedRegistryRoot(registry.rootURL) / authoritiesDirectoryName /
                            handle.rootComponent / authorityCoreDirectoryName;
    configuration.expectedOwnerID = registry.expectedOwnerID;
    // The authority's store has to exist already; opening it with this configuration is not meant
    // to create it.
    configuration.createIfMissing = false;
    configuration.requireProductionRoot = registry.requireProductionRoot;
    configuration.checkpointInterval = authorityCheckpointInterval;
    configuration.replayRetentionMilliseconds = authorityReplayRetentionMilliseconds;
    configuration.mountAdapterCodeIdentity = handle.enrollmentAdapterCodeIdentity;
    configuration.hostOperatingSystemVersion = hostOperatingSystemVersion;
    // Cleared explicitly, so an authority below the registry has no legacy roots whatever the
    // defaults of the configuration are.
    configuration.legacyLifecycleRoot.reset();
    configuration.legacyViewRoot.reset();
    // A production authority store walks its logical root from the same
    // system root as the registry's.
    configuration.systemRoot = registry.systemRoot;
    return configuration;
}

}  // namespace orvel::trusted_core_service
