// Scoped resource bindings: resource keys and receipts, the refusal of the
// release fence kind and of malformed requests before the state is read,
// replays and replay conflicts, rebinding, scope mismatches, handles of an
// activation a switch has replaced, the resource and operation capacities,
// and injected failures at every store failpoint.

#include <gtest/gtest.h>

#include "AuthorityRegistryTestSupport.hpp"

namespace orvel::authority_registry_test {
namespace registry_binding_tests {

using Case = TrustedUnifiedActivationError::Case;
using Kind = TrustedUnifiedScopedResourceKind;
using Handle = TrustedUnifiedAuthorityActivationHandle;
using Receipt = TrustedUnifiedAuthorityRegistryReceipt;
using trusted_core_service::TrustedActivationCanonical;

const std::vector<Kind> kBindableKinds{Kind::mount, Kind::lease, Kind::openPin, Kind::replay};

// Authorities A and B of (acct, main) registered, A active at epoch 1
// (revision 4); `a1` is A's handle.
struct BindingFixture {
    RegistryRootFixture root;
    std::unique_ptr<TrustedRootMultiAuthorityRegistry> registry;
    Handle a1;

    explicit BindingFixture(const RegistryTestCollaborators& with = {}) {
        registry = root.open(with);
        registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
        registerUnsigned(*registry, registryDescriptor("B"), "reg-B");
        activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");
        a1 = registry->activeAuthority("acct", "main");
    }

    Receipt bind(const Handle& handle, Kind kind, const std::string& id, const std::string& operationID) {
        return registry->bindResource(handle, kind, id, operationID);
    }
    Receipt retire(const Handle& handle, Kind kind, const std::string& id, const std::string& operationID) {
        return registry->retireResource(handle, kind, id, operationID);
    }
    void validate(const Handle& handle, Kind kind, const std::string& id) {
        registry->validateResource(handle, kind, id);
    }
    Handle current() { return registry->activeAuthority("acct", "main"); }
};

// The fixture moved on through two commits, each retaining what the
// replaced authority holds: mount "a1" bound by A at epoch 1, B active at
// epoch 2 binds mount "b2", then A active again at epoch 3.
struct SwitchedFixture : BindingFixture {
    Handle b2;
    Handle a3;

    SwitchedFixture() {
        bind(a1, Kind::mount, "a1", "bind-a1");
        activateAuthority(*registry, registryDescriptor("B"), "A", "to-B", {"mount:a1"});
        b2 = current();
        bind(b2, Kind::mount, "b2", "bind-b2");
        activateAuthority(*registry, registryDescriptor("A"), "B", "back-to-A", {"mount:b2"});
        a3 = current();
    }
};

TEST(TrustedRootMultiAuthorityRegistryBindings, AnOpenPinOfIDAColonBIsKeyedOpenPinColonAColonB) {
    BindingFixture f;
    const auto receipt = f.bind(f.a1, Kind::openPin, "a:b", "bind-1");
    const auto state = f.root.stored();
    ASSERT_EQ(state.resources.size(), 1u);
    ASSERT_TRUE(state.resources.contains("openPin:a:b"));
    EXPECT_EQ(state.resources.at("openPin:a:b"), (TrustedRegistryResource{Kind::openPin, "a:b", "A", 1}));
    // The request digest is that of the record's canonical bytes.
    EXPECT_EQ(state.digests.at("bind-1"),
              TrustedActivationCanonical::digest(R"({"authorityID":"A","epoch":1,"kind":"openPin","resourceID":"a:b"})"));

    EXPECT_EQ(receipt.operationID, "bind-1");
    EXPECT_EQ(receipt.action, RegistryAction::resourceBound);
    EXPECT_EQ(receipt.accountID, "acct");
    EXPECT_EQ(receipt.checkoutID, "main");
    EXPECT_FALSE(receipt.previousAuthorityID);
    EXPECT_EQ(receipt.activeAuthorityID, "A");
    EXPECT_EQ(receipt.activationEpoch, 1);
    EXPECT_EQ(receipt.resourceKind, Kind::openPin);
    EXPECT_EQ(receipt.resourceID, "a:b");
    EXPECT_EQ(receipt.revision, 5);
    EXPECT_EQ(receipt.authorityReceiptHash, state.headHash);
    EXPECT_EQ(state.operations.at("bind-1"), receipt);

    EXPECT_NO_THROW(f.validate(f.a1, Kind::openPin, "a:b"));
    // Neighbours of the key are other resources.
    const std::vector<std::pair<Kind, std::string>> others{
        {Kind::openPin, "a"}, {Kind::openPin, "a:b:c"}, {Kind::mount, "a:b"}, {Kind::lease, "openPin:a:b"}};
    for (const auto& [kind, id] : others) {
        SCOPED_TRACE(id);
        expectActivationError([&] { f.validate(f.a1, kind, id); }, registryError(Case::resourceScopeMismatch));
    }
}

TEST(TrustedRootMultiAuthorityRegistryBindings, EveryKindButTheReleaseFenceBindsValidatesAndRetires) {
    BindingFixture f;
    for (const Kind kind : kBindableKinds) {
        const std::string name(trusted_core_service::text(kind));
        SCOPED_TRACE(name);
        const auto bound = f.bind(f.a1, kind, "r1", "bind-" + name);
        EXPECT_EQ(bound.resourceKind, kind);
        EXPECT_TRUE(f.root.stored().resources.contains(name + ":r1"));
        EXPECT_NO_THROW(f.validate(f.a1, kind, "r1"));

        const auto retired = f.retire(f.a1, kind, "r1", "retire-" + name);
        EXPECT_EQ(retired.action, RegistryAction::resourceRetired);
        EXPECT_EQ(retired.accountID, "acct");
        EXPECT_EQ(retired.checkoutID, "main");
        EXPECT_EQ(retired.previousAuthorityID, "A");
        EXPECT_EQ(retired.activeAuthorityID, "A");
        EXPECT_EQ(retired.activationEpoch, 1);
        EXPECT_EQ(retired.resourceKind, kind);
        EXPECT_EQ(retired.resourceID, "r1");
        EXPECT_EQ(retired.revision, bound.revision + 1);
        // The retire digest: "retire:" + the record's digest + ":" + the ID.
        const TrustedRegistryResource record{kind, "r1", "A", 1};
        EXPECT_EQ(f.root.stored().digests.at("retire-" + name),
                  TrustedActivationCanonical::digest("retire:" + record.digest() + ":retire-" + name));
        EXPECT_TRUE(f.root.stored().resources.empty());
        expectActivationError([&] { f.validate(f.a1, kind, "r1"); }, registryError(Case::resourceScopeMismatch));
    }
    EXPECT_NO_THROW(f.root.open());
}

// A held fence must not be dropped, nor one planted, outside the fence
// operations; malformed requests go no further than their arguments.
TEST(TrustedRootMultiAuthorityRegistryBindings, ReleaseFencesAndMalformedRequestsAreRefusedBeforeTheStateIsRead) {
    BindingFixture f;
    f.root.rewrite([](TrustedAuthorityRegistryState& state) {
        bindRegistryResource(state, Kind::releaseFence, "fence-1", "A", 1);
    });
    const auto seen = std::make_shared<std::vector<std::string>>();
    auto registry = openObservedRegistry(f.root, seen);
    const std::string bytes = f.root.storedBytes();

    Handle notUtf8 = f.a1;
    notUtf8.authorityID = "A\xff";
    const std::string tooLong(257, 'x');
    const std::string withNul("m\0" "1", 3);
    struct Row {
        const char* name;
        std::function<void(TrustedRootMultiAuthorityRegistry&)> call;
        TrustedUnifiedActivationError expected;
    };
    const Handle a1 = f.a1;
    const std::vector<Row> rows{
        {"retire of the held fence",
         [&](auto& r) { r.retireResource(a1, Kind::releaseFence, "fence-1", "retire-fence"); },
         invalidRequest("resource kind")},
        {"bind of a new fence", [&](auto& r) { r.bindResource(a1, Kind::releaseFence, "fence-2", "bind-fence"); },
         invalidRequest("resource kind")},
        {"bind of the held fence again",
         [&](auto& r) { r.bindResource(a1, Kind::releaseFence, "fence-1", "bind-fence"); },
         invalidRequest("resource kind")},
        {"a fence with a malformed ID", [&](auto& r) { r.retireResource(a1, Kind::releaseFence, "", ""); },
         invalidRequest("resource kind")},
        {"bind: empty resource ID", [&](auto& r) { r.bindResource(a1, Kind::mount, "", "b"); },
         invalidRequest("resourceID")},
        {"bind: 257 characters", [&](auto& r) { r.bindResource(a1, Kind::mount, tooLong, "b"); },
         invalidRequest("resourceID")},
        {"bind: slash", [&](auto& r) { r.bindResource(a1, Kind::lease, "m/1", "b"); }, invalidRequest("resourceID")},
        {"retire: backslash", [&](auto& r) { r.retireResource(a1, Kind::mount, "m\\1", "r"); },
         invalidRequest("resourceID")},
        {"retire: NUL", [&](auto& r) { r.retireResource(a1, Kind::replay, withNul, "r"); },
         invalidRequest("resourceID")},
        {"bind: empty operation ID", [&](auto& r) { r.bindResource(a1, Kind::mount, "m1", ""); },
         invalidRequest("operationID")},
        {"retire: 257-character operation ID", [&](auto& r) { r.retireResource(a1, Kind::mount, "m1", tooLong); },
         invalidRequest("operationID")},
        {"bind: a handle that is not UTF-8", [&](auto& r) { r.bindResource(notUtf8, Kind::mount, "m1", "b"); },
         registryError(Case::staleActivation)},
        {"retire: a handle that is not UTF-8", [&](auto& r) { r.retireResource(notUtf8, Kind::mount, "m1", "r"); },
         registryError(Case::staleActivation)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        seen->clear();
        expectActivationError([&] { row.call(*registry); }, row.expected);
        EXPECT_TRUE(seen->empty()) << seen->front();
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }

    // The fence is still bound as it was, and still pins the activation.
    EXPECT_NO_THROW(registry->validateResource(a1, Kind::releaseFence, "fence-1"));
    expectActivationError(
        [&] { registry->stageAuthoritySwitch("acct", "main", "A", "B", registryPreflight("B"), "stage-B"); },
        registryError(Case::conflict));
    // The probe sees what a request that reaches the state reads.
    seen->clear();
    registry->bindResource(a1, Kind::mount, "m1", "bind-m1");
    EXPECT_FALSE(seen->empty());
}

TEST(TrustedRootMultiAuthorityRegistryBindings, ARepeatedBindAnswersItsFirstReceiptAlsoOnceTheHandleIsStale) {
    BindingFixture f;
    const auto first = f.bind(f.a1, Kind::mount, "m1", "bind-m1");
    EXPECT_EQ(f.bind(f.a1, Kind::mount, "m1", "bind-m1"), first);
    EXPECT_EQ(f.root.stored().revision, first.revision);

    activateAuthority(*f.registry, registryDescriptor("B"), "A", "to-B", {"mount:m1"});
    const std::string bytes = f.root.storedBytes();
    expectActivationError([&] { f.bind(f.a1, Kind::mount, "m1", "bind-m1-again"); },
                          registryError(Case::staleActivation));
    EXPECT_EQ(f.bind(f.a1, Kind::mount, "m1", "bind-m1"), first);
    EXPECT_EQ(f.root.storedBytes(), bytes);

    // The same ID for any other request is a conflict, whatever the state.
    const Handle b2 = f.current();
    const std::vector<std::pair<const char*, std::function<void()>>> conflicts{
        {"another resource ID", [&] { f.bind(f.a1, Kind::mount, "m2", "bind-m1"); }},
        {"another kind", [&] { f.bind(f.a1, Kind::lease, "m1", "bind-m1"); }},
        {"another handle", [&] { f.bind(b2, Kind::mount, "m1", "bind-m1"); }},
        {"a registration", [&] { registerUnsigned(*f.registry, registryDescriptor("C"), "bind-m1"); }},
    };
    for (const auto& [name, call] : conflicts) {
        SCOPED_TRACE(name);
        expectActivationError(call, registryError(Case::replayConflict));
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }
}

TEST(TrustedRootMultiAuthorityRegistryBindings, RebindingWithANewOperationIDRecordsAnotherReceiptAndKeepsTheResource) {
    BindingFixture f;
    const auto first = f.bind(f.a1, Kind::lease, "l1", "bind-1");
    const auto resources = f.root.stored().resources;
    const auto second = f.bind(f.a1, Kind::lease, "l1", "bind-2");
    const auto state = f.root.stored();
    EXPECT_EQ(state.resources, resources);
    EXPECT_EQ(second.action, RegistryAction::resourceBound);
    EXPECT_EQ(second.revision, first.revision + 1);
    EXPECT_NE(second.authorityReceiptHash, first.authorityReceiptHash);
    EXPECT_EQ(state.headHash, second.authorityReceiptHash);
    EXPECT_EQ(state.operations.at("bind-1"), first);
    EXPECT_EQ(state.operations.at("bind-2"), second);
    EXPECT_EQ(state.digests.at("bind-1"), state.digests.at("bind-2"));
    // One retire ends both bindings.
    f.retire(f.a1, Kind::lease, "l1", "retire-1");
    EXPECT_TRUE(f.root.stored().resources.empty());
}

TEST(TrustedRootMultiAuthorityRegistryBindings, TheOperationIDOfABindIsAConflictForTheRetireOfTheSameResource) {
    BindingFixture f;
    f.bind(f.a1, Kind::replay, "p1", "op-1");
    const std::string bytes = f.root.storedBytes();
    expectActivationError([&] { f.retire(f.a1, Kind::replay, "p1", "op-1"); }, registryError(Case::replayConflict));
    EXPECT_EQ(f.root.storedBytes(), bytes);
    EXPECT_NO_THROW(f.validate(f.a1, Kind::replay, "p1"));
    // And the other way round.
    f.retire(f.a1, Kind::replay, "p1", "op-2");
    expectActivationError([&] { f.bind(f.a1, Kind::replay, "p1", "op-2"); }, registryError(Case::replayConflict));
    EXPECT_TRUE(f.root.stored().resources.empty());
}

TEST(TrustedRootMultiAuthorityRegistryBindings, AfterACommitTheOldHandleValidatesAndRetiresWhatItBoundButBindsNothing) {
    BindingFixture f;
    f.bind(f.a1, Kind::mount, "m1", "bind-m1");
    f.bind(f.a1, Kind::lease, "l1", "bind-l1");
    activateAuthority(*f.registry, registryDescriptor("B"), "A", "to-B", {"lease:l1", "mount:m1"});
    const Handle b2 = f.current();
    ASSERT_EQ(b2.activationEpoch, 2);

    expectActivationError([&] { f.bind(f.a1, Kind::mount, "m2", "bind-m2"); }, registryError(Case::staleActivation));
    // Committing left both in place, bound to A at epoch 1.
    EXPECT_NO_THROW(f.validate(f.a1, Kind::mount, "m1"));
    expectActivationError([&] { f.validate(b2, Kind::mount, "m1"); }, registryError(Case::resourceScopeMismatch));

    const auto retired = f.retire(f.a1, Kind::mount, "m1", "retire-m1");
    EXPECT_EQ(retired.action, RegistryAction::resourceRetired);
    EXPECT_EQ(retired.previousAuthorityID, "A");
    EXPECT_EQ(retired.activeAuthorityID, "B");
    EXPECT_EQ(retired.activationEpoch, 2);
    EXPECT_EQ(retired.resourceKind, Kind::mount);
    EXPECT_EQ(retired.resourceID, "m1");
    EXPECT_EQ(f.root.stored().resources.count("mount:m1"), 0u);

    // Repeated, the retire answers its receipt; a new retire finds nothing.
    EXPECT_EQ(f.retire(f.a1, Kind::mount, "m1", "retire-m1"), retired);
    expectActivationError([&] { f.retire(f.a1, Kind::mount, "m1", "retire-m1-again"); },
                          registryError(Case::resourceScopeMismatch));
    // The new handle binds under its own epoch, also a key A once held.
    EXPECT_EQ(f.bind(b2, Kind::mount, "m1", "bind-m1-b").activationEpoch, 2);
}

TEST(TrustedRootMultiAuthorityRegistryBindings, AResourceAnswersOnlyToTheAuthorityAndEpochThatBoundIt) {
    SwitchedFixture f;
    ASSERT_EQ(f.a3.activationEpoch, 3);
    // Both old handles still show what they bound; B is no longer active.
    EXPECT_NO_THROW(f.validate(f.a1, Kind::mount, "a1"));
    EXPECT_NO_THROW(f.validate(f.b2, Kind::mount, "b2"));

    Handle otherRoot = f.a1;
    otherRoot.rootComponent = "elsewhere";
    Handle otherAdapter = f.a1;
    otherAdapter.enrollmentAdapterCodeIdentity = "com.vorne.orvel.other";
    Handle unregistered = f.a3;
    unregistered.authorityID = "Z";
    Handle nextEpoch = f.a3;
    nextEpoch.activationEpoch = 4;

    const std::string bytes = f.root.storedBytes();
    const auto mismatch = registryError(Case::resourceScopeMismatch);
    const auto stale = registryError(Case::staleActivation);
    struct Row {
        const char* name;
        std::function<void()> call;
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Row> rows{
        {"bind: the same authority bound it at an earlier epoch", [&] { f.bind(f.a3, Kind::mount, "a1", "x"); },
         mismatch},
        {"bind: another authority bound it", [&] { f.bind(f.a3, Kind::mount, "b2", "x"); }, mismatch},
        {"validate: the current handle, bound at an earlier epoch", [&] { f.validate(f.a3, Kind::mount, "a1"); },
         mismatch},
        {"validate: another authority's resource", [&] { f.validate(f.a1, Kind::mount, "b2"); }, mismatch},
        {"validate: the same ID of another kind", [&] { f.validate(f.a1, Kind::lease, "a1"); }, mismatch},
        {"validate: never bound", [&] { f.validate(f.a3, Kind::mount, "never"); }, mismatch},
        {"retire: the current handle, bound at an earlier epoch", [&] { f.retire(f.a3, Kind::mount, "a1", "x"); },
         mismatch},
        {"retire: another authority's resource", [&] { f.retire(f.b2, Kind::mount, "a1", "x"); }, mismatch},
        {"retire: never bound", [&] { f.retire(f.a3, Kind::openPin, "never", "x"); }, mismatch},
        {"validate: a root component that is not the descriptor's", [&] { f.validate(otherRoot, Kind::mount, "a1"); },
         stale},
        {"retire: an adapter identity that is not the descriptor's",
         [&] { f.retire(otherAdapter, Kind::mount, "a1", "x"); }, stale},
        {"validate: an unregistered authority", [&] { f.validate(unregistered, Kind::mount, "a1"); }, stale},
        {"bind: an epoch the coordinate does not have", [&] { f.bind(nextEpoch, Kind::mount, "new", "x"); }, stale},
        {"bind: an unregistered authority", [&] { f.bind(unregistered, Kind::mount, "new", "x"); }, stale},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expectActivationError(row.call, row.expected);
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }

    // Each old handle retires its own; the receipts name A at epoch 3 active.
    for (const auto& [handle, id] : {std::pair{f.a1, "a1"}, std::pair{f.b2, "b2"}}) {
        SCOPED_TRACE(id);
        const auto retired = f.retire(handle, Kind::mount, id, std::string("retire-") + id);
        EXPECT_EQ(retired.previousAuthorityID, handle.authorityID);
        EXPECT_EQ(retired.activeAuthorityID, "A");
        EXPECT_EQ(retired.activationEpoch, 3);
    }
    EXPECT_TRUE(f.root.stored().resources.empty());
}

TEST(TrustedRootMultiAuthorityRegistryBindings, ARetireOnACoordinateWithoutActivationNamesNoActiveAuthority) {
    BindingFixture f;
    registerUnsigned(*f.registry, registryDescriptor("C", "acct", "other"), "reg-C");
    // Bound to C at epoch 1 before its coordinate lost every activation:
    // no operation leads there, so the state is written directly.
    f.root.rewrite([](TrustedAuthorityRegistryState& state) {
        bindRegistryResource(state, Kind::lease, "c1", "C", 1);
    });
    const Handle c1{"C", "acct", "other", 1, "C-root", "com.vorne.orvel.adapter"};
    EXPECT_NO_THROW(f.validate(c1, Kind::lease, "c1"));
    expectActivationError([&] { f.bind(c1, Kind::lease, "c2", "bind-c2"); }, registryError(Case::staleActivation));

    const auto retired = f.retire(c1, Kind::lease, "c1", "retire-c1");
    EXPECT_EQ(retired.accountID, "acct");
    EXPECT_EQ(retired.checkoutID, "other");
    EXPECT_EQ(retired.previousAuthorityID, "C");
    EXPECT_FALSE(retired.activeAuthorityID);
    EXPECT_FALSE(retired.activationEpoch);
    EXPECT_EQ(retired.resourceKind, Kind::lease);
    const std::string json = TrustedActivationCanonical::data(retired);
    EXPECT_EQ(json.find("activeAuthorityID"), std::string::npos);
    EXPECT_EQ(json.find("activationEpoch"), std::string::npos);
}

// 16384 resources, seeded through the store's bootstrap: the operation log
// could never record that many binds one by one.
TEST(TrustedRootMultiAuthorityRegistryBindings, AFullResourceTableRefusesANewKeyButRebindsAnExistingOne) {
    auto state = recordedRegistryState([](TrustedRootMultiAuthorityRegistry& registry) {
        registerUnsigned(registry, registryDescriptor("A"), "reg-A");
        activateAuthority(registry, registryDescriptor("A"), std::nullopt, "to-A");
    });
    bindRegistryResources(state, Kind::mount, "r", TrustedRootMultiAuthorityRegistry::resourceCapacity, "A", 1);
    RegistryRootFixture fixture;
    fixture.seed(state);
    auto registry = fixture.open();
    const Handle a1 = registry->activeAuthority("acct", "main");
    const std::string bytes = fixture.storedBytes();

    // Each store operation on a table this size is slow in the sanitizer
    // build: the test makes only the ones it needs.
    for (const auto& [kind, id] : {std::pair{Kind::mount, "r16384"}, std::pair{Kind::lease, "r0"}}) {
        SCOPED_TRACE(id);
        expectActivationError([&] { registry->bindResource(a1, kind, id, "bind-new"); },
                              corruptState("resource capacity"));
    }
    EXPECT_EQ(fixture.storedBytes(), bytes);
    // A key already bound with identical values takes no new place.
    const auto rebound = registry->bindResource(a1, Kind::mount, "r16383", "rebind-r16383");
    EXPECT_EQ(rebound.action, RegistryAction::resourceBound);
    EXPECT_EQ(rebound.revision, state.revision + 1);
}

TEST(TrustedRootMultiAuthorityRegistryBindings, AFullLogRefusesBindAndRetireWithoutChangingTheResourcesAndStillReplays) {
    std::optional<Receipt> recorded;
    auto state = recordedRegistryState([&](TrustedRootMultiAuthorityRegistry& registry) {
        registerUnsigned(registry, registryDescriptor("A"), "reg-A");
        activateAuthority(registry, registryDescriptor("A"), std::nullopt, "to-A");
        recorded = registry.bindResource(registry.activeAuthority("acct", "main"), Kind::mount, "m1", "bind-m1");
    });
    fillRegistryLog(state);
    RegistryRootFixture fixture;
    fixture.seed(state);
    auto registry = fixture.open();
    const Handle a1 = registry->activeAuthority("acct", "main");
    const std::string bytes = fixture.storedBytes();

    const auto full = corruptState("operation capacity");
    expectActivationError([&] { registry->bindResource(a1, Kind::mount, "m2", "bind-m2"); }, full);
    expectActivationError([&] { registry->bindResource(a1, Kind::mount, "m1", "rebind-m1"); }, full);
    expectActivationError([&] { registry->retireResource(a1, Kind::mount, "m1", "retire-m1"); }, full);
    EXPECT_EQ(fixture.storedBytes(), bytes);
    EXPECT_EQ(registry->bindResource(a1, Kind::mount, "m1", "bind-m1"), *recorded);
    EXPECT_NO_THROW(registry->validateResource(a1, Kind::mount, "m1"));
}

// The injector throws at one store failpoint; whether or not the new state
// was published there, the reopened root holds a valid state in which the
// same request either replays or performs, exactly once.
TEST(TrustedRootMultiAuthorityRegistryBindings, AFailureAtAnyStoreFailpointLeavesARequestThatReplaysOrPerforms) {
    for (const auto failpoint : trusted_core_service::allTrustedUnifiedActivationFailpoints) {
        SCOPED_TRACE(std::string(trusted_core_service::text(failpoint)));
        auto failAt = std::make_shared<std::optional<TrustedUnifiedActivationFailpoint>>();
        RegistryTestCollaborators with;
        with.faultInjector = [failAt](TrustedUnifiedActivationFailpoint reached) {
            if (*failAt == reached) throw TrustedUnifiedActivationError::injectedFailure(reached);
        };
        BindingFixture f(with);
        const struct {
            const char* operationID;
            std::function<Receipt(TrustedRootMultiAuthorityRegistry&)> call;
            bool boundAfter;
        } steps[] = {
            {"bind-m1", [&](auto& r) { return r.bindResource(f.a1, Kind::mount, "m1", "bind-m1"); }, true},
            {"retire-m1", [&](auto& r) { return r.retireResource(f.a1, Kind::mount, "m1", "retire-m1"); }, false},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.operationID);
            *failAt = failpoint;
            try {
                step.call(*f.registry);
            } catch (const TrustedUnifiedActivationError& error) {
                EXPECT_EQ(error, TrustedUnifiedActivationError::injectedFailure(failpoint));
            }
            *failAt = std::nullopt;
            auto reopened = f.root.open();
            const auto before = f.root.stored();
            const auto receipt = step.call(*reopened);
            const auto after = f.root.stored();
            EXPECT_EQ(after.operations.at(step.operationID), receipt);
            // Performed now, or already stored before and answered unchanged.
            EXPECT_EQ(after.revision, before.operations.contains(step.operationID) ? before.revision
                                                                                    : before.revision + 1);
            EXPECT_EQ(after.resources.contains("mount:m1"), step.boundAfter);
        }
    }
}

}  // namespace registry_binding_tests
}  // namespace orvel::authority_registry_test
