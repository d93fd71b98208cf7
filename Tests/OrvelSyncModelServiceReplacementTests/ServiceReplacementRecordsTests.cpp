/*
 * Checks the validation rules, hashing and JSON form of the service replacement records. The first
 * group of tests builds records through deferred lambdas, turns the outcome into a Verdict and
 * compares it with a table of expected ones. The JSON tests pin the exact encoded text, then edit
 * encoded text and decode it, which shows that decoding applies the constructors' rules as well. A
 * broken record rule surfaces as a replacement or XPC error, while malformed JSON or a value of
 * the wrong kind surfaces as a JsonError.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"
#include "OrvelSyncModelServiceReplacementTests/ServiceReplacementFixtures.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model {
namespace {

using namespace replacement_fixtures;
using State = TrustedServicePeerProcessState;
using Phase = TrustedServiceReplacementIntentPhase;
using Operation = TrustedServiceRegistrationOperation;
using Effect = TrustedServiceExternalEffect;
using trusted_ipc::TrustedXPCError;

// What building a record gave: accepted, refused as a malformed reply, or
// refused naming a field.
struct Verdict {
    enum class Kind { accepted, invalidAuthorityReply, invalidField } kind = Kind::accepted;
    // Filled only for invalidField. It stays empty for the other kinds, so the defaulted
    // comparison, which covers both members, works for them too.
    std::string field;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

const Verdict accepted{};
const Verdict malformed{Verdict::Kind::invalidAuthorityReply, {}};
Verdict badField(std::string field) { return {Verdict::Kind::invalidField, std::move(field)}; }

// Lets GoogleTest print a readable verdict on a mismatch: the kind as its number in declaration
// order (0 for accepted), then the field.
std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
    return out << static_cast<int>(verdict.kind) << " " << verdict.field;
}

// Runs a construction or a decode and sorts the result by exception type. The expectations in the
// handlers also pin the error case and, for a malformed reply, the exact message. An exception of
// another type, such as JsonError, is not caught here and fails the calling test.
Verdict verdictOf(const std::function<void()>& build) {
    try {
        build();
        return accepted;
    } catch (const TrustedServiceReplacementError& error) {
        EXPECT_EQ(error.errorCase(), TrustedServiceReplacementError::Case::invalidAuthorityReply);
        EXPECT_STREQ(error.what(), "privileged replacement authority returned malformed state");
        return malformed;
    } catch (const TrustedXPCError& error) {
        EXPECT_EQ(error.errorCase(), TrustedXPCError::Case::invalidRequest);
        return badField(error.field());
    }
}

// One table row. The construction is wrapped in a function so that its exception is raised inside
// verdictOf and not while the table is being filled.
struct RecordCase {
    const char* name;
    std::function<void()> build;
    Verdict expected;
};

void expectVerdicts(const std::vector<RecordCase>& cases) {
    // A non-fatal expectation, so one wrong row does not hide those after it; the name tells which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(verdictOf(c.build), c.expected) << c.name;
}

// Two kinds of refusal are told apart. A value that is badly formed names its field, as with a
// hash of the wrong length or case, a team with ".." or a build with a space. A value that is well
// formed but not the expected one, such as another team or bundle, is a malformed reply.
TEST(ServiceReplacementRecords, SignedBuildIdentityIsOnlyTheSyncAgentOfTheOwnTeam) {
    const std::string agent(trusted_ipc::TrustedXPC::syncAgentBundleIdentifier);
    const std::string team(trusted_ipc::TrustedXPC::teamIdentifier);
    const auto make = [&](std::string teamID, std::string bundle, std::string build, std::string signing,
                          std::string executable) {
        // Captures by copy because the returned closure runs after make's parameters are gone;
        // references would dangle. The other make helpers below do the same for the same reason.
        return [=] {
            TrustedServiceSignedBuildIdentity(teamID, bundle, build, signing, hashOf('d'), hashOf('c'), executable);
        };
    };
    expectVerdicts({
        {"valid", make(team, agent, "1.0+b_2-x", agent, hashOf('e')), accepted},
        {"signing differs from bundle", make(team, agent, "1", "com.vorne.orvel.Other", hashOf('e')), malformed},
        {"another team", make("ABCDEFGHIJ", agent, "1", agent, hashOf('e')), malformed},
        {"another bundle signed as the agent", make(team, "com.vorne.orvel", "1", agent, hashOf('e')), malformed},
        {"upper-case hash", make(team, agent, "1", agent, std::string(64, 'E')),
         badField("signedBuild.executableHash")},
        {"63 characters", make(team, agent, "1", agent, std::string(63, 'e')), badField("signedBuild.executableHash")},
        {"65 characters", make(team, agent, "1", agent, std::string(65, 'e')), badField("signedBuild.executableHash")},
        {"team with '..'", make("A..B", agent, "1", agent, hashOf('e')), badField("signedBuild.teamIdentifier")},
        {"build with a space", make(team, agent, "1 0", agent, hashOf('e')), badField("signedBuild.build")},
        {"65-character build", make(team, agent, std::string(65, '1'), agent, hashOf('e')),
         badField("signedBuild.build")},
        // Form checks run before the value rules.
        {"bad hash and bad team", make("ABCDEFGHIJ", agent, "1", agent, "x"), badField("signedBuild.executableHash")},
    });
}

// The numbers are tested first: generation 0 with the hash "bad" gives a malformed reply, not a
// bad field. The hash is named only once the generation and the process identifier are both
// positive.
TEST(ServiceReplacementRecords, PeerIncarnationChecksNumbersBeforeItsHash) {
    const auto make = [](std::uint64_t generation, std::int32_t pid, std::string hash) {
        return [=] { TrustedServicePeerIncarnation(generation, pid, hash, identity()); };
    };
    expectVerdicts({
        {"generation 1, process 1", make(1, 1, hashOf('a')), accepted},
        {"generation 0 and a bad hash", make(0, 1, "bad"), malformed},
        {"process 0 and a bad hash", make(1, 0, "bad"), malformed},
        {"negative process", make(1, -1, hashOf('a')), malformed},
        {"bad hash", make(1, 1, std::string(64, 'A')), badField("peer.auditTokenBindingHash")},
    });
}

// With no active records, latest must equal retired-through. Otherwise there are one or two
// records with distinct generations, each above retired-through and not above latest, and one of
// them must be latest itself. Gaps are allowed: 7 and 5 with latest 7 and retired-through 4 pass
// without a 6, but 6 and 5 fail because 7 is not among them.
TEST(ServiceReplacementRecords, ObservationGenerationRules) {
    const auto make = [](std::uint64_t latest, std::uint64_t retired, std::vector<std::uint64_t> generations) {
        return [=] {
            std::vector<TrustedServiceObservedPeer> records;
            // The records are built inside the deferred lambda in the order given, so {7, 5} also
            // shows that the constructor takes them unsorted.
            for (const auto g : generations) records.push_back(observed(g));
            observation(latest, retired, records);
        };
    };
    expectVerdicts({
        {"latest 5, retired 5, none", make(5, 5, {}), accepted},
        {"latest 6, retired 5, none", make(6, 5, {}), malformed},
        {"latest below retired", make(4, 5, {}), malformed},
        {"7 and 5 of latest 7", make(7, 4, {7, 5}), accepted},
        {"6 and 5 of latest 7", make(7, 4, {6, 5}), malformed},
        {"7 and 7", make(7, 4, {7, 7}), malformed},
        {"one at retired-through", make(7, 5, {7, 5}), malformed},
        {"one above latest", make(7, 4, {8}), malformed},
        {"three records", make(7, 3, {5, 6, 7}), malformed},
    });
    // Calls the constructor directly, since the observation fixture always supplies a well-formed
    // hash. The generations are valid here, leaving the hash as the only reason to refuse.
    EXPECT_EQ(verdictOf([] { TrustedServiceReplacementObservation("A", 5, 5, {}, std::nullopt); }),
              badField("observation.protectedServiceIncarnationHash"));

    // Given as 7 then 5, read back as 5 then 7: callers may rely on ascending generations whatever
    // the input order.
    const auto sorted = observation(7, 4, {observed(7), observed(5)});
    ASSERT_EQ(sorted.activePeers().size(), 2u);
    EXPECT_EQ(sorted.activePeers()[0].machServiceGeneration(), 5u);
    EXPECT_EQ(sorted.activePeers()[1].machServiceGeneration(), 7u);
    // The single-peer accessors answer only when there is exactly one record. Two records and none
    // both give an empty result, so an empty result does not mean that no peer is active.
    for (const auto& none : {sorted, observation(5, 5)}) {
        EXPECT_FALSE(none.activePeer());
        EXPECT_FALSE(none.activePeerRecord());
    }
    // A peer whose process is gone still counts as the active peer. Its state belongs to the
    // observed record and not to the incarnation, which is why the peer equals that of observed(5)
    // with the default alive state.
    const auto single = observation(5, 4, {observed(5, State::gone)});
    ASSERT_TRUE(single.activePeerRecord());
    EXPECT_EQ(single.activePeerRecord()->processState(), State::gone);
    EXPECT_EQ(single.activePeer(), observed(5).peer());
}

// An initial registration needs a baseline without active peers and names no prior peer. A
// replacement needs a baseline with exactly one active peer and must name that very peer. Neither
// form accepts a mismatch, even when the baseline and the prior peer are each valid alone.
TEST(ServiceReplacementRecords, IntentPriorPeerIsTheBaselinesSingleLivePeer) {
    const auto make = [](Operation operation, TrustedServiceReplacementObservation baseline,
                         std::optional<TrustedServicePeerIncarnation> prior, std::string id = "intent-1") {
        return [=] { TrustedServiceReplacementIntent(id, Phase::completed, operation, identity(), baseline, prior); };
    };
    const auto onePeer = observation(5, 4, {observed(5)});
    // Valid as an observation, since 4 and 5 both lie above retired-through 3. The refusal below
    // therefore comes from the intent, which cannot single out one peer among two.
    const auto twoPeers = observation(5, 3, {observed(4), observed(5)});
    // Same generation, process and build as observed(5), with only the audit hash changed. It
    // shows that the prior peer is compared as a whole and not by generation or process identifier
    // alone.
    const auto otherAudit = TrustedServicePeerIncarnation(5, 105, hashOf('b'), identity());
    expectVerdicts({
        {"initial from no peer", make(Operation::initialRegistration, observation(5, 5), std::nullopt), accepted},
        {"initial over a live peer", make(Operation::initialRegistration, onePeer, std::nullopt), malformed},
        {"initial over a live peer, naming it", make(Operation::initialRegistration, onePeer, observed(5).peer()),
         malformed},
        {"replacement of the live peer", make(Operation::replaceExisting, onePeer, observed(5).peer()), accepted},
        {"replacement naming another audit token", make(Operation::replaceExisting, onePeer, otherAudit), malformed},
        {"replacement without prior peer", make(Operation::replaceExisting, onePeer, std::nullopt), malformed},
        {"replacement from no peer", make(Operation::replaceExisting, observation(5, 5), std::nullopt), malformed},
        {"baseline with two peers", make(Operation::replaceExisting, twoPeers, observed(5).peer()), malformed},
        {"bad identifier", make(Operation::initialRegistration, observation(5, 5), std::nullopt, "a..b"),
         badField("intent.intentID")},
    });
}

// Of the eight combinations of operation, effect and predecessor, three are valid. An initial
// registration only registers, with no predecessor. A replacement first unregisters, with no
// predecessor, and then registers, naming a predecessor hash. A predecessor that is present but
// badly formed is reported by field name.
TEST(ServiceReplacementRecords, CapabilityPredecessorRule) {
    const auto make = [](Operation operation, Effect effect, std::optional<std::string> predecessor) {
        // The capability's own hash stays fixed and well formed, so a bad field can only come from
        // the predecessor.
        return [=] { capability(operation, effect, predecessor, 'c'); };
    };
    expectVerdicts({
        {"initial register", make(Operation::initialRegistration, Effect::register_, std::nullopt), accepted},
        {"initial register after something", make(Operation::initialRegistration, Effect::register_, hashOf('p')),
         malformed},
        {"initial unregister", make(Operation::initialRegistration, Effect::unregister, std::nullopt), malformed},
        {"initial unregister after something", make(Operation::initialRegistration, Effect::unregister, hashOf('p')),
         malformed},
        {"replacement unregister", make(Operation::replaceExisting, Effect::unregister, std::nullopt), accepted},
        {"replacement unregister after something", make(Operation::replaceExisting, Effect::unregister, hashOf('p')),
         malformed},
        {"replacement register alone", make(Operation::replaceExisting, Effect::register_, std::nullopt), malformed},
        {"replacement register after unregister", make(Operation::replaceExisting, Effect::register_, hashOf('p')),
         accepted},
        {"bad predecessor", make(Operation::replaceExisting, Effect::register_, "P"),
         badField("effectOwner.predecessorCapabilityHash")},
    });
}

// Registering needs an intent in the register-armed phase; unregistering needs a prepared intent
// that replaces an existing peer. The owner capability is optional, but when given it must match
// the claim's intent identifier, operation and effect.
TEST(ServiceReplacementRecords, ClaimNeedsThePhaseOfItsEffect) {
    const auto make = [](TrustedServiceReplacementIntent intent, Effect effect,
                         std::optional<TrustedServiceEffectOwnerCapability> owner) {
        return [=] { TrustedServiceEffectClaim(intent, effect, owner); };
    };
    const auto unregisterOwner = capability(Operation::replaceExisting, Effect::unregister, std::nullopt, 'u');
    // Its predecessor, hashOf('u'), is the capability hash of unregisterOwner above, so the two
    // form the unregister-then-register chain of one replacement.
    const auto registerOwner = capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'c');
    // Differs from unregisterOwner only in the intent identifier, so that alone causes the refusal
    // in its row.
    const auto foreign = capability(Operation::replaceExisting, Effect::unregister, std::nullopt, 'u', 's', "intent-2");
    expectVerdicts({
        {"register on armed", make(replacement(Phase::registerArmed), Effect::register_, registerOwner), accepted},
        {"register on prepared", make(replacement(Phase::prepared), Effect::register_, std::nullopt), malformed},
        {"register on completed", make(replacement(Phase::completed), Effect::register_, std::nullopt), malformed},
        {"unregister on prepared", make(replacement(Phase::prepared), Effect::unregister, unregisterOwner), accepted},
        {"unregister on armed", make(replacement(Phase::registerArmed), Effect::unregister, std::nullopt), malformed},
        {"unregister of an initial registration", make(initial(Phase::prepared), Effect::unregister, std::nullopt),
         malformed},
        {"owner of another intent", make(replacement(Phase::prepared), Effect::unregister, foreign), malformed},
        {"owner of another effect", make(replacement(Phase::registerArmed), Effect::register_, unregisterOwner),
         malformed},
        {"owner of another operation", make(initial(Phase::registerArmed), Effect::register_, registerOwner),
         malformed},
    });
}

// These texts are the form used in JSON: lower case, with hyphens between words. Matching is
// case-sensitive and does not accept the C++ spelling of an enumerator, so "aliveExact" gives an
// empty result where "alive-exact" gives a value. Renaming an enumerator must leave its text
// alone.
TEST(ServiceReplacementRecords, EnumerationTextsAreExact) {
    EXPECT_EQ(trustedServicePeerProcessState("alive-exact"), State::aliveExact);
    EXPECT_EQ(trustedServicePeerProcessState("identity-mismatch"), State::identityMismatch);
    EXPECT_FALSE(trustedServicePeerProcessState("Gone"));
    EXPECT_FALSE(trustedServicePeerProcessState("aliveExact"));
    EXPECT_EQ(trustedServiceReplacementIntentPhase("register-armed"), Phase::registerArmed);
    EXPECT_FALSE(trustedServiceReplacementIntentPhase("registerArmed"));
    EXPECT_EQ(trustedServiceRegistrationOperation("replace-existing"), Operation::replaceExisting);
    // The enumerator ends in an underscore because register is a reserved word in C++; the text
    // has none.
    EXPECT_EQ(trustedServiceExternalEffect("register"), Effect::register_);
    EXPECT_FALSE(trustedServiceExternalEffect("Register"));
}

// Equal records must hash alike, or a set could keep both copies. Each set is given three values
// of which two are equal, so 2 elements must remain.
TEST(ServiceReplacementRecords, HashingFollowsEquality) {
    std::unordered_set<TrustedServicePeerIncarnation> peers{observed(5).peer(), observed(5).peer(), observed(6).peer()};
    EXPECT_EQ(peers.size(), 2u);
    // The third build differs from the others only in its executable hash, which must be enough to
    // keep it apart.
    std::unordered_set<TrustedServiceSignedBuildIdentity> builds{identity("1"), identity("1"), identity("1", 'f')};
    EXPECT_EQ(builds.size(), 2u);
}

// MARK: - JSON form

TEST(ServiceReplacementRecordsJson, WritesKeysInTheListedOrder) {
    // The expected strings below fix key order, spelling and the absence of whitespace. Reordering
    // the members of a record breaks this test even though the result would still decode.
    const auto intent = replacement(Phase::registerArmed);
    const std::string build = R"({"teamIdentifier":"5RVD8K2LQT","bundleIdentifier":"com.vorne.orvel.TrustedSyncAgent",)"
                              R"("build":"1.0.0","signingIdentifier":"com.vorne.orvel.TrustedSyncAgent",)"
                              R"("designatedRequirementHash":")" +
                              hashOf('d') + R"(","codeDirectoryHash":")" + hashOf('c') + R"(","executableHash":")" +
                              hashOf('e') + R"("})";
    // The expected text spells out the team identifier, while the fixtures take it from the
    // library's constant. With another team configured the strings cannot match, so the test is
    // skipped, not failed.
    if (trusted_ipc::TrustedXPC::teamIdentifier != "5RVD8K2LQT") GTEST_SKIP() << "built for another team";
    const std::string peerText = R"({"machServiceGeneration":5,"processIdentifier":105,"auditTokenBindingHash":")" +
                                 hashOf('a') + R"(","signedBuild":)" + build + "}";
    // Checked on its own first because peerText is used twice more below, as the baseline's active
    // peer and as the prior peer.
    EXPECT_EQ(observed(5).peer().encoded(), peerText);
    // Taken from the record's own encoding, so the next check pins where this member sits, not its
    // content. The layout of a build identity is already pinned through peerText.
    const auto expectedBuild = intent.expectedReplacement().encoded();
    EXPECT_EQ(intent.encoded(), R"({"intentID":"intent-1","phase":"register-armed","operation":"replace-existing",)"
                                R"("expectedReplacement":)" +
                                    expectedBuild + R"(,"baseline":{"protectedServiceIncarnationHash":")" +
                                    hashOf('1') +
                                    R"(","latestMachServiceGeneration":5,"retiredThroughMachServiceGeneration":4,)"
                                    R"("activePeerRecords":[{"peer":)" +
                                    peerText + R"(,"processState":"alive-exact"}]},"priorPeer":)" + peerText + "}");
    const auto owner = capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'c');
    EXPECT_EQ(owner.encoded(), R"({"intentID":"intent-1","operation":"replace-existing","effect":"register",)"
                               R"("ownerSessionBindingHash":")" +
                                   hashOf('s') +
                                   R"(","attemptID":"attempt-1",)"
                                   R"("predecessorCapabilityHash":")" +
                                   hashOf('u') + R"(","capabilityHash":")" + hashOf('c') + R"("})");
    // An absent owner capability leaves out its key altogether; it is not written as null.
    EXPECT_EQ(TrustedServiceEffectClaim(intent, Effect::register_, std::nullopt).encoded(),
              R"({"intent":)" + intent.encoded() + R"(,"effect":"register"})");
}

TEST(ServiceReplacementRecordsJson, AcceptedRecordsRoundTrip) {
    const auto armed = replacement(Phase::registerArmed);
    const auto owner = capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'c');
    const TrustedServiceEffectClaim claim(armed, Effect::register_, owner);
    // A claim contains the intent and the capability, and through the intent the baseline, peers
    // and builds, so this one comparison runs the nested decoders too.
    EXPECT_EQ(TrustedServiceEffectClaim::decode(claim.encoded()), claim);
    EXPECT_EQ(TrustedServiceReplacementIntent::decode(initial().encoded()), initial());
    EXPECT_EQ(TrustedServiceEffectOwnerCapability::decode(owner.encoded()), owner);
    // Two active peers in different states plus a prior process state, so the optional member and
    // the per-peer states both have to survive the trip.
    const auto two = observation(7, 4, {observed(5, State::gone), observed(7)}, State::gone);
    EXPECT_EQ(TrustedServiceReplacementObservation::decode(two.encoded()), two);
    EXPECT_EQ(TrustedServiceSignedBuildIdentity::decode(identity().encoded()), identity());
    EXPECT_EQ(TrustedServicePeerIncarnation::decode(observed(9).peer().encoded()), observed(9).peer());

    // No prior process state: no key; null reads as absent; unknown keys are ignored.
    const auto none = observation(5, 5);
    EXPECT_EQ(none.encoded().find("priorPeerProcessState"), std::string::npos);
    auto withNull = none.encoded();
    // Inserting at size() - 1 places the new members just before the closing brace. The leading
    // comma is right because the object already has members.
    withNull.insert(withNull.size() - 1, R"(,"priorPeerProcessState":null,"extra":[1])");
    EXPECT_EQ(TrustedServiceReplacementObservation::decode(withNull), none);
}

// A reply that breaks a record's rules is refused when it is read, not only
// when it is built.
TEST(ServiceReplacementRecordsJson, DecodingRunsTheValidatingConstructors) {
    // Edits the first match in a copy of the text. A text that is not found is recorded as a
    // failure, so a change of encoding cannot leave a case decoding unedited input unnoticed.
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const auto prepared = replacement();
    // Includes the leading comma, so that cutting it out leaves valid JSON. The refusal then comes
    // from the intent's rule and not from the parser.
    const auto priorKey = std::string(R"(,"priorPeer":)") + observed(5).peer().encoded();
    const auto two = observation(7, 4, {observed(5), observed(7)});
    // These fragments have to match the array elements byte for byte, since they are searched for
    // inside the encoded observation.
    const auto five = observed(5).toJson().dump();
    const auto seven = observed(7).toJson().dump();
    const auto six = observed(6).toJson().dump();
    struct DecodeCase {
        const char* name;
        std::function<void()> decode;
        Verdict expected;
    };
    // The lambdas capture by reference, which is sound because they run in the loop below while
    // the locals are still alive.
    const std::vector<DecodeCase> cases = {
        {"replacement without prior peer",
         [&] { TrustedServiceReplacementIntent::decode(replace(prepared.encoded(), priorKey, "")); }, malformed},
        {"three active peers",
         [&] {
             // Generations 5, 6 and 7 are distinct, above retired-through 4 and include latest 7,
             // so the number of records is the only rule broken.
             TrustedServiceReplacementObservation::decode(
                 replace(two.encoded(), "[" + five + "," + seven + "]", "[" + five + "," + six + "," + seven + "]"));
         },
         malformed},
        {"capability with a bad hash",
         [&] {
             const auto owner = capability(Operation::replaceExisting, Effect::unregister, std::nullopt, 'c');
             // The replacement has the right length and is wrong only in case. The session hash is
             // built from 's', so the first match is the capability hash.
             TrustedServiceEffectOwnerCapability::decode(replace(owner.encoded(), hashOf('c'), std::string(64, 'C')));
         },
         badField("effectOwner.capabilityHash")},
        {"claim to register a prepared intent",
         [&] { TrustedServiceEffectClaim::decode(R"({"intent":)" + prepared.encoded() + R"(,"effect":"register"})"); },
         malformed},
    };
    for (const auto& c : cases) EXPECT_EQ(verdictOf(c.decode), c.expected) << c.name;

    // The constructor keeps the active records sorted by generation: a reply
    // that lists them in another order reads as the same observation.
    const auto unsorted = replace(two.encoded(), "[" + five + "," + seven + "]", "[" + seven + "," + five + "]");
    EXPECT_EQ(verdictOf([&] { static_cast<void>(TrustedServiceReplacementObservation::decode(unsorted)); }),
              accepted);
    // Comparing the records and then their encodings shows that the input order leaves no trace,
    // in memory or in the text written back.
    EXPECT_EQ(TrustedServiceReplacementObservation::decode(unsorted), two);
    EXPECT_EQ(TrustedServiceReplacementObservation::decode(unsorted).encoded(), two.encoded());
}

// Faults of form are raised by the JSON reader before a record is built. A required key that is
// absent is missingKey, but one set to null is wrongType. An unknown enumeration text such as
// "Unregister" is wrongType as well.
TEST(ServiceReplacementRecordsJson, MalformedJsonIsTheReadersError) {
    const auto owner = capability(Operation::replaceExisting, Effect::unregister, std::nullopt, 'c').encoded();
    const auto replace = [&](const std::string& from, const std::string& to) {
        auto text = owner;
        // The text to change must be present: with npos as the position, replace throws
        // std::out_of_range and the test fails.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    using Case = platform::json::JsonError::Case;
    const std::vector<std::pair<std::string, Case>> cases = {
        {replace(R"("attemptID":"attempt-1",)", ""), Case::missingKey},
        {replace(R"("attemptID":"attempt-1")", R"("attemptID":7)"), Case::wrongType},
        {replace(R"("effect":"unregister")", R"("effect":"Unregister")"), Case::wrongType},
        {replace(R"("attemptID":"attempt-1")", R"("attemptID":null)"), Case::wrongType},
        {"{", Case::invalidJson},
    };
    for (const auto& [text, expected] : cases) {
        try {
            TrustedServiceEffectOwnerCapability::decode(text);
            // Reached only if decoding returned normally, which would otherwise pass silently
            // because the expectation sits in the handler.
            ADD_FAILURE() << "decoded " << text;
        } catch (const platform::json::JsonError& error) {
            EXPECT_EQ(error.errorCase(), expected) << text;
        }
    }
    const auto peerText = observed(5).peer().encoded();
    // Number limits follow the C++ types. 2147483648 is one more than a 32-bit signed process
    // identifier can hold, and a generation is unsigned and whole, so neither -5 nor 5.5 is
    // readable.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {R"("processIdentifier":105)", R"("processIdentifier":2147483648)"},
             {R"("machServiceGeneration":5)", R"("machServiceGeneration":-5)"},
             {R"("machServiceGeneration":5)", R"("machServiceGeneration":5.5)"}}) {
        auto text = peerText;
        text.replace(text.find(from), from.size(), to);
        EXPECT_THROW(TrustedServicePeerIncarnation::decode(text), platform::json::JsonError) << to;
    }
}

// The optional members close their records: an observation's prior process
// state after the peers, a claim's owner capability after the effect.
TEST(ServiceReplacementRecordsJson, OptionalMembersComeLast) {
    // The expected array uses the peers' own JSON, so this test fixes the place of the members
    // around them and not the layout of a peer.
    const auto peerFive = observed(5, State::gone).toJson().dump();
    const auto peerSeven = observed(7).toJson().dump();
    const auto two = observation(7, 4, {observed(5, State::gone), observed(7)}, State::gone);
    EXPECT_EQ(two.encoded(), R"({"protectedServiceIncarnationHash":")" + hashOf('1') +
                                 R"(","latestMachServiceGeneration":7,"retiredThroughMachServiceGeneration":4,)"
                                 R"("activePeerRecords":[)" +
                                 peerFive + "," + peerSeven +
                                 R"(],"priorPeerProcessState":"gone"})");
    const auto armed = replacement(Phase::registerArmed);
    const auto owner = capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'c');
    // Complements the encoding of a claim without an owner: the same leading keys, with
    // ownerCapability added before the closing brace.
    EXPECT_EQ(TrustedServiceEffectClaim(armed, Effect::register_, owner).encoded(),
              R"({"intent":)" + armed.encoded() + R"(,"effect":"register","ownerCapability":)" + owner.encoded() +
                  "}");
}

// An optional member written as null reads as absent.
TEST(ServiceReplacementRecordsJson, NullOptionalMembersReadAsAbsent) {
    const auto withNull = [](std::string text, const std::string& key) {
        // Appends the key before the closing brace. It must not be in the text already, so each
        // record used below is built without that optional member.
        text.insert(text.size() - 1, ",\"" + key + "\":null");
        return text;
    };
    const auto first = initial();
    EXPECT_EQ(TrustedServiceReplacementIntent::decode(withNull(first.encoded(), "priorPeer")), first);
    const auto owner = capability(Operation::initialRegistration, Effect::register_, std::nullopt, 'c');
    // The null key lands after capabilityHash, although the encoder writes a predecessor before
    // it, so reading does not depend on key order.
    EXPECT_EQ(TrustedServiceEffectOwnerCapability::decode(withNull(owner.encoded(), "predecessorCapabilityHash")),
              owner);
    const TrustedServiceEffectClaim claim(initial(Phase::registerArmed), Effect::register_, std::nullopt);
    EXPECT_EQ(TrustedServiceEffectClaim::decode(withNull(claim.encoded(), "ownerCapability")), claim);
}

// Generations and process identifiers are JSON integers: a whole number
// written with a fraction or an exponent is the wrong kind.
TEST(ServiceReplacementRecordsJson, WholeNumbersWrittenAsFloatsAreRefused) {
    const auto peerText = observed(5).peer().encoded();
    const auto observationText = observation(5, 4, {observed(5)}).encoded();
    struct Case {
        std::string text;
        std::string from;
        std::string to;
        // Chooses the decoder: true reads the text as a peer incarnation, false as an observation.
        bool peer;
    };
    // Each replacement has the same value as the original, such as 1.05E2 for 105, so only the
    // notation can cause the refusal. A reader that converted through floating point would accept
    // them.
    const std::vector<Case> cases = {
        {peerText, R"("machServiceGeneration":5)", R"("machServiceGeneration":5.0)", true},
        {peerText, R"("machServiceGeneration":5)", R"("machServiceGeneration":5e0)", true},
        {peerText, R"("processIdentifier":105)", R"("processIdentifier":105.0)", true},
        {peerText, R"("processIdentifier":105)", R"("processIdentifier":1.05E2)", true},
        {observationText, R"("latestMachServiceGeneration":5)", R"("latestMachServiceGeneration":5.0)", false},
        {observationText, R"("retiredThroughMachServiceGeneration":4)",
         R"("retiredThroughMachServiceGeneration":4e0)", false},
    };
    for (const auto& c : cases) {
        auto text = c.text;
        const auto at = text.find(c.from);
        // Fatal, unlike the other checks, because the replace below needs a valid position.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        try {
            if (c.peer) {
                TrustedServicePeerIncarnation::decode(text);
            } else {
                TrustedServiceReplacementObservation::decode(text);
            }
            ADD_FAILURE() << "decoded " << c.to;
        } catch (const platform::json::JsonError& error) {
            // The case is checked as well as the type, so an invalidJson error would not pass:
            // these texts are valid JSON with a number of the wrong kind.
            EXPECT_EQ(error.errorCase(), platform::json::JsonError::Case::wrongType) << c.to;
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model
