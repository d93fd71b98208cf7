// The registry core: construction and bootstrap, the production root,
// coordinate keys, state validation, replay, the operation capacity, the
// read queries and the check of every changed state.

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "AuthorityRegistryTestSupport.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::authority_registry_test {
namespace registry_core_tests {

// The state of a registry with authorities A and B of (acct, main), A
// active at epoch 1 and a switch to B staged: every map but `resources`
// holds an entry.
TrustedAuthorityRegistryState stagedState(RegistryRootFixture& fixture) {
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    registerUnsigned(*registry, registryDescriptor("B"), "reg-B");
    activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");
    registry->stageAuthoritySwitch("acct", "main", "A", "B", registryPreflight("B"), "stage-B");
    return fixture.stored();
}

TEST(TrustedRootMultiAuthorityRegistryCore, AFreshRootHoldsTheGenesisStateAndReopensToIt) {
    RegistryRootFixture fixture;
    const std::string genesis = trusted_core_service::TrustedActivationCanonical::digest("authority-registry-genesis");
    {
        auto registry = fixture.open();
        const auto state = registry->readValidatedState();
        EXPECT_EQ(state.revision, 0);
        EXPECT_EQ(state.headHash, genesis);
        EXPECT_EQ(trusted_core_service::TrustedActivationCanonical::data(state),
                  R"({"active":{},"authorities":{},"digests":{},"headHash":")" + genesis +
                      R"(","lastEpoch":{},"operations":{},"pendingSwitches":{},"resources":{},"revision":0})");
    }
    const std::string first = fixture.storedBytes();
    auto reopened = fixture.open();
    EXPECT_EQ(fixture.storedBytes(), first);

    const auto receipt = reopened->recoveryReceipt("acct", "main");
    EXPECT_EQ(trusted_core_service::TrustedActivationCanonical::data(receipt),
              R"({"accountID":"acct","action":"recovered","authorityReceiptHash":")" + genesis +
                  R"(","checkoutID":"main","operationID":"recovery-0","revision":0})");
    expectActivationError([&] { reopened->activeAuthority("acct", "main"); },
                          registryError(TrustedUnifiedActivationError::Case::inactiveAuthority));
}

TEST(TrustedRootMultiAuthorityRegistryCore, ARequiredProductionRootIsRefusedBeforeTheStoreOpens) {
    RegistryRootFixture fixture;
    const std::vector<fs::path> refused{
        fixture.root(),
        "/Library/Application Support/Quillbank/Trusted/v2-activation/adapter-build",
        "/Library/Application Support/Quillbank/Trusted/v2-activation/authority-registry/core",
        "Library/Application Support/Quillbank/Trusted/v2-activation/authority-registry",
    };
    for (const auto& root : refused) {
        TrustedUnifiedActivationStoreConfiguration configuration(root, 0, true, true);
        configuration.systemRoot = fixture.tree() / "system";
        expectActivationError([&] { TrustedRootMultiAuthorityRegistry registry(configuration); },
                              insecureLayout("registry production root"));
    }
    EXPECT_FALSE(fs::exists(fixture.root()));
    EXPECT_FALSE(fs::exists(fixture.tree() / "system"));
}

TEST(TrustedRootMultiAuthorityRegistryCore, TheProductionRootIsAcceptedWithDotSegmentsAndOpensOnlyWhatExists) {
    if (!test_support::runningAsRoot()) GTEST_SKIP() << "a production registry opens only for effective user 0";
    RegistryProductionRoot production;
    const std::string logical = TrustedRootMultiAuthorityRegistry::productionRoot().string();
    const auto verifier = RegistryTestSigner().verifier();
    const auto accept = [](const TrustedUnifiedAuthorityTargetPreflight&) {};
    // The factory bootstraps nothing: an installer provisions the root.
    expectActivationError(
        [&] { TrustedRootMultiAuthorityRegistry::production(verifier, accept, production.systemRoot()); },
        registryError(TrustedUnifiedActivationError::Case::unprovisioned));
    EXPECT_NO_THROW(TrustedRootMultiAuthorityRegistry provisioning(production.configuration(logical, true)));
    for (const std::string& root : {logical, logical + "/.", logical + "/", logical + "/../authority-registry",
                                    std::string("/Library/./Application Support/Quillbank/Trusted/v2-activation/"
                                                "authority-registry")}) {
        EXPECT_NO_THROW(TrustedRootMultiAuthorityRegistry registry(production.configuration(root))) << root;
    }

    auto registry = TrustedRootMultiAuthorityRegistry::production(verifier, accept, production.systemRoot());
    EXPECT_EQ(registry->readValidatedState().revision, 0);
    EXPECT_TRUE(fs::exists(production.physicalRoot() / "LOCK"));
    // Unsigned registration is never accepted on a production root.
    expectActivationError([&] { registerUnsigned(*registry, registryDescriptor("A"), "reg-A"); },
                          registryError(TrustedUnifiedActivationError::Case::signatureRejected));
    EXPECT_FALSE(fs::exists(production.physicalRoot() / "authorities"));

    // The production factory never creates its root.
    fs::remove_all(production.physicalRoot());
    EXPECT_ANY_THROW(TrustedRootMultiAuthorityRegistry::production(verifier, accept, production.systemRoot()));
    EXPECT_FALSE(fs::exists(production.physicalRoot()));
}

TEST(TrustedRootMultiAuthorityRegistryCore, CoordinateKeysCountCharactersAndNeverCollide) {
    struct Case {
        std::string accountID;
        std::string checkoutID;
        std::string key;
    };
    const std::vector<Case> cases{
        {"acct", "co1", "4:acct3:co1"},
        {"acct", "main", "4:acct4:main"},
        {"a:b", "c", "3:a:b1:c"},
        {"a", "b1:c", "1:a4:b1:c"},
        {"a", "b:c", "1:a3:b:c"},
        {"\xC3\xA9", "x", "1:\xC3\xA9" "1:x"},    // é precomposed, two bytes
        {"e\xCC\x81", "x", "1:e\xCC\x81" "1:x"},  // e and a combining acute
    };
    std::set<std::string> keys;
    for (const auto& c : cases) {
        EXPECT_EQ(TrustedRootMultiAuthorityRegistry::coordinate(c.accountID, c.checkoutID), c.key);
        keys.insert(c.key);
    }
    EXPECT_EQ(keys.size(), cases.size());
}

TEST(TrustedRootMultiAuthorityRegistryCore, AnInvalidStoredStateFailsOpeningWithItsFirstViolation) {
    using S = TrustedAuthorityRegistryState;
    struct Case {
        const char* name;
        std::function<void(S&)> change;
        std::optional<TrustedUnifiedActivationError> expected;  // absent: the state is valid
    };
    const std::string coordinate = "4:acct4:main";
    const std::vector<Case> cases{
        {"a digest without its operation", [](S& s) { s.digests["extra"] = registryHash(); }, corruptState("registry")},
        {"a 63-character head", [](S& s) { s.headHash.pop_back(); }, corruptState("registry")},
        {"a negative revision", [](S& s) { s.revision = -1; }, corruptState("registry")},
        {"an authority under another key",
         [](S& s) {
             s.authorities["Z"] = s.authorities.at("B");
             s.authorities.erase("B");
         },
         corruptState("authority key")},
        {"two authorities sharing a component",
         [](S& s) { s.authorities["B"].rootComponent = s.authorities["A"].rootComponent; },
         corruptState("authority key")},
        {"a component \"..\"", [](S& s) { s.authorities["B"].rootComponent = ".."; }, invalidRequest("path component")},
        {"a component \".\"", [](S& s) { s.authorities["A"].rootComponent = "."; }, invalidRequest("path component")},
        {"an empty account", [](S& s) { s.authorities["A"].accountID = ""; }, invalidRequest("accountID")},
        {"an active epoch unlike the last epoch", [=](S& s) { s.active[coordinate].epoch = 2; },
         corruptState("active")},
        {"an active authority under another coordinate",
         [=](S& s) {
             s.active["4:acct5:other"] = s.active.at(coordinate);
             s.lastEpoch["4:acct5:other"] = 1;
         },
         corruptState("active")},
        {"a last epoch without an active entry", [](S& s) { s.lastEpoch["4:acct5:other"] = 3; }, std::nullopt},
        {"a last epoch of 0", [](S& s) { s.lastEpoch["4:acct5:other"] = 0; }, corruptState("epoch")},
        {"a pending switch two epochs ahead", [=](S& s) { s.pendingSwitches[coordinate].targetEpoch = 3; },
         corruptState("pending switch")},
        {"a pending switch without its previous authority",
         [=](S& s) { s.pendingSwitches[coordinate].previousAuthorityID.reset(); }, corruptState("pending switch")},
        {"a pending switch with a short digest", [=](S& s) { s.pendingSwitches[coordinate].digest = "abc"; },
         corruptState("pending switch")},
        {"a pending preflight of fullwidth digits",
         [=](S& s) {
             std::string fullwidth;
             for (int i = 0; i < 64; ++i) fullwidth += "\xEF\xBC\x90";  // U+FF10
             s.pendingSwitches[coordinate].targetPreflight.journalHeadHash = fullwidth;
         },
         invalidRequest("preflight hash")},
        {"a pending preflight at sequence 0",
         [=](S& s) { s.pendingSwitches[coordinate].targetPreflight.journalSequence = 0; },
         invalidRequest("preflight sequence")},
        {"a resource under another key",
         [](S& s) {
             s.resources["mount:m2"] = TrustedRegistryResource{TrustedUnifiedScopedResourceKind::mount, "m1", "A", 1};
         },
         corruptState("resource")},
        {"a resource of an unregistered authority",
         [](S& s) { bindRegistryResource(s, TrustedUnifiedScopedResourceKind::lease, "l1", "Z", 1); },
         corruptState("resource")},
        {"a receipt beyond the revision", [](S& s) { s.operations["reg-A"].revision = s.revision + 1; },
         corruptState("registry operation")},
        {"a receipt under another key",
         [](S& s) {
             s.operations["moved"] = s.operations.at("reg-A");
             s.digests["moved"] = s.digests.at("reg-A");
             s.operations.erase("reg-A");
             s.digests.erase("reg-A");
         },
         corruptState("registry operation")},
        {"more pending switches than authorities", [](S& s) { s.authorities.clear(); }, corruptState("registry")},
        {"an active authority not registered", [=](S& s) { s.active[coordinate].authorityID = "Z"; },
         corruptState("active")},
        {"an empty last epoch key", [](S& s) { s.lastEpoch[""] = 1; }, corruptState("epoch")},
        {"a pending switch naming another coordinate",
         [=](S& s) { s.pendingSwitches[coordinate].coordinate = "4:acct5:other"; }, corruptState("pending switch")},
        {"a pending previous authority while nothing is active", [=](S& s) { s.active.erase(coordinate); },
         corruptState("pending switch")},
        {"a pending target of another checkout", [](S& s) { s.authorities["B"].checkoutID = "other"; },
         corruptState("pending switch")},
        {"a pending preflight of another authority",
         [=](S& s) { s.pendingSwitches[coordinate].targetPreflight.authorityID = "A"; },
         corruptState("pending switch")},
        {"a resource at epoch 0",
         [](S& s) { bindRegistryResource(s, TrustedUnifiedScopedResourceKind::mount, "m1", "A", 0); },
         corruptState("resource")},
        {"a receipt at revision 0", [](S& s) { s.operations["reg-A"].revision = 0; },
         corruptState("registry operation")},
        {"a receipt at activation epoch 0", [](S& s) { s.operations["to-A-commit"].activationEpoch = 0; },
         corruptState("registry operation")},
        {"a digest under another operation ID",
         [](S& s) {
             s.digests["other"] = s.digests.at("reg-A");
             s.digests.erase("reg-A");
         },
         corruptState("registry operation")},
        // Two violations: the earlier group's, or within a group the
        // earlier check's, is the one reported.
        {"a short head and an empty account",
         [](S& s) {
             s.headHash.pop_back();
             s.authorities["A"].accountID = "";
         },
         corruptState("registry")},
        {"an empty account under another key",
         [](S& s) {
             s.authorities["Z"] = s.authorities.at("B");
             s.authorities["Z"].accountID = "";
             s.authorities.erase("B");
         },
         invalidRequest("accountID")},
        {"a shared component and an unregistered active authority",
         [=](S& s) {
             s.authorities["B"].rootComponent = s.authorities["A"].rootComponent;
             s.active[coordinate].authorityID = "Z";
         },
         corruptState("authority key")},
        {"an active epoch of 0 and a last epoch of 0",
         [=](S& s) {
             s.active[coordinate].epoch = 0;
             s.lastEpoch[coordinate] = 0;
         },
         corruptState("active")},
        {"a last epoch of 0 and a pending switch two epochs ahead",
         [=](S& s) {
             s.lastEpoch["4:acct5:other"] = 0;
             s.pendingSwitches[coordinate].targetEpoch = 3;
         },
         corruptState("epoch")},
        {"a pending preflight at sequence 0 with a short digest",
         [=](S& s) {
             s.pendingSwitches[coordinate].targetPreflight.journalSequence = 0;
             s.pendingSwitches[coordinate].digest = "abc";
         },
         corruptState("pending switch")},
        {"a pending switch two epochs ahead and a resource of an unregistered authority",
         [=](S& s) {
             s.pendingSwitches[coordinate].targetEpoch = 3;
             bindRegistryResource(s, TrustedUnifiedScopedResourceKind::lease, "l1", "Z", 1);
         },
         corruptState("pending switch")},
        {"a resource of an unregistered authority and a receipt beyond the revision",
         [](S& s) {
             bindRegistryResource(s, TrustedUnifiedScopedResourceKind::lease, "l1", "Z", 1);
             s.operations["reg-A"].revision = s.revision + 1;
         },
         corruptState("resource")},
    };
    RegistryRootFixture source;
    const TrustedAuthorityRegistryState valid = stagedState(source);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryRootFixture fixture;
        TrustedAuthorityRegistryState state = valid;
        c.change(state);
        fixture.seed(state);
        if (c.expected) {
            expectActivationError([&] { fixture.open(); }, *c.expected);
        } else {
            EXPECT_NO_THROW(fixture.open());
        }
    }

    // The resource capacity, on both sides, checked on the value itself.
    TrustedAuthorityRegistryState bound = valid;
    for (int i = 0; i < 16384; ++i) {
        bindRegistryResource(bound, TrustedUnifiedScopedResourceKind::mount, "m" + std::to_string(i), "A", 1);
    }
    EXPECT_NO_THROW(TrustedRootMultiAuthorityRegistry::validate(bound));
    bindRegistryResource(bound, TrustedUnifiedScopedResourceKind::mount, "one-more", "A", 1);
    expectActivationError([&] { TrustedRootMultiAuthorityRegistry::validate(bound); }, corruptState("registry"));
}

TEST(TrustedRootMultiAuthorityRegistryCore, AStateThatTurnsInvalidFailsEveryOperationAndChangesNothing) {
    RegistryRootFixture fixture;
    stagedState(fixture);
    auto registry = fixture.open();
    const auto handle = registry->activeAuthority("acct", "main");
    fixture.rewrite([](TrustedAuthorityRegistryState& state) { state.headHash.pop_back(); });
    const std::string bytes = fixture.storedBytes();

    const auto refused = corruptState("registry");
    const auto preflight = registryPreflight("B");
    const std::vector<std::function<void()>> operations{
        [&] { registry->activeAuthority("acct", "main"); },
        [&] { registry->validate(handle); },
        [&] { registry->recoveryReceipt("acct", "main"); },
        [&] { registry->authorityConfiguration(handle, {15, 4, 0}); },
        [&] { registerUnsigned(*registry, registryDescriptor("C"), "reg-C"); },
        // A replay is refused too: the state is checked before the log is read.
        [&] { registerUnsigned(*registry, registryDescriptor("A"), "reg-A"); },
        [&] { registry->commitAuthoritySwitch("acct", "main", registryEvidence("stage-B", preflight), "commit-B"); },
        [&] { registry->abortAuthoritySwitch("acct", "main", "stage-B", "abort-B"); },
    };
    for (const auto& operation : operations) expectActivationError(operation, refused);
    expectActivationError([&] { fixture.open(); }, refused);
    EXPECT_EQ(fixture.storedBytes(), bytes);
}

TEST(TrustedRootMultiAuthorityRegistryCore, AReplayAnswersTheStoredReceiptAndAnotherDigestConflicts) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    const auto first = registerUnsigned(*registry, registryDescriptor("A"), "op-1");
    const std::string bytes = fixture.storedBytes();

    EXPECT_EQ(registerUnsigned(*registry, registryDescriptor("A"), "op-1"), first);
    EXPECT_EQ(fixture.storedBytes(), bytes);

    const auto conflict = registryError(TrustedUnifiedActivationError::Case::replayConflict);
    expectActivationError([&] { registerUnsigned(*registry, registryDescriptor("B"), "op-1"); }, conflict);
    // The log is one namespace over every kind of operation.
    expectActivationError(
        [&] { registry->stageAuthoritySwitch("acct", "main", std::nullopt, "A", registryPreflight("A"), "op-1"); },
        conflict);
    expectActivationError([&] { registry->abortAuthoritySwitch("acct", "main", "x", "op-1"); }, conflict);
    EXPECT_EQ(fixture.storedBytes(), bytes);
}

TEST(TrustedRootMultiAuthorityRegistryCore, ReceiptsChainFromTheGenesisHead) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    const auto descriptor = registryDescriptor("A");
    const auto receipt = registerUnsigned(*registry, descriptor, "op-1");
    const std::string genesis = trusted_core_service::TrustedActivationCanonical::digest("authority-registry-genesis");
    // The chain material written out by hand: sorted keys, no absent optional.
    const std::string material =
        R"({"domain":"quillbank-trusted-activation-v1","previous":")" + genesis +
        R"(","revision":1,"transition":{"accountID":"acct","action":"registered","checkoutID":"main","digest":")" +
        descriptor.digest() + R"(","operationID":"op-1"}})";
    EXPECT_EQ(receipt.authorityReceiptHash, trusted_core_service::TrustedActivationCanonical::digest(material));
    EXPECT_EQ(receipt.revision, 1);
    const auto state = fixture.stored();
    EXPECT_EQ(state.headHash, receipt.authorityReceiptHash);
    EXPECT_EQ(state.digests.at("op-1"), descriptor.digest());

    const auto second = registerUnsigned(*registry, registryDescriptor("B"), "op-2");
    EXPECT_EQ(second.revision, 2);
    EXPECT_NE(second.authorityReceiptHash, receipt.authorityReceiptHash);
    EXPECT_EQ(fixture.stored().headHash, second.authorityReceiptHash);
}

TEST(TrustedRootMultiAuthorityRegistryCore, AFullLogRefusesNewOperationsWhileReplaysAndReadsAnswer) {
    // Seeded through the store: A registered and active, B registered, and
    // filler receipts up to 2048 operations.
    RegistryRootFixture source;
    TrustedAuthorityRegistryState state;
    std::optional<TrustedUnifiedAuthorityRegistryReceipt> registeredA;
    {
        auto registry = source.open();
        registeredA = registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
        registerUnsigned(*registry, registryDescriptor("B"), "reg-B");
        activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");
        state = source.stored();
    }
    while (state.operations.size() < TrustedRootMultiAuthorityRegistry::operationCapacity) {
        const std::string id = "filler-" + std::to_string(state.operations.size());
        TrustedRootMultiAuthorityRegistry::append(id, registryHash('f'), RegistryAction::registered, "acct", "main",
                                                  std::nullopt, std::nullopt, std::nullopt, state);
    }
    RegistryRootFixture fixture;
    fixture.seed(state);
    auto registry = fixture.open();
    const std::string bytes = fixture.storedBytes();

    const auto full = corruptState("operation capacity");
    expectActivationError([&] { registerUnsigned(*registry, registryDescriptor("C"), "reg-C"); }, full);
    expectActivationError(
        [&] { registry->stageAuthoritySwitch("acct", "main", "A", "B", registryPreflight("B"), "stage-B"); }, full);
    EXPECT_EQ(fixture.storedBytes(), bytes);

    EXPECT_EQ(registerUnsigned(*registry, registryDescriptor("A"), "reg-A"), *registeredA);
    const auto handle = registry->activeAuthority("acct", "main");
    EXPECT_EQ(handle.authorityID, "A");
    EXPECT_NO_THROW(registry->validate(handle));
    EXPECT_EQ(registry->recoveryReceipt("acct", "main").revision, 2048);

    // One more receipt than the capacity is no valid state at all.
    TrustedAuthorityRegistryState over = state;
    over.operations["one-more"] = over.operations.at("reg-A");
    over.operations["one-more"].operationID = "one-more";
    over.digests["one-more"] = registryHash();
    RegistryRootFixture overfull;
    overfull.seed(over);
    expectActivationError([&] { overfull.open(); }, corruptState("registry"));
}

TEST(TrustedRootMultiAuthorityRegistryCore, ARevisionAtItsLargestValueRefusesNewOperations) {
    TrustedAuthorityRegistryState state = TrustedAuthorityRegistryState::genesis();
    state.revision = std::numeric_limits<std::int64_t>::max();
    RegistryRootFixture fixture;
    fixture.seed(state);
    auto registry = fixture.open();
    expectActivationError([&] { registerUnsigned(*registry, registryDescriptor("A"), "reg-A"); },
                          corruptState("operation capacity"));
    EXPECT_EQ(registry->recoveryReceipt("acct", "main").operationID, "recovery-9223372036854775807");
}

TEST(TrustedRootMultiAuthorityRegistryCore, HandlesAndAuthorityConfigurationsFollowTheActiveEpoch) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    registerUnsigned(*registry, registryDescriptor("B"), "reg-B");
    activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");

    const auto handle = registry->activeAuthority("acct", "main");
    EXPECT_EQ(handle, (TrustedUnifiedAuthorityActivationHandle{"A", "acct", "main", 1, "A-root",
                                                               "com.vorne.orvel.adapter"}));
    const auto recovered = registry->recoveryReceipt("acct", "main");
    EXPECT_EQ(recovered.activeAuthorityID, "A");
    EXPECT_EQ(recovered.activationEpoch, 1);
    EXPECT_EQ(recovered.operationID, "recovery-4");
    EXPECT_FALSE(recovered.previousAuthorityID);

    const auto configuration = registry->authorityConfiguration(handle, {15, 4, 1});
    EXPECT_EQ(configuration.rootURL, fixture.root() / "authorities" / "A-root" / "core");
    EXPECT_EQ(configuration.expectedOwnerID, activation_test::currentUser());
    EXPECT_FALSE(configuration.createIfMissing);
    EXPECT_FALSE(configuration.requireProductionRoot);
    EXPECT_EQ(configuration.checkpointInterval, 128);
    EXPECT_EQ(configuration.replayRetentionMilliseconds, 604800000);
    EXPECT_EQ(configuration.mountAdapterCodeIdentity, "com.vorne.orvel.adapter");
    EXPECT_EQ(configuration.hostOperatingSystemVersion, (platform::system::OperatingSystemVersion{15, 4, 1}));
    EXPECT_FALSE(configuration.legacyLifecycleRoot);
    EXPECT_FALSE(configuration.legacyViewRoot);

    const auto stale = registryError(TrustedUnifiedActivationError::Case::staleActivation);
    auto otherEpoch = handle;
    otherEpoch.activationEpoch = 2;
    auto otherComponent = handle;
    otherComponent.rootComponent = "B-root";
    for (const auto& changed : {otherEpoch, otherComponent}) {
        expectActivationError([&] { registry->validate(changed); }, stale);
    }

    activateAuthority(*registry, registryDescriptor("B"), "A", "to-B");
    expectActivationError([&] { registry->authorityConfiguration(handle, {15, 4, 1}); }, stale);
    EXPECT_EQ(registry->activeAuthority("acct", "main").activationEpoch, 2);
}

TEST(TrustedRootMultiAuthorityRegistryCore, AMalformedPairFindsNoActivation) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");
    struct Case {
        const char* name;
        std::string accountID;
        std::string checkoutID;
    };
    const std::vector<Case> cases{
        {"another checkout", "acct", "other"},
        {"the pair swapped", "main", "acct"},
        {"empty texts", "", ""},
        {"a slash", "acct/", "main"},
        {"a NUL", "acct", std::string("main\0", 5)},
        {"an account that is no UTF-8", "acct\xFF", "main"},
        {"a checkout that is no UTF-8", "acct", "\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectActivationError([&] { registry->activeAuthority(c.accountID, c.checkoutID); },
                              registryError(TrustedUnifiedActivationError::Case::inactiveAuthority));
    }
    const auto other = registry->recoveryReceipt("acct", "other");
    EXPECT_FALSE(other.activeAuthorityID);
    EXPECT_FALSE(other.activationEpoch);
    EXPECT_EQ(registry->activeAuthority("acct", "main").authorityID, "A");
}

// The verifiers and the clock run outside the store's exclusive section; the
// fault injector runs inside it, from the store's update.
TEST(TrustedRootMultiAuthorityRegistryCore, CollaboratorsRunOutsideTheExclusiveSectionExceptTheFaultInjector) {
    RegistryRootFixture fixture;
    const RegistryTestSigner signer;
    const RegistryTestClock clock;
    TrustedRootMultiAuthorityRegistry* registry = nullptr;
    const auto outside = [&] { return registry != nullptr && !registry->file().operationLockSnapshot(); };
    int clockReads = 0;
    int signatureChecks = 0;
    int preflightChecks = 0;
    int injections = 0;
    std::vector<std::string> misplaced;
    auto verifySignature = signer.verifier();
    TrustedRootMultiAuthorityRegistry opened(
        fixture.configuration(),
        [&](platform::crypto::ByteView payload, platform::crypto::ByteView signature) {
            ++signatureChecks;
            if (!outside()) misplaced.push_back("signature verifier");
            return verifySignature(payload, signature);
        },
        [&](const TrustedUnifiedAuthorityTargetPreflight&) {
            ++preflightChecks;
            if (!outside()) misplaced.push_back("preflight verifier");
        },
        [&] {
            ++clockReads;
            if (!outside()) misplaced.push_back("clock");
            return clock.now();
        },
        [&](TrustedUnifiedActivationFailpoint) {
            ++injections;
            if (registry == nullptr || !registry->file().operationLockSnapshot()) misplaced.push_back("fault injector");
        });
    registry = &opened;

    const auto descriptor = registryDescriptor("A");
    opened.registerAuthority(signer.sign(registryAuthorization(descriptor, "reg-A", clock.now())));
    EXPECT_EQ(clockReads, 1);
    EXPECT_EQ(signatureChecks, 1);
    // A window the clock refuses never reaches the verifier.
    expectActivationError(
        [&] { opened.registerAuthority(signer.sign(registryAuthorization(descriptor, "reg-A", clock.now() - 7'200'000))); },
        registryError(TrustedUnifiedActivationError::Case::signatureRejected));
    EXPECT_EQ(clockReads, 2);
    EXPECT_EQ(signatureChecks, 1);

    const auto preflight = registryPreflight("A");
    opened.stageAuthoritySwitch("acct", "main", std::nullopt, "A", preflight, "stage-A");
    opened.commitAuthoritySwitch("acct", "main", registryEvidence("stage-A", preflight), "commit-A");
    EXPECT_EQ(preflightChecks, 1);
    EXPECT_EQ(clockReads, 2);
    EXPECT_GT(injections, 0);
    EXPECT_TRUE(misplaced.empty()) << misplaced.front();
}

// Every operation digest and receipt hash, written out by hand from the
// records they cover.
TEST(TrustedRootMultiAuthorityRegistryCore, OperationDigestsAndChainMaterialCoverTheirRecords) {
    using Canonical = trusted_core_service::TrustedActivationCanonical;
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    registerUnsigned(*registry, registryDescriptor("B"), "reg-B");
    activateAuthority(*registry, registryDescriptor("A"), std::nullopt, "to-A");
    const std::string before = fixture.stored().headHash;

    const auto chained = [](const std::string& previous, std::int64_t revision, const std::string& transition) {
        return Canonical::digest(R"({"domain":"quillbank-trusted-activation-v1","previous":")" + previous +
                                 R"(","revision":)" + std::to_string(revision) + R"(,"transition":)" + transition +
                                 "}");
    };
    const auto preflight = registryPreflight("B");
    const std::string stageDigest =
        Canonical::digest(R"({"accountID":"acct","checkoutID":"main","expectedCurrentAuthorityID":"A",)"
                          R"("targetAuthorityID":"B","targetPreflight":)" +
                          Canonical::data(preflight) + "}");
    const auto staged = registry->stageAuthoritySwitch("acct", "main", "A", "B", preflight, "stage-B");
    EXPECT_EQ(fixture.stored().digests.at("stage-B"), stageDigest);
    EXPECT_EQ(fixture.stored().pendingSwitches.at("4:acct4:main").digest, stageDigest);
    EXPECT_EQ(staged.authorityReceiptHash,
              chained(before, 5,
                      R"({"accountID":"acct","action":"switchStaged","active":{"authorityID":"A","epoch":1},)"
                      R"("checkoutID":"main","digest":")" +
                          stageDigest + R"(","operationID":"stage-B","previousAuthorityID":"A"})"));

    const std::string abortDigest = Canonical::digest("abort-authority-switch:4:acct4:main:stage-B");
    const auto aborted = registry->abortAuthoritySwitch("acct", "main", "stage-B", "abort-B");
    EXPECT_EQ(fixture.stored().digests.at("abort-B"), abortDigest);
    EXPECT_EQ(aborted.authorityReceiptHash,
              chained(staged.authorityReceiptHash, 6,
                      R"({"accountID":"acct","action":"switchAborted","active":{"authorityID":"A","epoch":1},)"
                      R"("checkoutID":"main","digest":")" +
                          abortDigest + R"(","operationID":"abort-B","previousAuthorityID":"A"})"));

    // The first staging had no expected authority: its key is left out.
    const std::string firstStage = fixture.stored().digests.at("to-A-stage");
    EXPECT_EQ(firstStage, Canonical::digest(R"({"accountID":"acct","checkoutID":"main","targetAuthorityID":"A",)"
                                            R"("targetPreflight":)" +
                                            Canonical::data(registryPreflight("A")) + "}"));

    registry->stageAuthoritySwitch("acct", "main", "A", "B", preflight, "stage-B2");
    const auto evidence = registryEvidence("stage-B2", preflight);
    const auto committed = registry->commitAuthoritySwitch("acct", "main", evidence, "commit-B");
    EXPECT_EQ(fixture.stored().digests.at("commit-B"), Canonical::digest(Canonical::data(evidence)));
    EXPECT_EQ(committed.authorityReceiptHash,
              chained(fixture.stored().operations.at("stage-B2").authorityReceiptHash, 8,
                      R"({"accountID":"acct","action":"switchCommitted","active":{"authorityID":"B","epoch":2},)"
                      R"("checkoutID":"main","digest":")" +
                          Canonical::digest(Canonical::data(evidence)) +
                          R"(","operationID":"commit-B","previousAuthorityID":"A"})"));
    EXPECT_EQ(fixture.stored().headHash, committed.authorityReceiptHash);
}

TEST(TrustedRootMultiAuthorityRegistryCore, PreflightHashesAreSixtyFourAsciiHexadecimalDigits) {
    using P = TrustedUnifiedAuthorityTargetPreflight;
    std::string fullwidth;
    for (int i = 0; i < 64; ++i) fullwidth += "\xEF\xBC\xA1";  // U+FF21, fullwidth A
    struct Case {
        const char* name;
        std::function<void(P&)> change;
        std::optional<TrustedUnifiedActivationError> expected;
    };
    const std::vector<Case> cases{
        {"lowercase", [](P&) {}, std::nullopt},
        {"uppercase", [](P& p) { p.enrollmentDigest = registryHash('F'); }, std::nullopt},
        {"mixed case", [](P& p) { p.recoveredViewHash = std::string(32, 'a') + std::string(32, 'B'); }, std::nullopt},
        {"fullwidth digits", [&](P& p) { p.recoveredGenerationID = fullwidth; }, invalidRequest("preflight hash")},
        {"63 digits", [](P& p) { p.journalHeadHash = std::string(63, 'a'); }, invalidRequest("preflight hash")},
        {"65 digits", [](P& p) { p.journalHeadHash = std::string(65, 'a'); }, invalidRequest("preflight hash")},
        {"a letter beyond f", [](P& p) { p.enrollmentDigest = std::string(63, 'a') + "g"; },
         invalidRequest("preflight hash")},
        {"sequence 0", [](P& p) { p.journalSequence = 0; }, invalidRequest("preflight sequence")},
        {"an empty authority", [](P& p) { p.authorityID.clear(); }, invalidRequest("preflight.authorityID")},
        {"an identity with a slash", [](P& p) { p.adapterCodeIdentity = "a/b"; },
         invalidRequest("preflight.adapterCodeIdentity")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        P preflight = registryPreflight("A");
        c.change(preflight);
        if (c.expected) {
            expectActivationError([&] { TrustedRootMultiAuthorityRegistry::validate(preflight); }, *c.expected);
        } else {
            EXPECT_NO_THROW(TrustedRootMultiAuthorityRegistry::validate(preflight));
        }
    }
}

TEST(TrustedRootMultiAuthorityRegistryCore, AChangeThatLeavesAnInvalidStateIsRefusedAndNotStored) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    const std::string bytes = fixture.storedBytes();

    // A change whose result no valid state holds: an epoch for the empty
    // coordinate, recorded with a receipt.
    expectActivationError(
        [&] {
            registry->changeState([](TrustedAuthorityRegistryState& state) {
                state.lastEpoch[""] = 1;
                return TrustedRootMultiAuthorityRegistry::append("bad-change", registryHash(), RegistryAction::registered,
                                                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                                 std::nullopt, state);
            });
        },
        corruptState("epoch"));
    EXPECT_EQ(fixture.storedBytes(), bytes);
    // The root still serves.
    EXPECT_EQ(registerUnsigned(*registry, registryDescriptor("B"), "reg-B").revision, 2);
    EXPECT_NO_THROW(fixture.open());
}

TEST(TrustedRootMultiAuthorityRegistryCore, TheFaultInjectorReachesEveryStateUpdate) {
    RegistryRootFixture fixture;
    std::vector<TrustedUnifiedActivationFailpoint> seen;
    std::optional<TrustedUnifiedActivationFailpoint> failAt;
    RegistryTestCollaborators with;
    with.faultInjector = [&](TrustedUnifiedActivationFailpoint failpoint) {
        seen.push_back(failpoint);
        if (failAt == failpoint) throw TrustedUnifiedActivationError::injectedFailure(failpoint);
    };
    auto registry = fixture.open(with);
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    EXPECT_NE(std::find(seen.begin(), seen.end(), TrustedUnifiedActivationFailpoint::afterStateFileSynced), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), TrustedUnifiedActivationFailpoint::afterDirectorySynced), seen.end());

    failAt = TrustedUnifiedActivationFailpoint::afterStateFileSynced;
    const auto preflight = registryPreflight("A");
    expectActivationError(
        [&] { registry->stageAuthoritySwitch("acct", "main", std::nullopt, "A", preflight, "stage-A"); },
        TrustedUnifiedActivationError::injectedFailure(TrustedUnifiedActivationFailpoint::afterStateFileSynced));
    EXPECT_TRUE(fixture.stored().pendingSwitches.empty());
    failAt.reset();
    // The same request performs once the fault is gone.
    EXPECT_EQ(registry->stageAuthoritySwitch("acct", "main", std::nullopt, "A", preflight, "stage-A").revision, 2);
}

}  // namespace registry_core_tests
}  // namespace orvel::authority_registry_test
