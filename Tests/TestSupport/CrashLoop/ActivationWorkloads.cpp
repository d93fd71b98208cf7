// Workloads of the activation authorities' slotted state roots: the atomic
// state store itself, the signed adapter-build authority and the root
// multi-authority registry, each over the fixtures of its own test suites.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCoreServiceTests/ActivationSaveTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/ActivationStoreTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/AdapterBuildAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/AuthorityRegistryTestSupport.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

namespace activation_workloads {

using trusted_core_service::neutralTrustedUnifiedActivationFaultInjector;
using trusted_core_service::TrustedUnifiedActivationStoreConfiguration;

// Each workload has a work function that applies numbered operations, a check that reopens the
// root after a run, and a corrupt function that takes acknowledged progress back. Operations
// depend only on their number and, for activation-state, the seed, so the check can work out the
// expected state without a record of its own. Work acknowledges an operation after the call for it
// has returned. A run stopped between the two leaves one applied operation unacknowledged, which
// is why the checks accept a revision equal to the acknowledged count or one above it.
TrustedUnifiedActivationStoreConfiguration rootConfiguration(const fs::path& root, bool createIfMissing) {
    return TrustedUnifiedActivationStoreConfiguration(root, activation_test::currentUser(), createIfMissing, false);
}

// ---- activation-state: the store of one canonical state value

using activation_test::ActivationTestState;
using activation_test::ActivationTestStore;

// The state after `revision` updates: the path tells the revision it was
// written with, so a state whose fields come from two updates shows.
ActivationTestState stateAfter(std::uint64_t seed, std::uint64_t revision) {
    const std::string tag = patternBytes(seed, revision, 6);
    // The path joins the revision with the hex of six pattern bytes, for example "r3/" and twelve
    // hex digits. Hex keeps the path printable whatever the bytes are.
    return activation_test::stateAt(static_cast<std::int64_t>(revision),
                                    "r" + std::to_string(revision) + "/" + platform::encoding::hexLower(platform::crypto::bytesOf(tag)));
}

fs::path activationRoot(const fs::path& storeFolder) { return storeFolder / "root"; }

void activationWork(WorkSession& session) {
    const fs::path root = activationRoot(session.storeFolder());
    makePrivateDirectory(root);
    ActivationTestStore store(rootConfiguration(root, true));
    activation_test::bootstrapRoot(store, stateAfter(session.seed(), 0));
    while (session.proceed()) {
        // Revision 0 is the bootstrap state, so operation 0 writes revision 1.
        const std::uint64_t revision = session.next() + 1;
        // The whole state is replaced, not edited, so the result does not depend on what the store
        // held before.
        store.update(neutralTrustedUnifiedActivationFaultInjector(),
                     [&](ActivationTestState& state) { state = stateAfter(session.seed(), revision); });
        // This must stay after the update: an acknowledgement written earlier would promise a
        // revision that a stopped run may never have saved.
        session.acknowledge("revision " + std::to_string(revision));
    }
}

// Reopens the root as its authority does: bootstrap inside the exclusive
// section, which finishes or drops an interrupted save. A root that was
// acknowledged must not need a first state.
std::unique_ptr<ActivationTestStore> reopenActivationRoot(const CheckContext& context) {
    const fs::path root = activationRoot(context.storeFolder());
    // A run can stop before the root is created, so a missing root is an error only once something
    // was acknowledged.
    if (!fs::exists(root)) {
        require(context.acknowledged.empty(), "the root is gone");
        return nullptr;
    }
    // With acknowledgements present the store may not create what is missing, or a lost root would
    // be replaced by a fresh one and the loss hidden.
    auto store = std::make_unique<ActivationTestStore>(rootConfiguration(root, context.acknowledged.empty()));
    bool bootstrapped = false;
    store->locked([&] {
        return store->bootstrap(activation_test::kTestAuthority, [&] {
            // Set only when bootstrap asks for a first state, which tells an empty root from one
            // that already held a state.
            bootstrapped = true;
            return stateAfter(context.seed, 0);
        });
    });
    require(!bootstrapped || context.acknowledged.empty(), "an acknowledged root held no state");
    return store;
}

void activationCheck(const CheckContext& context) {
    const auto store = reopenActivationRoot(context);
    // A null store means that the root was never created and nothing was acknowledged, so there is
    // nothing to compare.
    if (!store) return;
    for (std::size_t i = 0; i < context.acknowledged.size(); ++i) {
        // Acknowledgements count from revision 1 without gaps; a missing or repeated one would
        // make the expected revision below wrong.
        require(acknowledgedNumber(context.acknowledged[i], "revision") == i + 1,
                "acknowledgement " + std::to_string(i + 1) + " is '" + context.acknowledged[i] + "'");
    }
    const ActivationTestState state = store->read();
    const auto acknowledged = static_cast<std::int64_t>(context.acknowledged.size());
    // After three acknowledged updates the root may hold revision 3, or 4 if the next update was
    // saved but not acknowledged. Revision 2 is a lost update, and 5 is one that no run could have
    // made.
    require(state.revision == acknowledged || state.revision == acknowledged + 1,
            "the root holds revision " + std::to_string(state.revision) + " after " + std::to_string(acknowledged) +
                " acknowledged updates");
    // The state is computed again from the revision it claims and compared as a whole, so a right
    // revision with another update's path fails too.
    require(state == stateAfter(context.seed, static_cast<std::uint64_t>(state.revision)),
            "the state of revision " + std::to_string(state.revision) + " is not the one that update wrote: path '" +
                state.path + "'");
}

// Puts the state of the revision before the last acknowledged one back, as
// a valid update of the store.
void activationCorrupt(const CheckContext& context) {
    ActivationTestStore store(rootConfiguration(activationRoot(context.storeFolder()), false));
    activation_test::bootstrapRoot(store, stateAfter(context.seed, 0));
    // Needs at least one acknowledgement, since the subtraction would wrap at zero. With five
    // acknowledged the state goes back to revision 4, while the check accepts only 5 or 6.
    const auto older = context.acknowledged.size() - 1;
    store.update(neutralTrustedUnifiedActivationFaultInjector(),
                 [&](ActivationTestState& state) { state = stateAfter(context.seed, older); });
}

// ---- adapter-build: stage and activate unbound updates, one release a cycle

namespace ab = adapter_build_test;
using trusted_core_service::TrustedAdapterBuildState;
using trusted_core_service::TrustedSignedAdapterBuildAuthority;

fs::path adapterBuildRoot(const fs::path& storeFolder) { return storeFolder / "root"; }

std::unique_ptr<TrustedSignedAdapterBuildAuthority> openAdapterBuild(const fs::path& root, bool createIfMissing) {
    return std::make_unique<TrustedSignedAdapterBuildAuthority>(
        rootConfiguration(root, createIfMissing), ab::kEnrolledBuild, std::nullopt, ab::signerVerifier(),
        ab::AdapterBuildTestClock().clock(), neutralTrustedUnifiedActivationFaultInjector());
}

// Operation n: cycle n / 2 stages (even n) or activates (odd n) the update
// from release 7 + cycle to 8 + cycle.
std::string adapterBuildOperationID(std::uint64_t n) {
    // The two operations of a cycle share its number: 4 is "update-2" and 5 is "activate-2".
    return (n % 2 == 0 ? "update-" : "activate-") + std::to_string(n / 2);
}

void adapterBuildWork(WorkSession& session) {
    const fs::path root = adapterBuildRoot(session.storeFolder());
    // The folder is made before the authority opens in it, so a stopped run can leave it empty.
    makePrivateDirectory(root);
    const auto authority = openAdapterBuild(root, true);
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        const std::uint64_t cycle = n / 2;
        if (n % 2 == 0) {
            // Release numbers follow from the cycle: cycle 0 goes from 7 to 8 and cycle 1 from 8
            // to 9, so each update starts at the release the previous cycle activated.
            authority->stage(ab::unboundUpdate(7 + cycle, 8 + cycle, adapterBuildOperationID(n)));
        } else {
            // Activation names the staged update by the operation before it, so operation 5,
            // "activate-2", activates "update-2". Both names come from n, and nothing has to be
            // remembered from the staging step.
            authority->activate(adapterBuildOperationID(n - 1), adapterBuildOperationID(n), std::nullopt);
        }
        session.acknowledge(adapterBuildOperationID(n));
    }
}

// Reads the state through a store of its own, so the check can compare what is saved with what the
// authority reports. It never creates a missing root.
TrustedAdapterBuildState storedAdapterBuildState(const fs::path& root) {
    ab::AdapterBuildStore store(rootConfiguration(root, false));
    return store.read();
}

void adapterBuildCheck(const CheckContext& context) {
    const fs::path root = adapterBuildRoot(context.storeFolder());
    // The lock file is looked for instead of the folder, because adapterBuildWork makes the folder
    // before the authority has written anything.
    if (!fs::exists(root / "LOCK")) {
        require(context.acknowledged.empty(), "the root is gone");
        return;
    }
    // The reopen finishes or drops an interrupted save.
    const auto authority = openAdapterBuild(root, context.acknowledged.empty());
    // Read only after the authority has opened, so that the state is the settled one and not that
    // of an interrupted save.
    const TrustedAdapterBuildState state = storedAdapterBuildState(root);
    const auto acknowledged = static_cast<std::int64_t>(context.acknowledged.size());
    require(state.revision == acknowledged || state.revision == acknowledged + 1,
            "revision " + std::to_string(state.revision) + " after " + std::to_string(acknowledged) +
                " acknowledged operations");
    for (std::size_t i = 0; i < context.acknowledged.size(); ++i) {
        require(context.acknowledged[i] == adapterBuildOperationID(i),
                "acknowledgement " + std::to_string(i + 1) + " is '" + context.acknowledged[i] + "'");
        // The revision alone could be right while the log lacks an entry, so each acknowledged
        // operation is looked up by name.
        require(state.operations.contains(context.acknowledged[i]),
                "the acknowledged operation " + context.acknowledged[i] + " has no receipt");
    }
    requireExpectations("receipt log", [&] { ab::expectChainHeadOfItsLog(state); });
    const auto recovery = authority->recoveryReceipt();
    // The authority's own account must agree with the state read beside it, in both revision and
    // head hash.
    require(recovery.revision == state.revision && recovery.authorityReceiptHash == state.headHash,
            "the recovery receipt does not name the stored head");
    // Whole cycles only: an odd revision is a staged update still pending.
    const auto applied = static_cast<std::uint64_t>(state.revision);
    // At revision 5 two cycles are complete, so release 9 is active, and operation 4, "update-2",
    // is still pending. At revision 4 release 9 is active as well, but nothing is pending.
    const std::uint64_t activations = applied / 2;
    require(state.active.releaseSequence == 7 + activations,
            "release " + std::to_string(state.active.releaseSequence) + " is active after " +
                std::to_string(activations) + " activations");
    if (applied % 2 == 1) {
        require(state.pending && state.pending->authorization.operationID == adapterBuildOperationID(applied - 1),
                "the staged update " + adapterBuildOperationID(applied - 1) + " is not pending");
    } else {
        require(!state.pending, "an update is pending after a whole cycle");
    }
}

// Drops the last acknowledged receipt and its digest through the store.
void adapterBuildCorrupt(const CheckContext& context) {
    // Needs at least one acknowledgement, as back() has no meaning on an empty list. Only the two
    // entries are removed and state.revision is not touched here, so the revision can still look
    // right while a receipt is missing.
    ab::AdapterBuildStore store(rootConfiguration(adapterBuildRoot(context.storeFolder()), false));
    store.update(neutralTrustedUnifiedActivationFaultInjector(), [&](TrustedAdapterBuildState& state) {
        state.operations.erase(context.acknowledged.back());
        state.digests.erase(context.acknowledged.back());
    });
}

// ---- registry: two authorities of one coordinate, switched back and forth

namespace ar = authority_registry_test;
using trusted_core_service::TrustedAuthorityRegistryState;
using trusted_core_service::TrustedRootMultiAuthorityRegistry;

fs::path registryRoot(const fs::path& storeFolder) { return storeFolder / "registry"; }

std::unique_ptr<TrustedRootMultiAuthorityRegistry> openRegistry(const fs::path& root) {
    const ar::RegistryTestCollaborators with;
    // The root is created if missing on every open, also from the check. registryCheck must
    // therefore look for a lost root before it calls this.
    return std::make_unique<TrustedRootMultiAuthorityRegistry>(rootConfiguration(root, true),
                                                               with.registrationSignatureVerifier,
                                                               with.targetPreflightVerifier, with.clock.function(),
                                                               with.faultInjector);
}

// Switch j makes "A" (even j) or "B" (odd j) the active authority.
std::string switchTarget(std::uint64_t j) { return j % 2 == 0 ? "A" : "B"; }

// Operations 0 and 1 register "A" and "B"; then switch (n - 2) / 2 is
// staged (even n) and committed (odd n).
std::string registryOperationID(std::uint64_t n) {
    // The names run "reg-A", "reg-B", "switch-0-stage", "switch-0-commit", "switch-1-stage" and so
    // on.
    if (n < 2) return n == 0 ? "reg-A" : "reg-B";
    return "switch-" + std::to_string((n - 2) / 2) + (n % 2 == 0 ? "-stage" : "-commit");
}

void registryWork(WorkSession& session) {
    const auto registry = openRegistry(registryRoot(session.storeFolder()));
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        const std::string id = registryOperationID(n);
        if (n < 2) {
            ar::registerUnsigned(*registry, ar::registryDescriptor(n == 0 ? "A" : "B"), id);
        } else {
            const std::uint64_t j = (n - 2) / 2;
            // The preflight is built anew from the target for both halves of a switch, so the
            // commit can present it without keeping anything from the stage.
            const auto preflight = ar::registryPreflight(switchTarget(j));
            if (n % 2 == 0) {
                // The switch states which authority it expects to replace: none for switch 0, as
                // registering activates nothing, and "A" for switch 1, which goes to "B".
                const std::optional<std::string> expected =
                    j == 0 ? std::nullopt : std::optional<std::string>(switchTarget(j - 1));
                registry->stageAuthoritySwitch("acct", "main", expected, switchTarget(j), preflight, id);
            } else {
                // The evidence names the stage operation just before this one, so operation 5,
                // "switch-1-commit", refers to "switch-1-stage".
                registry->commitAuthoritySwitch("acct", "main",
                                                ar::registryEvidence(registryOperationID(n - 1), preflight), id);
            }
        }
        session.acknowledge(id);
    }
}

void registryCheck(const CheckContext& context) {
    const fs::path root = registryRoot(context.storeFolder());
    // This comes before openRegistry, which would create a new root and hide that the old one is
    // gone.
    if (!fs::exists(root / "LOCK")) {
        require(context.acknowledged.empty(), "the root is gone");
        return;
    }
    const auto registry = openRegistry(root);
    ar::RegistryStore store(rootConfiguration(root, false));
    const TrustedAuthorityRegistryState state = store.read();
    const auto acknowledged = static_cast<std::int64_t>(context.acknowledged.size());
    require(state.revision == acknowledged || state.revision == acknowledged + 1,
            "revision " + std::to_string(state.revision) + " after " + std::to_string(acknowledged) +
                " acknowledged operations");
    // Every operation, registrations included, leaves one receipt and raises the revision by one,
    // so the two numbers must match.
    require(static_cast<std::int64_t>(state.operations.size()) == state.revision,
            "the log holds " + std::to_string(state.operations.size()) + " receipts at revision " +
                std::to_string(state.revision));
    for (std::size_t i = 0; i < context.acknowledged.size(); ++i) {
        require(context.acknowledged[i] == registryOperationID(i),
                "acknowledgement " + std::to_string(i + 1) + " is '" + context.acknowledged[i] + "'");
        require(state.operations.contains(context.acknowledged[i]),
                "the acknowledged operation " + context.acknowledged[i] + " has no receipt");
    }
    // The coordinate shows exactly the applied switches.
    const auto applied = static_cast<std::uint64_t>(state.revision);
    // The first two operations are registrations, and the guard keeps the unsigned subtraction
    // from wrapping at revisions 0 and 1. Revision 3 gives no commit and one staged switch,
    // revision 4 one commit and none staged, and revision 5 one commit and one staged.
    const std::uint64_t commits = applied < 3 ? 0 : (applied - 2) / 2;
    const bool staged = applied >= 3 && (applied - 2) % 2 == 1;
    if (commits == 0) {
        require(state.active.empty(), "an authority is active before the first commit");
    } else {
        require(state.active.size() == 1, "the registry has " + std::to_string(state.active.size()) +
                                              " active coordinates");
        const auto& activation = state.active.begin()->second;
        // The last committed switch decides the active authority, and the epoch counts commits
        // from 1. After two commits that was switch 1, so "B" is active at epoch 2.
        require(activation.authorityID == switchTarget(commits - 1) &&
                    activation.epoch == static_cast<std::int64_t>(commits),
                "authority " + activation.authorityID + " at epoch " + std::to_string(activation.epoch) +
                    " after " + std::to_string(commits) + " commits");
    }
    require(state.pendingSwitches.size() == (staged ? 1u : 0u),
            std::to_string(state.pendingSwitches.size()) + " pending switches at revision " +
                std::to_string(state.revision));
    // Only operations 0 and 1 register an authority, so the number grows with the revision up to
    // two and then stays there.
    require(state.authorities.size() == std::min<std::uint64_t>(applied, 2),
            std::to_string(state.authorities.size()) + " authorities registered at revision " +
                std::to_string(state.revision));
}

// Drops the last acknowledged receipt through the store, as the registry's
// own update would write it.
void registryCorrupt(const CheckContext& context) {
    ar::RegistryStore store(rootConfiguration(registryRoot(context.storeFolder()), false));
    store.update(neutralTrustedUnifiedActivationFaultInjector(), [&](TrustedAuthorityRegistryState& state) {
        state.operations.erase(context.acknowledged.back());
        state.digests.erase(context.acknowledged.back());
        // The revision follows the shortened log, so their counts still agree. With six operations
        // applied and acknowledged it drops to 5 and is too low; if a seventh was applied as well
        // it drops to 6, which passes, and only the missing receipt gives the loss away.
        state.revision = static_cast<std::int64_t>(state.operations.size());
    });
}

}  // namespace activation_workloads

std::vector<Workload> activationWorkloads() {
    using namespace activation_workloads;
    // The limits of the last two workloads are derived from the capacity of their states, less a
    // margin, because each operation adds a receipt that stays. They follow along when a capacity
    // changes. The first workload overwrites a single value and does not grow in this way.
    return {
        {"activation-state", "updates of one slotted state root, each to the next revision", 1000000, activationWork,
         activationCheck, activationCorrupt},
        {"adapter-build", "stage and activate unbound adapter updates, one release a cycle",
         TrustedAdapterBuildState::maximumOperations - 12, adapterBuildWork, adapterBuildCheck, adapterBuildCorrupt},
        {"registry", "register two authorities, then stage and commit switches between them",
         TrustedAuthorityRegistryState::operationCapacity - 48, registryWork, registryCheck, registryCorrupt},
    };
}

}  // namespace orvel::test_support::crash_loop
