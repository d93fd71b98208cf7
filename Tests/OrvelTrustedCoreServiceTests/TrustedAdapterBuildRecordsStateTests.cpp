// The adapter-build state: its written form, the genesis state, states of
// older shapes, and the protected-release operation record.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "AdapterBuildRecordTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthorityState.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::adapter_build_test {
namespace {

using activation_test::ActivationRootFixture;
using activation_test::expectActivationError;
using trusted_core_service::TrustedActivationAtomicState;
using trusted_core_service::TrustedAdapterBuildActivatedReleaseCapability;
using trusted_core_service::TrustedAdapterBuildProtectedReleaseRecovery;
using trusted_core_service::TrustedAdapterBuildRequestDigests;
using trusted_core_service::TrustedAdapterBuildState;
using trusted_core_service::TrustedPendingBuildAuthorization;
using trusted_core_service::TrustedProtectedReleaseAuthorityOperationRecord;
using trusted_core_service::TrustedUnifiedActivationError;
using trusted_core_service::neutralTrustedUnifiedActivationFaultInjector;
using State = TrustedAdapterBuildState;
using Record = TrustedProtectedReleaseAuthorityOperationRecord;
using RecordPhase = Record::Phase;
using ReceiptPhase = TrustedAdapterBuildTransitionReceipt::Phase;

const TrustedAdapterBuildIdentity kEnrolled{"com.vorne.orvel.adapter", 7};

// These nine keys are the whole written form of a state without a release enrollment; a staged
// authorization adds one more, `pending`. All nine are required when reading, as the test of older
// shapes checks one by one.
const std::set<std::string> kFirstGenerationKeys{"activated", "active",    "digests",    "enrollment", "headHash",
                                                 "highWater", "history", "operations", "revision"};

std::set<std::string> keysWith(std::set<std::string> keys, std::initializer_list<const char*> more) {
    for (const char* key : more) keys.insert(key);
    return keys;
}

std::string stateBytes(const State& state) { return TrustedActivationCanonical::data(state); }

State decodedState(const std::string& bytes) { return decodeRecord<State>(bytes); }

// The expected text is spelled out here instead of being produced by the writer, so a change that
// alters writer and reader together still shows up as different bytes.
TEST(TrustedAdapterBuildRecordsState, TheGenesisStateWithoutEnrollmentIsWrittenByHand) {
    const State genesis = State::genesis({"adapter", 3}, std::nullopt);
    // The genesis head is the SHA-256 hex of a plain text that joins a fixed prefix, the code
    // identity and the release sequence with colons. Identity adapter at sequence 3 gives
    // adapter-build-genesis:adapter:3.
    const std::string head = sha256Hex("adapter-build-genesis:adapter:3");
    EXPECT_EQ(State::genesisText({"adapter", 3}), "adapter-build-genesis:adapter:3");
    EXPECT_EQ(genesis.headHash, head);
    // Keys in sorted order, no spaces, and no key for an empty optional. Sequence 3 lands in four
    // places, activated, active, enrollment and highWater, while revision starts at 0.
    const std::string expected =
        R"({"activated":{"adapter":3},"active":{"codeIdentity":"adapter","releaseSequence":3},"digests":{},)"
        R"("enrollment":{"codeIdentity":"adapter","releaseSequence":3},"headHash":")" +
        head + R"(","highWater":3,"history":[],"operations":{},"revision":0})";
    EXPECT_EQ(stateBytes(genesis), expected);
    EXPECT_EQ(keySet(expected), kFirstGenerationKeys);
    EXPECT_EQ(decodedState(expected), genesis);

    // A staged authorization adds `pending`; clearing it takes the key away.
    State staged = genesis;
    const auto authorization = signedAuthorization();
    staged.pending = TrustedPendingBuildAuthorization{authorization, authorization.digest()};
    EXPECT_EQ(keySet(stateBytes(staged)), keysWith(kFirstGenerationKeys, {"pending"}));
    EXPECT_EQ(decodedState(stateBytes(staged)), staged);
    staged.pending.reset();
    // Equal bytes, not just an equal state: an emptied `pending` must leave no trace such as a
    // null, because the store refuses that form.
    EXPECT_EQ(stateBytes(staged), expected);
}

TEST(TrustedAdapterBuildRecordsState, AnEnrolledGenesisCarriesTheEnrollmentsReleaseAndRoundTrips) {
    // Five keys join the nine as soon as a release enrollment is present, fourteen in all; the
    // strict case adds two more for the artifact identity, sixteen. protectedReleaseOperations is
    // absent because a genesis has no operations.
    const auto releaseKeys = keysWith(kFirstGenerationKeys, {"releaseEnrollment", "activeArtifactSHA256",
                                                             "activeProtectedCoordinateDigest", "activatedArtifacts",
                                                             "signerAuthorityEpochHighWater"});
    struct Case {
        const char* name;
        TrustedAdapterBuildReleaseEnrollment enrollment;
        std::set<std::string> keys;
    };
    // Epoch 0 must still be written as signerAuthorityEpochHighWater. Whether the key exists
    // depends on the enrollment being present, not on the number being above zero.
    auto epochZero = legacyEnrollment();
    epochZero.signerAuthorityEpoch = 0;
    const std::vector<Case> cases{
        {"legacy", legacyEnrollment(), releaseKeys},
        {"legacy with epoch 0", epochZero, releaseKeys},
        {"strict", strictEnrollment(),
         keysWith(releaseKeys, {"activeArtifactIdentitySHA256", "activatedArtifactIdentityDigests"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const State genesis = State::genesis(kEnrolled, c.enrollment);
        const std::string bytes = stateBytes(genesis);
        EXPECT_EQ(keySet(bytes), c.keys);
        const auto value = parsed(bytes);
        EXPECT_EQ(value.at("activatedArtifacts").size(), 1u);
        EXPECT_EQ(TrustedActivationCanonical::jsonData(value.at("activatedArtifacts").at(c.enrollment.artifactSHA256)),
                  TrustedActivationCanonical::data(kEnrolled));
        EXPECT_EQ(value.at("signerAuthorityEpochHighWater"), c.enrollment.signerAuthorityEpoch);
        EXPECT_EQ(value.at("activeArtifactSHA256"), c.enrollment.artifactSHA256);
        EXPECT_EQ(value.at("activeProtectedCoordinateDigest"), c.enrollment.protectedCoordinateDigest);
        // The enrollment does not enter the genesis text, so the three cases share one head hash
        // even though their states differ.
        EXPECT_EQ(genesis.headHash, sha256Hex("adapter-build-genesis:com.vorne.orvel.adapter:7"));
        EXPECT_EQ(genesis.activated, (std::map<std::string, std::uint64_t>{{"com.vorne.orvel.adapter", 7}}));
        EXPECT_EQ(genesis.highWater, 7u);
        EXPECT_EQ(decodedState(bytes), genesis);
        EXPECT_EQ(stateBytes(decodedState(bytes)), bytes);
    }
    const State strict = State::genesis(kEnrolled, strictEnrollment());
    EXPECT_EQ(strict.activeArtifactIdentitySHA256, hexDigest('2'));
    EXPECT_EQ(strict.activatedArtifactIdentityDigests,
              (std::map<std::string, std::string>{{hexDigest('1'), hexDigest('2')}}));
}

// Schema 4 is the one version tried here that writes the identity map, even when the map is empty.
// Under an absent version, 3 or 5 the key is left out although the map holds an entry, so the
// version decides and not the content.
TEST(TrustedAdapterBuildRecordsState, IdentityDigestsAreWrittenOnlyUnderTheStrictSchema) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> schemaVersion;
        std::map<std::string, std::string> digests;
        const char* written;  // nullptr: left out
    };
    const std::map<std::string, std::string> one{{hexDigest('1'), hexDigest('2')}};
    const std::vector<Case> cases{
        {"absent schema", std::nullopt, one, nullptr},
        {"schema 3", 3, one, nullptr},
        {"schema 5", 5, one, nullptr},
        {"schema 4, empty", 4, {}, "{}"},
        {"schema 4", 4, one, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto enrollment = legacyEnrollment();
        enrollment.releaseAuthorizationSchemaVersion = c.schemaVersion;
        State state = State::genesis(kEnrolled, enrollment);
        state.activatedArtifactIdentityDigests = c.digests;
        const auto value = parsed(stateBytes(state));
        // An empty optional compares unequal to 4, so the absent schema counts as not strict
        // without a separate check.
        const bool strict = c.schemaVersion == 4;
        EXPECT_EQ(value.contains("activatedArtifactIdentityDigests"), strict);
        if (strict) {
            EXPECT_EQ(value.at("activatedArtifactIdentityDigests").size(), c.digests.size());
            // `written` is compared only where a case gives it. The case with one entry under
            // schema 4 gives none and is checked by its size alone.
            if (c.written) {
                EXPECT_EQ(TrustedActivationCanonical::jsonData(value.at("activatedArtifactIdentityDigests")), c.written);
            }
            // The round trip is checked just for the strict cases. In the others the map's entry
            // is not written, so the decoded state could not equal the one in memory.
            EXPECT_EQ(decodedState(stateBytes(state)), state);
        }
    }
}

TEST(TrustedAdapterBuildRecordsState, StatesOfOlderShapesReadWithEmptyReleaseFields) {
    // A first-generation state: exactly the nine keys, read back as a state
    // without release enrollment and rewritten to the same bytes.
    const State genesis = State::genesis(kEnrolled, std::nullopt);
    const std::string firstGeneration = stateBytes(genesis);
    const State read = decodedState(firstGeneration);
    EXPECT_FALSE(read.releaseEnrollment);
    EXPECT_TRUE(read.activatedArtifacts.empty() && read.activatedArtifactIdentityDigests.empty() &&
                read.protectedReleaseOperations.empty());
    EXPECT_EQ(read.signerAuthorityEpochHighWater, 0);
    EXPECT_EQ(stateBytes(read), firstGeneration);

    // An enrolled state written before the artifact maps, the epoch mark and
    // the operation records existed; missing and null read alike.
    auto strict = parsed(stateBytes(State::genesis(kEnrolled, strictEnrollment())));
    for (const bool asNull : {false, true}) {
        SCOPED_TRACE(asNull ? "null" : "missing");
        auto older = strict;
        // protectedReleaseOperations is not in these bytes to begin with, since a genesis has no
        // operations: the first pass erases nothing for it, the second adds it as null.
        for (const char* key : {"protectedReleaseOperations", "activatedArtifacts", "activatedArtifactIdentityDigests",
                                "signerAuthorityEpochHighWater", "activeArtifactIdentitySHA256"}) {
            if (asNull) {
                older[key] = nullptr;
            } else {
                older.erase(key);
            }
        }
        const State decoded = decodedState(TrustedActivationCanonical::jsonData(older));
        // The enrollment itself survives, but nothing is rebuilt from it: the artifact maps come
        // back empty and the epoch mark is 0, although the enrollment names an artifact digest and
        // an epoch.
        EXPECT_EQ(decoded.releaseEnrollment, strictEnrollment());
        EXPECT_TRUE(decoded.activatedArtifacts.empty());
        EXPECT_TRUE(decoded.activatedArtifactIdentityDigests.empty());
        EXPECT_TRUE(decoded.protectedReleaseOperations.empty());
        EXPECT_EQ(decoded.signerAuthorityEpochHighWater, 0);
        EXPECT_FALSE(decoded.activeArtifactIdentitySHA256);
    }

    // The required keys stay required.
    for (const auto& key : kFirstGenerationKeys) {
        auto without = parsed(firstGeneration);
        without.erase(key);
        EXPECT_THROW((void)decodedState(TrustedActivationCanonical::jsonData(without)), platform::json::JsonError)
            << key;
    }
}

// An authority state after a protected release was staged and activated
// and another was cancelled: every field of the state in use.
State fullState() {
    // Starts from the strict genesis and then sets by hand what the two operations leave behind.
    // Nothing here runs the authority's own transitions, so the fields must be kept consistent
    // with each other when one is changed.
    State state = State::genesis(kEnrolled, strictEnrollment());
    const auto authorization = signedAuthorization(std::nullopt, releaseBindingV3());
    const std::string digest = authorization.digest();
    const auto binding = executionBinding(digest);
    const std::string activationID = "5a0e1b6f-3c2d-4e8a-9b7c-6d5e4f3a2b10";

    // The numbers 1, 2 and 3 given to the three receipts follow the order staged, activated,
    // aborted, and end at the state's revision of 3.
    auto pendingReceipt = minimalReceipt(ReceiptPhase::pending, authorization.operationID, 1);
    pendingReceipt.pendingTarget = authorization.target;
    auto activatedReceipt = minimalReceipt(ReceiptPhase::activated, activationID, 2);
    activatedReceipt.active = authorization.target;
    activatedReceipt.executionReceiptDigest = binding.executionReceiptDigest();
    Record activated;
    activated.authorization = authorization;
    activated.authorizationDigest = digest;
    activated.signedInstallerEnvelopeDigest = hexDigest('b');
    activated.registryReleaseFenceResourceID = hexDigest('f');
    activated.pendingReceipt = pendingReceipt;
    activated.phase = RecordPhase::activated;
    activated.executionBinding = binding;
    activated.activationOperationID = activationID;
    // The command digest takes three inputs: the authorization's operation ID, the activation's
    // own ID and the execution receipt digest. The activated receipt names the same execution
    // receipt digest, which ties both to one execution binding.
    activated.activationCommandDigest = TrustedAdapterBuildRequestDigests::activation(
        authorization.operationID, activationID, binding.executionReceiptDigest());
    activated.activatedReceipt = activatedReceipt;

    auto cancelled = authorization;
    // Order counts: the ID changes first, then the copy is signed anew, then its digest is taken,
    // so that both speak for the cancelled operation and not for the one it was copied from.
    cancelled.operationID = "6b1f2c70-4d3e-4f9b-8c8d-7e6f5a4b3c21";
    signAuthorization(cancelled);
    Record aborted;
    aborted.authorization = cancelled;
    aborted.authorizationDigest = cancelled.digest();
    aborted.signedInstallerEnvelopeDigest = hexDigest('b');
    aborted.registryReleaseFenceResourceID = hexDigest('e');
    aborted.phase = RecordPhase::aborted;
    aborted.abortedReceipt = minimalReceipt(ReceiptPhase::aborted, cancelled.operationID, 3);

    state.revision = 3;
    state.headHash = hexDigest('a');
    state.active = authorization.target;
    state.highWater = 8;
    state.activated[authorization.target.codeIdentity] = 8;
    state.activeArtifactSHA256 = hexDigest('3');
    state.activeProtectedCoordinateDigest = hexDigest('8');
    // Earlier artifacts are kept: the entry made by genesis stays and the new one is added, so
    // this map and the identity map each hold two entries.
    state.activatedArtifacts[hexDigest('3')] = authorization.target;
    state.activeArtifactIdentitySHA256 = hexDigest('4');
    state.activatedArtifactIdentityDigests[hexDigest('3')] = hexDigest('4');
    state.history.push_back(authorization);
    // Receipts and digests are kept under three IDs, the activation having one of its own. The
    // release records below have two, because the activation is stored inside the record of the
    // authorization it belongs to.
    state.operations[authorization.operationID] = pendingReceipt;
    state.operations[activationID] = activatedReceipt;
    state.operations[cancelled.operationID] = *aborted.abortedReceipt;
    state.digests[authorization.operationID] = digest;
    state.digests[activationID] = *activated.activationCommandDigest;
    state.digests[cancelled.operationID] = aborted.authorizationDigest;
    state.protectedReleaseOperations[authorization.operationID] = activated;
    state.protectedReleaseOperations[cancelled.operationID] = aborted;
    return state;
}

TEST(TrustedAdapterBuildRecordsState, AFullStateHasEveryKeyAndRoundTrips) {
    const State state = fullState();
    const std::string bytes = stateBytes(state);
    // Seventeen keys: the nine of the first generation and eight for the release. `pending` stays
    // out because fullState leaves that field empty and keeps the staged release in its operation
    // record.
    EXPECT_EQ(keySet(bytes), keysWith(kFirstGenerationKeys,
                                      {"protectedReleaseOperations", "releaseEnrollment", "activeArtifactSHA256",
                                       "activeProtectedCoordinateDigest", "activatedArtifacts",
                                       "activeArtifactIdentitySHA256", "activatedArtifactIdentityDigests",
                                       "signerAuthorityEpochHighWater"}));
    EXPECT_EQ(decodedState(bytes), state);
    EXPECT_EQ(stateBytes(decodedState(bytes)), bytes);
    // The operation maps are written in the platform key order whatever
    // order the map holds them in.
    EXPECT_EQ(writtenKeyOrder(TrustedActivationCanonical::jsonData(parsed(bytes).at("operations"))),
              (std::vector<std::string>{"4f1c2a9e-0b7d-4e55-9a3c-1d2e3f405162", "5a0e1b6f-3c2d-4e8a-9b7c-6d5e4f3a2b10",
                                        "6b1f2c70-4d3e-4f9b-8c8d-7e6f5a4b3c21"}));

    // Release fields of a state without release enrollment are not written.
    State unenrolled = state;
    // The enrollment and the operation records are emptied. The artifact maps, the epoch mark and
    // the active digests keep their values in memory, and it is the absent enrollment that keeps
    // them out of the bytes.
    unenrolled.releaseEnrollment.reset();
    unenrolled.protectedReleaseOperations.clear();
    EXPECT_EQ(keySet(stateBytes(unenrolled)), kFirstGenerationKeys);
}

// The canonical envelope of generation 0 holding exactly `stateText`.
std::string envelopeOf(const std::string& stateText) {
    // The hash is taken over exactly the given text, so it matches even for a state in a form the
    // writer would not produce. A refusal then cannot come from a hash that is wrong for these
    // bytes.
    return R"({"generation":0,"schemaVersion":2,"state":)" + stateText + R"(,"stateHash":")" + sha256Hex(stateText) +
           "\"}";
}

TEST(TrustedAdapterBuildRecordsState, TheStoreRefusesAStateCarryingKeysTheWriterLeavesOut) {
    const State enrolled = State::genesis(kEnrolled, legacyEnrollment());
    const auto withKey = [](const State& state, const char* key, trusted_core_service::Json value) {
        auto json = parsed(stateBytes(state));
        json[key] = std::move(value);
        return TrustedActivationCanonical::jsonData(json);
    };
    auto unwrittenEnrollmentNulls = parsed(stateBytes(enrolled));
    // Removes a null from inside the enrollment: the rule also holds for nested objects, not just
    // for the state's own keys.
    unwrittenEnrollmentNulls["releaseEnrollment"].erase("artifactIdentitySHA256");
    struct Case {
        const char* name;
        std::string state;
    };
    const std::vector<Case> refused{
        {"an empty protectedReleaseOperations", withKey(enrolled, "protectedReleaseOperations",
                                                         trusted_core_service::Json::object())},
        {"release fields without release enrollment",
         withKey(State::genesis(kEnrolled, std::nullopt), "signerAuthorityEpochHighWater", 0)},
        {"an empty artifact map without release enrollment",
         withKey(State::genesis(kEnrolled, std::nullopt), "activatedArtifacts", trusted_core_service::Json::object())},
        {"identity digests under the legacy schema",
         withKey(enrolled, "activatedArtifactIdentityDigests", trusted_core_service::Json::object())},
        {"a null pending authorization", withKey(enrolled, "pending", nullptr)},
        {"an enrollment null left out", TrustedActivationCanonical::jsonData(unwrittenEnrollmentNulls)},
    };
    ActivationRootFixture fixture;
    TrustedActivationAtomicState<State> store(fixture.configuration());
    store.locked([&] {
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            // Decoding alone accepts each of these states, so the refusal below belongs to the
            // store, which reports its digest error for a text that differs from the state's
            // written form.
            EXPECT_NO_THROW((void)decodedState(c.state));
            fixture.plant("STATE-A", envelopeOf(c.state));
            expectActivationError([&] { (void)store.loadEnvelope("STATE-A", false, std::nullopt); },
                                  TrustedUnifiedActivationError::corruptState("STATE-A digest"));
            // The slot is emptied for the next case; the file planted by one case must not be what
            // another case loads.
            std::filesystem::remove(fixture / "STATE-A");
        }
        // Counterpart to the refusals: states as the writer produces them load from an envelope
        // built the same way, which shows that the envelope itself is not what was refused.
        for (const State& state : {enrolled, fullState(), State::genesis(kEnrolled, std::nullopt)}) {
            fixture.plant("STATE-A", envelopeOf(stateBytes(state)));
            const auto loaded = store.loadEnvelope("STATE-A", false, std::nullopt);
            ASSERT_TRUE(loaded);
            std::filesystem::remove(fixture / "STATE-A");
        }
    });
}

TEST(TrustedAdapterBuildRecordsState, AnEnrolledGenesisSurvivesTheStore) {
    ActivationRootFixture fixture;
    const State genesis = State::genesis(kEnrolled, strictEnrollment());
    {
        TrustedActivationAtomicState<State> store(fixture.configuration());
        const State bootstrapped = store.locked(
            [&] { return store.bootstrap("adapter-build:com.vorne.orvel.adapter:7", [&] { return genesis; }); });
        EXPECT_EQ(bootstrapped, genesis);
        store.update(neutralTrustedUnifiedActivationFaultInjector(), [](State& state) {
            const State full = fullState();
            state = full;
        });
    }
    // The first store has gone out of scope before this one opens the same root, so the read comes
    // from what was stored there and not from the first store's memory.
    TrustedActivationAtomicState<State> reopened(fixture.configuration());
    EXPECT_EQ(reopened.read(), fullState());
}

TEST(TrustedAdapterBuildRecordsState, OperationRecordsCarryThePhasesFieldsAndReportTheirRecovery) {
    const State state = fullState();
    // Relies on the map iterating in key order: the activated record's ID starts with 4, the
    // aborted one's with 6, so they come first and second. Changing these IDs can swap the two.
    const Record& activated = state.protectedReleaseOperations.begin()->second;
    const Record& aborted = std::next(state.protectedReleaseOperations.begin())->second;
    // Taking the four activation fields away from the activated record leaves a valid pending one;
    // the pending receipt stays in place through both phases.
    Record pending = activated;
    pending.phase = RecordPhase::pending;
    pending.executionBinding.reset();
    pending.activationOperationID.reset();
    pending.activationCommandDigest.reset();
    pending.activatedReceipt.reset();

    // Six keys are common to the phases. Pending and aborted records add one receipt each, seven
    // in all, and the activated record adds five, eleven in all.
    const std::set<std::string> common{"authorization", "authorizationDigest", "phase",
                                       "registryReleaseFenceResourceID", "signedInstallerEnvelopeDigest", "version"};
    EXPECT_EQ(keySet(TrustedActivationCanonical::data(pending)), keysWith(common, {"pendingReceipt"}));
    EXPECT_EQ(keySet(TrustedActivationCanonical::data(activated)),
              keysWith(common, {"pendingReceipt", "executionBinding", "activationOperationID",
                                "activationCommandDigest", "activatedReceipt"}));
    EXPECT_EQ(keySet(TrustedActivationCanonical::data(aborted)), keysWith(common, {"abortedReceipt"}));
    for (const Record* record : std::vector<const Record*>{&pending, &activated, &aborted}) {
        const std::string bytes = TrustedActivationCanonical::data(*record);
        EXPECT_EQ(decodeRecord<Record>(bytes), *record);
        EXPECT_TRUE(isCanonical<Record>(bytes));
    }

    EXPECT_EQ(pending.recovery(), TrustedAdapterBuildProtectedReleaseRecovery::pending(*pending.pendingReceipt));
    EXPECT_EQ(aborted.recovery(), TrustedAdapterBuildProtectedReleaseRecovery::aborted(*aborted.abortedReceipt));
    const auto recovered = activated.recovery();
    ASSERT_TRUE(recovered.capability());
    const auto& proof = recovered.capability()->proof;
    EXPECT_EQ(proof.authorization, activated.authorization);
    EXPECT_EQ(proof.activatedReceipt, *activated.activatedReceipt);
    EXPECT_EQ(proof.activationCommandDigest, *activated.activationCommandDigest);
    // The digest covers the canonical bytes of the whole proof, so it can be computed again from
    // the proof alone.
    EXPECT_EQ(recovered.capability()->canonicalReceiptDigest, sha256Hex(TrustedActivationCanonical::data(proof)));
    EXPECT_EQ(recovered, activated.recovery());

    // A record that lacks what its phase needs reports corrupt state.
    Record halfActivated = activated;
    // One empty field is enough: recovery throws rather than answering with a partial proof. The
    // error text for an activated record differs from the one for a pending record.
    halfActivated.activationCommandDigest.reset();
    expectActivationError([&] { (void)halfActivated.recovery(); },
                          TrustedUnifiedActivationError::corruptState("protected release activated operation record"));
    Record emptyPending = pending;
    emptyPending.pendingReceipt.reset();
    expectActivationError([&] { (void)emptyPending.recovery(); },
                          TrustedUnifiedActivationError::corruptState("protected release operation record"));

    // Phases travel as their exact names; version 2 decodes (the state check
    // refuses it).
    const std::string bytes = TrustedActivationCanonical::data(aborted);
    // Three spellings differ in letter case alone; the last two are words that no phase carries.
    // The decoder refuses them instead of falling back to a default phase.
    for (const char* variant : {"Aborted", "ABORTED", "abortEd", "cancelled", "recovered"}) {
        auto changed = parsed(bytes);
        changed["phase"] = variant;
        EXPECT_THROW((void)decodeRecord<Record>(TrustedActivationCanonical::jsonData(changed)), platform::json::JsonError)
            << variant;
    }
    auto version2 = parsed(bytes);
    version2["version"] = 2;
    EXPECT_EQ(decodeRecord<Record>(TrustedActivationCanonical::jsonData(version2)).version, 2);
}

}  // namespace
}  // namespace orvel::adapter_build_test
