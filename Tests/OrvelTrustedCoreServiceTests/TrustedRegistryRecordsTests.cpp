/*
 * Checks the JSON forms of the authority registry's records and state, the payload that a
 * registration signature covers, and the text keys for checkouts and resources. Fixtures become
 * bytes and digests through TrustedActivationCanonical and return through decoded, with literal
 * expectations on the way so that both directions cannot agree on a wrong form. Altered texts then
 * settle what is refused, what is ignored and what reads as absent. One test takes the state
 * through the activation store's envelope, and the signing tests rely on a decoded record giving
 * the same payload bytes again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "RegistryRecordTestSupport.hpp"

namespace orvel::registry_records_test {
namespace {

namespace service = trusted_core_service;
using activation_test::expectActivationError;
using activation_test::invalidRequest;
using platform::json::JsonError;
using registry_test::registryAuthorization;
using registry_test::registryDescriptor;
using registry_test::registryEvidence;
using registry_test::registryHandle;
using registry_test::registryPreflight;
using service::Json;
using service::TrustedActivationCanonical;
using service::TrustedAuthorityRegistryKeys;
using service::TrustedAuthorityRegistryState;
using service::TrustedRegistryActivation;
using service::TrustedRegistryPendingSwitch;
using service::TrustedRegistryResource;
using service::TrustedUnifiedAuthorityActivationHandle;
using service::TrustedUnifiedAuthorityCutoverEvidence;
using service::TrustedUnifiedAuthorityDescriptor;
using service::TrustedUnifiedAuthorityRegistrationAuthorization;
using service::TrustedUnifiedAuthorityRegistryReceipt;
using service::TrustedUnifiedAuthorityTargetPreflight;
using service::TrustedUnifiedScopedResourceKind;
using Action = TrustedUnifiedAuthorityRegistryReceipt::Action;

// Digests below were computed outside the code under test, over the literal
// bytes next to them.
constexpr const char* kGenesisHead = "600375baa28aabad501fec121f573fb385315d2b1aa38ea2e1704c044880f2f4";
// Serves as the descriptor's own expected bytes and as the nested "descriptor" member in the
// authorization and signing payload, so a nested record must be written exactly as it is when it
// stands alone.
constexpr const char* kDescriptorBytes =
    R"({"accountID":"acct","authorityID":"authority-a","checkoutID":"co1",)"
    R"("enrollmentAdapterCodeIdentity":"com.vorne.orvel.fskit","rootComponent":"authority-a"})";
// Digest of preflightBytes(). The cutover evidence carries it as targetPreflightDigest, so a
// changed preflight fixture also changes the evidence bytes and their digest.
constexpr const char* kPreflightDigest = "91c8b07a367603c75578303b81f6074fb45578ac9814d1ce540ebafa5b91e42f";

// Gives a text with the length of a SHA-256 digest in hex. Using another digit for each field
// makes two swapped hashes visible in the written bytes.
std::string hashes(char digit) { return std::string(64, digit); }

// Used alone for the preflight and nested inside the pending switch. The four hashes use the
// letters a to d, so each is recognisable in its place.
std::string preflightBytes() {
    return R"({"adapterCodeIdentity":"com.vorne.orvel.fskit","authorityID":"authority-b","enrollmentDigest":")" +
           hashes('a') + R"(","journalHeadHash":")" + hashes('d') + R"(","journalSequence":7,"recoveredGenerationID":")" +
           hashes('c') + R"(","recoveredViewHash":")" + hashes('b') + R"("})";
}

// Fills all seven optional fields, which OnlyOptionalKeysMayBeMissingOrNull needs in order to try
// each of them. The values are positional and several neighbours are texts, so their order has to
// follow the struct: previous authority first, then active authority, then epoch.
TrustedUnifiedAuthorityRegistryReceipt retiredReceipt() {
    return TrustedUnifiedAuthorityRegistryReceipt{"retire-1",    Action::resourceRetired,
                                                  "acct",        "co1",
                                                  "authority-a", "authority-b",
                                                  2,             TrustedUnifiedScopedResourceKind::mount,
                                                  "m1",          5,
                                                  hashes('e')};
}

// The coordinate "4:acct3:co1" is the key that belongs to the account and checkout beside it. The
// optional previousAuthorityID is set here; tests that need it absent reset it on a copy.
TrustedRegistryPendingSwitch pendingSwitch() {
    return TrustedRegistryPendingSwitch{"stage-1",     hashes('f'),   "4:acct3:co1", "acct", "co1",
                                        "authority-a", "authority-b", 2,             registryPreflight()};
}

// Reads the record with no store envelope around it, so what passes or fails here is decided by
// the record's own reading rules.
template <typename Record>
Record decoded(const std::string& bytes) {
    return service::TrustedUnifiedCanonical::decode<Record>(bytes);
}

// One record of each kind: its canonical bytes, written out, and the digest
// of those bytes; the bytes decode back to the record.
struct RegistryRecordBytesCase {
    const char* name;
    // The two functions hide the record type, which lets records of ten different types share one
    // vector and one checking loop.
    std::function<std::string()> encode;
    std::function<bool(const std::string&)> decodesBack;
    std::string bytes;
    const char* digest;
};

template <typename Record>
RegistryRecordBytesCase recordCase(const char* name, Record record, std::string bytes, const char* digest) {
    // Both lambdas capture the record by value. The parameter is gone once this function returns,
    // and the functions are called later from the test's loop.
    return {name, [record] { return TrustedActivationCanonical::data(record); },
            [record](const std::string& text) { return decoded<Record>(text) == record; }, std::move(bytes), digest};
}

// The literals also settle details of the format. Object keys are sorted, but arrays keep their
// given order: the evidence lists "mount:m1" before "lease:l-10". The slashes in "nonce/1" and in
// the Base64 text "+/+/" are written without a backslash. The signing payload has a "domain" key
// that the authorization lacks, and it has no "signature".
TEST(TrustedRegistryRecordsCoding, EveryRecordHasItsCanonicalBytesAndDigest) {
    const std::string descriptor = kDescriptorBytes;
    // Order matters here, because the checks after the loop pick the descriptor, evidence and
    // resource digests by position: 0, 5 and 8. A row inserted earlier in the list shifts them.
    const std::vector<RegistryRecordBytesCase> cases{
        recordCase("descriptor", registryDescriptor(), descriptor,
                   "9255bb0124a8df092d85c587e43b4cfa283259509a9fafb7ea4e5fa53aa4945a"),
        recordCase("registration authorization", registryAuthorization(),
                   R"({"authorizationNonce":"nonce/1","descriptor":)" + descriptor +
                       R"(,"expiresAtMilliseconds":1700086400000,"issuedAtMilliseconds":1700000000000,)"
                       R"("operationID":"register-1","signature":"+/+/"})",
                   "1456ff2ac2170e53deab637f18f00d39aca2488781d3919f82ce061b3c2d31b0"),
        recordCase("signing payload", registryAuthorization().unsignedPayload(),
                   R"({"authorizationNonce":"nonce/1","descriptor":)" + descriptor +
                       R"(,"domain":"quillbank-unified-authority-registration-v1","expiresAtMilliseconds":1700086400000,)"
                       R"("issuedAtMilliseconds":1700000000000,"operationID":"register-1"})",
                   "87362716f6ab065c979c56e51034c757cabf5acdcddaa15169b15a8cc7ed657e"),
        recordCase("activation handle", registryHandle(),
                   R"({"accountID":"acct","activationEpoch":3,"authorityID":"authority-a","checkoutID":"co1",)"
                   R"("enrollmentAdapterCodeIdentity":"com.vorne.orvel.fskit","rootComponent":"authority-a"})",
                   "54672e39d395484069b503783d89906cb5047393a3e66f544ede9c8c3668d253"),
        recordCase("target preflight", registryPreflight(), preflightBytes(), kPreflightDigest),
        recordCase("cutover evidence", registryEvidence(),
                   R"({"filesystemCutoverReceiptHash":")" + hashes('3') +
                       R"(","retainedOldResourceKeys":["mount:m1","lease:l-10"],"sourceDrainReceiptHash":")" +
                       hashes('1') +
                       R"(","stagedOperationID":"stage-1","targetAuthorityID":"authority-b","targetMountReceiptHash":")" +
                       hashes('2') + R"(","targetPreflightDigest":")" + kPreflightDigest + R"("})",
                   "b392705103aff4d95cb436ccf14aec508603c2c9b1add742a6ba394a5e83e9e9"),
        recordCase("registry receipt", retiredReceipt(),
                   R"({"accountID":"acct","action":"resourceRetired","activationEpoch":2,"activeAuthorityID":"authority-b",)"
                   R"("authorityReceiptHash":")" +
                       hashes('e') +
                       R"(","checkoutID":"co1","operationID":"retire-1","previousAuthorityID":"authority-a",)"
                       R"("resourceID":"m1","resourceKind":"mount","revision":5})",
                   "6eeb215c686915188581b83c9db6b520c0551bc6d4231c75c1d07b63c0976911"),
        recordCase("activation", TrustedRegistryActivation{"authority-b", 2}, R"({"authorityID":"authority-b","epoch":2})",
                   "99432c8efd7770146e5fb2fde14fa49527664fcc0b719b1b328a67dea04fa2c9"),
        recordCase("resource", TrustedRegistryResource{TrustedUnifiedScopedResourceKind::mount, "m1", "authority-a", 1},
                   R"({"authorityID":"authority-a","epoch":1,"kind":"mount","resourceID":"m1"})",
                   "cab25f5cd43c1ca2e811aea3bc15d94ed55cef402863ebde0c20a9420d59488c"),
        recordCase("pending switch", pendingSwitch(),
                   R"({"accountID":"acct","checkoutID":"co1","coordinate":"4:acct3:co1","digest":")" + hashes('f') +
                       R"(","previousAuthorityID":"authority-a","stagedOperationID":"stage-1",)"
                       R"("targetAuthorityID":"authority-b","targetEpoch":2,"targetPreflight":)" +
                       preflightBytes() + "}",
                   "327027ec367ba14547f0d76942bf8261428bbcdb940138c9e30fe566d0b6252a"),
    };
    for (const auto& c : cases) {
        const std::string bytes = c.encode();
        EXPECT_EQ(bytes, c.bytes) << c.name;
        // Hashes the literal text with the plain SHA-256 helper. This ties the literal digest to
        // the literal bytes, whatever the encoder does.
        EXPECT_EQ(trusted_ipc::TrustedIPCSHA256::hex(c.bytes), c.digest) << c.name;
        EXPECT_EQ(TrustedActivationCanonical::digest(bytes), c.digest) << c.name;
        // Decodes the literal text and not the encoder's output, so the reader is tested
        // independently of the writer.
        EXPECT_TRUE(c.decodesBack(c.bytes)) << c.name;
    }

    // The digests the registry uses as request digests are these same values.
    EXPECT_EQ(registryDescriptor().digest(), cases[0].digest);
    EXPECT_EQ(registryPreflight().digest(), kPreflightDigest);
    EXPECT_EQ(registryEvidence().digest(), cases[5].digest);
    EXPECT_EQ((TrustedRegistryResource{TrustedUnifiedScopedResourceKind::mount, "m1", "authority-a", 1}.digest()),
              cases[8].digest);
}

TEST(TrustedRegistryRecordsCoding, TheGenesisStateHasTheGenesisHeadAndEmptyObjects) {
    EXPECT_EQ(TrustedAuthorityRegistryState::genesisHeadHash(), kGenesisHead);
    // The head hash of a registry without operations is the SHA-256 of a fixed text, not of an
    // empty input or of the empty state.
    EXPECT_EQ(trusted_ipc::TrustedIPCSHA256::hex(std::string_view("authority-registry-genesis")), kGenesisHead);
    // Empty maps are written as {} and not left out, and the revision starts at 0. The reader
    // requires these keys, so leaving one out would make the state unreadable.
    const std::string bytes = std::string(R"({"active":{},"authorities":{},"digests":{},"headHash":")") + kGenesisHead +
                              R"(","lastEpoch":{},"operations":{},"pendingSwitches":{},"resources":{},"revision":0})";
    EXPECT_EQ(TrustedActivationCanonical::data(TrustedAuthorityRegistryState::genesis()), bytes);
    EXPECT_EQ(TrustedActivationCanonical::digest(bytes),
              "66d821c64e7b3eaaf647ed2cae83ad2800f74392fca18aad75bd4c02bddf2888");
    EXPECT_EQ(TrustedActivationCanonical::data(decoded<TrustedAuthorityRegistryState>(bytes)), bytes);
}

// The state's maps are written in the canonical key order, which reads runs
// of digits as numbers: the std::map holds "10:..." before "9:...", the bytes
// the other way round.
TEST(TrustedRegistryRecordsCoding, MapMembersFollowTheNumericKeyOrder) {
    TrustedAuthorityRegistryState state = TrustedAuthorityRegistryState::genesis();
    // The count in front is the number of characters: "abcdefghi" has nine and "abcdefghij" ten.
    // This gives two keys whose order depends on whether digits are compared as characters or as
    // numbers.
    const std::string nine = TrustedAuthorityRegistryKeys::coordinate("abcdefghi", "c");
    const std::string ten = TrustedAuthorityRegistryKeys::coordinate("abcdefghij", "c");
    ASSERT_EQ(nine, "9:abcdefghi1:c");
    ASSERT_EQ(ten, "10:abcdefghij1:c");
    state.lastEpoch = {{ten, 2}, {nine, 1}, {"4:acct3:co1", 1}};
    // Tests the same rule with the number at the end of the key. Character order would put "op-10"
    // before "op-9", while the canonical order is "Op-1", "op-9", "op-10".
    state.digests = {{"op-10", hashes('1')}, {"op-9", hashes('2')}, {"Op-1", hashes('3')}};
    // Confirms the premise: the std::map starts with "10:..." because '1' sorts before '9'. If the
    // map already had the numeric order, the check on the bytes would prove nothing.
    ASSERT_EQ(state.lastEpoch.begin()->first, ten);

    const std::string bytes = TrustedActivationCanonical::data(state);
    EXPECT_NE(bytes.find(R"("lastEpoch":{"4:acct3:co1":1,"9:abcdefghi1:c":1,"10:abcdefghij1:c":2})"),
              std::string::npos)
        << bytes;
    EXPECT_NE(bytes.find(R"("digests":{"Op-1":")" + hashes('3') + R"(","op-9":")" + hashes('2') + R"(","op-10":")" +
                         hashes('1') + R"("})"),
              std::string::npos)
        << bytes;
    // The reader fills std::maps again, which restores their own order, and the writer must then
    // return to the numeric one. Equal bytes show that the order in memory does not leak into the
    // stored form.
    EXPECT_EQ(TrustedActivationCanonical::data(decoded<TrustedAuthorityRegistryState>(bytes)), bytes);
}

// A populated state decodes to maps equal to the ones it was written from.
TEST(TrustedRegistryRecordsCoding, APopulatedStateReadsBackWhole) {
    // Puts at least one entry in each of the seven maps, so a map that the writer or reader skips
    // cannot pass as empty. The head hash is 64 times 'e' and still reads back, so decoding does
    // not recompute it from the entries.
    TrustedAuthorityRegistryState state = TrustedAuthorityRegistryState::genesis();
    state.revision = 5;
    state.headHash = hashes('e');
    state.authorities = {{"authority-a", registryDescriptor()}, {"authority-b", registryDescriptor("authority-b")}};
    state.active = {{"4:acct3:co1", TrustedRegistryActivation{"authority-a", 1}}};
    state.lastEpoch = {{"4:acct3:co1", 1}};
    state.pendingSwitches = {{"4:acct3:co1", pendingSwitch()}};
    state.resources = {{"mount:m1", TrustedRegistryResource{TrustedUnifiedScopedResourceKind::mount, "m1", "authority-a", 1}}};
    state.operations = {{"retire-1", retiredReceipt()}};
    state.digests = {{"retire-1", hashes('9')}};

    const auto back = decoded<TrustedAuthorityRegistryState>(TrustedActivationCanonical::data(state));
    // The fields are compared one by one, so a failure names the map that did not survive.
    EXPECT_EQ(back.revision, 5);
    EXPECT_EQ(back.headHash, hashes('e'));
    EXPECT_EQ(back.authorities, state.authorities);
    EXPECT_EQ(back.active, state.active);
    EXPECT_EQ(back.lastEpoch, state.lastEpoch);
    EXPECT_EQ(back.pendingSwitches, state.pendingSwitches);
    EXPECT_EQ(back.resources, state.resources);
    EXPECT_EQ(back.operations, state.operations);
    EXPECT_EQ(back.digests, state.digests);
}

// The receipt recoveryReceipt gives on a fresh root: only the six keys that
// are always present, no activation and no previous authority.
TEST(TrustedRegistryRecordsCoding, TheRecoveryReceiptOfAFreshRootHasExactlySixKeys) {
    // Starts from an empty receipt and sets six fields. The previous and active authority, the
    // epoch and the resource kind and ID stay unset, and their keys must not appear.
    TrustedUnifiedAuthorityRegistryReceipt receipt;
    receipt.operationID = "recovery-0";
    receipt.action = Action::recovered;
    // The account and checkout are optional to the reader, as OnlyOptionalKeysMayBeMissingOrNull
    // shows; they are among the six keys here because this receipt sets them.
    receipt.accountID = "acct";
    receipt.checkoutID = "co1";
    receipt.revision = 0;
    receipt.authorityReceiptHash = TrustedAuthorityRegistryState::genesisHeadHash();

    const std::string bytes = TrustedActivationCanonical::data(receipt);
    EXPECT_EQ(bytes, std::string(R"({"accountID":"acct","action":"recovered","authorityReceiptHash":")") + kGenesisHead +
                         R"(","checkoutID":"co1","operationID":"recovery-0","revision":0})");
    const Json value = platform::json::parseStrict(bytes);
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"accountID", "action", "authorityReceiptHash", "checkoutID", "operationID",
                                              "revision"}));
}

// Pending switches and receipts leave out an absent optional; they never
// write null.
TEST(TrustedRegistryRecordsCoding, AbsentOptionalsAreLeftOut) {
    TrustedRegistryPendingSwitch first = pendingSwitch();
    first.previousAuthorityID.reset();
    const std::string bytes = TrustedActivationCanonical::data(first);
    EXPECT_EQ(bytes.find("previousAuthorityID"), std::string::npos);
    // A plain text search is enough, since none of the fixture's values contains the word "null".
    EXPECT_EQ(bytes.find("null"), std::string::npos);
    EXPECT_EQ(decoded<TrustedRegistryPendingSwitch>(bytes), first);

    // The five empty braces are, in order, the previous authority, the active authority, the
    // epoch, the resource kind and the resource ID. The account and checkout are set, and so they
    // are written.
    TrustedUnifiedAuthorityRegistryReceipt registered{"register-1", Action::registered, "acct", "co1", {}, {}, {}, {}, {},
                                                       1, hashes('a')};
    EXPECT_EQ(TrustedActivationCanonical::data(registered),
              R"({"accountID":"acct","action":"registered","authorityReceiptHash":")" + hashes('a') +
                  R"(","checkoutID":"co1","operationID":"register-1","revision":1})");
}

// A stored state whose receipt writes an optional as null reads with the
// field absent, but its re-encoding differs from the stored bytes, so the
// store's canonical check refuses the envelope; without the null it passes.
TEST(TrustedRegistryRecordsCoding, ANullOptionalIsRefusedByTheStoresCanonicalCheck) {
    activation_test::ActivationRootFixture root;
    const service::TrustedActivationAtomicState<TrustedAuthorityRegistryState> store(root.configuration());

    TrustedAuthorityRegistryState state = TrustedAuthorityRegistryState::genesis();
    state.revision = 1;
    state.operations = {{"register-1", TrustedUnifiedAuthorityRegistryReceipt{"register-1", Action::registered, "acct",
                                                                              "co1", {}, {}, {}, {}, {}, 1, hashes('a')}}};
    state.digests = {{"register-1", hashes('b')}};
    const std::string canonical = TrustedActivationCanonical::data(state);
    // Ends just after the comma that follows "action". In the sorted order "activationEpoch" comes
    // next, so the null is inserted where the key belongs and the null itself is the only
    // departure from the canonical form.
    const std::string marker = R"("action":"registered",)";
    ASSERT_NE(canonical.find(marker), std::string::npos);
    std::string withNull = canonical;
    withNull.insert(withNull.find(marker) + marker.size(), R"("activationEpoch":null,)");

    // Computes the hash over exactly the state bytes it is given, so the hash also fits the text
    // with the null. What gives the null away is therefore the comparison of re-encoded bytes, not
    // a wrong hash.
    const auto envelope = [](const std::string& stateBytes) {
        return R"({"generation":0,"schemaVersion":2,"state":)" + stateBytes + R"(,"stateHash":")" +
               TrustedActivationCanonical::digest(stateBytes) + R"("})";
    };
    // The control case: a canonical state passes through decoding and encoding with its envelope
    // unchanged. Without it, the inequality at the end could come from a wrongly built envelope.
    EXPECT_EQ(store.envelopeBytes(store.decodeEnvelope(envelope(canonical))), envelope(canonical));

    // The null reads as absent...
    const auto read = decoded<TrustedAuthorityRegistryState>(withNull);
    EXPECT_FALSE(read.operations.at("register-1").activationEpoch.has_value());
    EXPECT_EQ(TrustedActivationCanonical::data(read), canonical);
    // ...so the bytes the store holds are not the canonical ones.
    EXPECT_NE(store.envelopeBytes(store.decodeEnvelope(envelope(withNull))), envelope(withNull));
}

// Texts of the two enumerations: exactly the raw values, letter case
// included, through decoding and through raw-value construction.
TEST(TrustedRegistryRecordsCoding, ActionAndKindTextsAreCaseSensitive) {
    const std::vector<std::pair<Action, const char*>> actions{
        {Action::registered, "registered"},           {Action::switchStaged, "switchStaged"},
        {Action::switchCommitted, "switchCommitted"}, {Action::switchAborted, "switchAborted"},
        {Action::resourceBound, "resourceBound"},     {Action::resourceRetired, "resourceRetired"},
        {Action::recovered, "recovered"},
    };
    const std::string receipt = TrustedActivationCanonical::data(retiredReceipt());
    // Puts another action text into an otherwise valid receipt, so a refusal can only come from
    // the action.
    const auto withAction = [&](const std::string& raw) {
        std::string bytes = receipt;
        const std::string old = R"("action":"resourceRetired")";
        bytes.replace(bytes.find(old), old.size(), R"("action":")" + raw + "\"");
        return bytes;
    };
    std::unordered_set<Action> seen;
    for (const auto& [action, raw] : actions) {
        EXPECT_EQ(service::rawValue(action), raw);
        // Checks the conversion directly, and the next line checks it through the decoder, so the
        // two ways of reading an action cannot drift apart.
        EXPECT_EQ(service::fromRawValue<Action>(raw), action) << raw;
        EXPECT_EQ(decoded<TrustedUnifiedAuthorityRegistryReceipt>(withAction(raw)).action, action) << raw;
        seen.insert(action);
    }
    // The table has seven rows, and a value entered twice would shrink the set, so this guards the
    // table itself.
    EXPECT_EQ(seen.size(), 7u);
    // Covers changed letter case, an underscore, a space before or after, and the empty text. The
    // reader neither trims nor folds case, so "recovered " is as unknown as "Recovered".
    for (const char* raw : {"Registered", "REGISTERED", "switchstaged", "SwitchCommitted", "switch_aborted",
                            "resourcebound", "Recovered", " recovered", "recovered ", ""}) {
        EXPECT_FALSE(service::fromRawValue<Action>(raw).has_value()) << raw;
        EXPECT_THROW(decoded<TrustedUnifiedAuthorityRegistryReceipt>(withAction(raw)), JsonError) << raw;
    }

    const std::vector<std::pair<TrustedUnifiedScopedResourceKind, const char*>> kinds{
        {TrustedUnifiedScopedResourceKind::mount, "mount"},
        {TrustedUnifiedScopedResourceKind::lease, "lease"},
        {TrustedUnifiedScopedResourceKind::openPin, "openPin"},
        {TrustedUnifiedScopedResourceKind::replay, "replay"},
        {TrustedUnifiedScopedResourceKind::releaseFence, "releaseFence"},
    };
    for (const auto& [kind, raw] : kinds) {
        EXPECT_EQ(service::fromRawValue<TrustedUnifiedScopedResourceKind>(raw), kind) << raw;
        const std::string bytes = std::string(R"({"authorityID":"a","epoch":1,"kind":")") + raw + R"(","resourceID":"r"})";
        EXPECT_EQ(decoded<TrustedRegistryResource>(bytes).kind, kind) << raw;
    }
    // "openpin" differs from the real text by one letter's case, and "fence" is only part of
    // "releaseFence"; neither matches, because the whole text is compared exactly.
    for (const char* raw : {"openpin", "OpenPin", "Mount", "releasefence", "fence", ""}) {
        EXPECT_FALSE(service::fromRawValue<TrustedUnifiedScopedResourceKind>(raw).has_value()) << raw;
        const std::string bytes = std::string(R"({"authorityID":"a","epoch":1,"kind":")") + raw + R"(","resourceID":"r"})";
        EXPECT_THROW(decoded<TrustedRegistryResource>(bytes), JsonError) << raw;
    }
}

// What the strict reader refuses in these records, and what it lets through
// (unknown keys; identifiers the registry itself refuses later).
TEST(TrustedRegistryRecordsCoding, DecodingRefusesMalformedJsonAndIgnoresUnknownKeys) {
    const std::string descriptor = kDescriptorBytes;
    // Changes the first occurrence, so "{" means the outermost brace. If the text is not there,
    // the expectation records which one was missing, and the replace call then throws
    // std::out_of_range, which does not count as the JsonError expected below.
    const auto replaced = [](std::string bytes, const std::string& from, const std::string& to) {
        const auto at = bytes.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        bytes.replace(at, from.size(), to);
        return bytes;
    };
    const std::string authorization = TrustedActivationCanonical::data(registryAuthorization());
    const std::string handle = TrustedActivationCanonical::data(registryHandle());
    const std::string evidence = TrustedActivationCanonical::data(registryEvidence());
    const std::string receipt = TrustedActivationCanonical::data(retiredReceipt());
    // The closures run later, inside EXPECT_THROW, and refer to the texts above by reference;
    // those texts have to outlive the list, as they do within this test.
    struct Refused {
        const char* name;
        std::function<void()> decode;
    };
    // Several rows hold a value that means the right thing in the wrong spelling. "-_-_" is the
    // URL-safe spelling of the bytes in "+/+/", and 1700000000000.0 and 17e11 both equal the
    // original time, yet a time has to be written as a plain integer. 9223372036854775808 is one
    // more than a signed 64-bit integer can hold. A duplicated key is refused outright, so no
    // reader has to choose between the two values.
    const std::vector<Refused> refused{
        {"descriptor without rootComponent",
         [&] { decoded<TrustedUnifiedAuthorityDescriptor>(replaced(descriptor, R"(,"rootComponent":"authority-a")", "")); }},
        {"descriptor with a duplicated key",
         [&] { decoded<TrustedUnifiedAuthorityDescriptor>(replaced(descriptor, "{", R"({"accountID":"other",)")); }},
        {"descriptor with a numeric identifier",
         [&] { decoded<TrustedUnifiedAuthorityDescriptor>(replaced(descriptor, R"("acct")", "7")); }},
        {"descriptor with a null identifier",
         [&] { decoded<TrustedUnifiedAuthorityDescriptor>(replaced(descriptor, R"("acct")", "null")); }},
        {"authorization without signature",
         [&] { decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(replaced(authorization, R"(,"signature":"+/+/")", "")); }},
        {"authorization with unpadded Base64",
         [&] { decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(replaced(authorization, R"("+/+/")", R"("+/8")")); }},
        {"authorization with URL-safe Base64",
         [&] { decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(replaced(authorization, R"("+/+/")", R"("-_-_")")); }},
        {"authorization with a fractional time",
         [&] { decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(
                   replaced(authorization, "1700000000000", "1700000000000.0")); }},
        {"authorization with an exponent",
         [&] { decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(replaced(authorization, "1700000000000", "17e11")); }},
        {"authorization with a time past Int64",
         [&] { decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(
                   replaced(authorization, "1700000000000", "9223372036854775808")); }},
        {"authorization with a quoted time",
         [&] { decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(
                   replaced(authorization, "1700000000000", "\"1700000000000\"")); }},
        {"handle without an epoch",
         [&] { decoded<TrustedUnifiedAuthorityActivationHandle>(replaced(handle, R"("activationEpoch":3,)", "")); }},
        {"evidence with a key that is not a text",
         [&] { decoded<TrustedUnifiedAuthorityCutoverEvidence>(replaced(evidence, R"("mount:m1")", "1")); }},
        {"evidence with keys as an object",
         [&] { decoded<TrustedUnifiedAuthorityCutoverEvidence>(
                   replaced(evidence, R"(["mount:m1","lease:l-10"])", R"({"mount:m1":1})")); }},
        {"receipt without revision", [&] { decoded<TrustedUnifiedAuthorityRegistryReceipt>(replaced(receipt, R"(,"revision":5)", "")); }},
        {"receipt with a fractional epoch",
         [&] { decoded<TrustedUnifiedAuthorityRegistryReceipt>(replaced(receipt, R"("activationEpoch":2)", R"("activationEpoch":2.5)")); }},
        {"state without digests",
         [&] {
             const std::string bytes = TrustedActivationCanonical::data(TrustedAuthorityRegistryState::genesis());
             decoded<TrustedAuthorityRegistryState>(replaced(bytes, R"("digests":{},)", ""));
         }},
        {"state with an epoch as text",
         [&] {
             // The key "1:a1:b" is a well-formed coordinate for "a" and "b", so the refusal comes
             // from the quoted epoch: map values follow the same strict number rule as plain
             // fields.
             const std::string bytes = TrustedActivationCanonical::data(TrustedAuthorityRegistryState::genesis());
             decoded<TrustedAuthorityRegistryState>(replaced(bytes, R"("lastEpoch":{})", R"("lastEpoch":{"1:a1:b":"1"})"));
         }},
        {"state with a duplicated map member",
         [&] {
             // The duplicate check reaches into nested maps too. Were it limited to the outer
             // object, one of the epochs 1 and 2 would be dropped without a sign.
             const std::string bytes = TrustedActivationCanonical::data(TrustedAuthorityRegistryState::genesis());
             decoded<TrustedAuthorityRegistryState>(
                 replaced(bytes, R"("lastEpoch":{})", R"("lastEpoch":{"1:a1:b":1,"1:a1:b":2})"));
         }},
        {"trailing bytes", [&] { decoded<TrustedUnifiedAuthorityDescriptor>(descriptor + " {}"); }},
    };
    for (const auto& c : refused) EXPECT_THROW(c.decode(), JsonError) << c.name;

    // Unknown keys are ignored; identifiers are not checked here.
    const auto extra = decoded<TrustedUnifiedAuthorityDescriptor>(replaced(descriptor, "{", R"({"extra":[1,{}],)"));
    EXPECT_EQ(extra, registryDescriptor());
    // An empty authorityID and a rootComponent of ".." arrive unchanged. A successful decode
    // therefore says nothing about whether an identifier can be used, and code that receives a
    // decoded descriptor cannot take that for granted.
    const auto loose = decoded<TrustedUnifiedAuthorityDescriptor>(
        replaced(replaced(descriptor, R"("authorityID":"authority-a")", R"("authorityID":"")"),
                 R"("rootComponent":"authority-a")", R"("rootComponent":"..")"));
    EXPECT_EQ(loose.authorityID, "");
    EXPECT_EQ(loose.rootComponent, "..");
}

// Every record, key by key: a required key that is missing or null refuses
// the record; an optional key that is missing or null reads as absent, and
// the null form re-encodes without it (so a stored null fails the store's
// canonical check); an unknown key changes nothing. Each record below holds
// every one of its optionals, so every key of the record is tried.
struct RegistryRecordKeysCase {
    const char* name;
    std::string bytes;
    // Keys not named here are treated as required, so a new optional field has to be added to its
    // case or the test expects a refusal.
    std::set<std::string> optionalKeys;
    // Decodes a text as the record and answers its canonical bytes.
    std::function<std::string(const std::string&)> reencode;
};

// Takes the bytes from the encoder, since EveryRecordHasItsCanonicalBytesAndDigest already
// compares that output with literals. The closure needs the record's type but not its value, so
// nothing is captured.
template <typename Record>
RegistryRecordKeysCase keysCase(const char* name, const Record& record, std::set<std::string> optionalKeys = {}) {
    return {name, TrustedActivationCanonical::data(record), std::move(optionalKeys),
            [](const std::string& text) { return TrustedActivationCanonical::data(decoded<Record>(text)); }};
}

TEST(TrustedRegistryRecordsCoding, OnlyOptionalKeysMayBeMissingOrNull) {
    const std::vector<RegistryRecordKeysCase> cases{
        keysCase("descriptor", registryDescriptor()),
        keysCase("registration authorization", registryAuthorization()),
        keysCase("signing payload", registryAuthorization().unsignedPayload()),
        keysCase("activation handle", registryHandle()),
        keysCase("target preflight", registryPreflight()),
        keysCase("cutover evidence", registryEvidence()),
        keysCase("registry receipt", retiredReceipt(),
                 {"accountID", "checkoutID", "previousAuthorityID", "activeAuthorityID", "activationEpoch",
                  "resourceKind", "resourceID"}),
        keysCase("activation", TrustedRegistryActivation{"authority-b", 2}),
        keysCase("resource", TrustedRegistryResource{TrustedUnifiedScopedResourceKind::lease, "l1", "authority-a", 1}),
        keysCase("pending switch", pendingSwitch(), {"previousAuthorityID"}),
        keysCase("registry state", TrustedAuthorityRegistryState::genesis()),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json object = platform::json::parseStrict(c.bytes);
        std::set<std::string> optionalSeen;
        // Visits top-level keys only. The nested descriptor and preflight have rows of their own,
        // where their keys are tried.
        for (const auto& [key, member] : object.items()) {
            SCOPED_TRACE(key);
            Json without = object;
            without.erase(key);
            Json withNull = object;
            withNull[key] = nullptr;
            const std::string withoutBytes = TrustedActivationCanonical::jsonData(without);
            const std::string nullBytes = TrustedActivationCanonical::jsonData(withNull);
            if (c.optionalKeys.contains(key)) {
                optionalSeen.insert(key);
                // A text that lacks an optional key is already canonical and comes back as it was.
                // With null in that place, the next line expects the same shorter text: a receipt
                // with "resourceID":null is rewritten without the key.
                EXPECT_EQ(c.reencode(withoutBytes), withoutBytes);
                EXPECT_EQ(c.reencode(nullBytes), withoutBytes);
            } else {
                // For a required key, null is no better than a missing one. This also holds for
                // the state's maps, where an empty map has to be {}.
                EXPECT_THROW(c.reencode(withoutBytes), JsonError);
                EXPECT_THROW(c.reencode(nullBytes), JsonError);
            }
        }
        // Catches an optional key that is listed but never met, either because it is misspelled or
        // because the fixture left that field unset and so did not write it.
        EXPECT_EQ(optionalSeen, c.optionalKeys);
        Json withUnknown = object;
        // The unknown value is itself nested and contains a null, so the null rule for known keys
        // does not apply inside something that is skipped. The result is the original text without
        // the extra key.
        withUnknown["zUnknown"] = Json::array({nullptr, Json::object()});
        EXPECT_EQ(c.reencode(TrustedActivationCanonical::jsonData(withUnknown)), c.bytes);
    }
}

// Integers are signed 64-bit: both ends of the range read back exactly, one
// past either end is refused, wherever an integer sits (a required field,
// an optional one, a map value).
TEST(TrustedRegistryRecordsCoding, IntegersReadExactlyAcrossTheSigned64BitRange) {
    const std::string handle = TrustedActivationCanonical::data(registryHandle(3));
    const std::string receipt = TrustedActivationCanonical::data(retiredReceipt());
    // Written out by hand because the place under test is a map value, and the genesis state has
    // no entry in lastEpoch.
    const std::string state = std::string(R"({"active":{},"authorities":{},"digests":{},"headHash":")") + kGenesisHead +
                              R"(","lastEpoch":{"1:a1:b":3},"operations":{},"pendingSwitches":{},)"
                              R"("resources":{},"revision":0})";
    struct Place {
        const char* name;
        std::string bytes;
        std::string number;  // the literal 3 or 2 in `bytes` that is replaced
        std::function<std::int64_t(const std::string&)> read;
    };
    const std::vector<Place> places{
        {"handle epoch", handle, R"("activationEpoch":3)",
         [](const std::string& t) { return decoded<TrustedUnifiedAuthorityActivationHandle>(t).activationEpoch; }},
        {"receipt epoch", receipt, R"("activationEpoch":2)",
         [](const std::string& t) { return *decoded<TrustedUnifiedAuthorityRegistryReceipt>(t).activationEpoch; }},
        {"last epoch", state, R"("1:a1:b":3)",
         [](const std::string& t) { return decoded<TrustedAuthorityRegistryState>(t).lastEpoch.at("1:a1:b"); }},
    };
    // An empty read stands for a literal that has to be refused.
    struct Value {
        const char* literal;
        std::optional<std::int64_t> read;
    };
    // The first two are 2^63-1 and -2^63, the ends of the range, and 2^63 and -2^63-1 lie just
    // outside. The last is 2^64, which a conversion keeping only the low 64 bits would turn into
    // 0, a value that looks valid.
    const std::vector<Value> values{
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"0", 0},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& place : places) {
        ASSERT_NE(place.bytes.find(place.number), std::string::npos) << place.name;
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(place.name) + " " + value.literal);
            std::string bytes = place.bytes;
            // Cuts off the final character, so the number in the place has to be a single digit:
            // "activationEpoch":3 loses its 3 and the literal is appended after the colon.
            const std::string prefix = place.number.substr(0, place.number.size() - 1);
            bytes.replace(bytes.find(place.number), place.number.size(), prefix + value.literal);
            if (value.read) {
                EXPECT_EQ(place.read(bytes), *value.read);
            } else {
                EXPECT_THROW(place.read(bytes), JsonError);
            }
        }
    }
}

// Equality compares every field; evidence lists compare in order, so a
// reordered list is another request with another digest.
TEST(TrustedRegistryRecordsCoding, EqualityAndDigestsSeeEveryField) {
    TrustedUnifiedAuthorityDescriptor otherRoot = registryDescriptor();
    otherRoot.rootComponent = "authority-a2";
    EXPECT_NE(otherRoot, registryDescriptor());
    EXPECT_NE(otherRoot.digest(), registryDescriptor().digest());

    EXPECT_NE(registryHandle(3), registryHandle(4));
    EXPECT_NE(TrustedActivationCanonical::data(registryHandle(3)), TrustedActivationCanonical::data(registryHandle(4)));

    const auto evidence = registryEvidence(registryPreflight(), {"mount:m1", "lease:l-10"});
    const auto reordered = registryEvidence(registryPreflight(), {"lease:l-10", "mount:m1"});
    EXPECT_NE(evidence, reordered);
    // Both lists hold the same keys, so the inequality above and the differing digests below come
    // from order alone.
    EXPECT_EQ(std::set<std::string>(evidence.retainedOldResourceKeys.begin(), evidence.retainedOldResourceKeys.end()),
              std::set<std::string>(reordered.retainedOldResourceKeys.begin(), reordered.retainedOldResourceKeys.end()));
    EXPECT_EQ(reordered.digest(), "26b83225d5fa56e0bf139c98cdb747b218364eaab74a0015d2a93f53dffcdfe1");
    EXPECT_NE(evidence.digest(), reordered.digest());

    auto receipt = retiredReceipt();
    EXPECT_EQ(receipt, retiredReceipt());
    // Changes just the enumeration value, keeping the resource ID, to show that equality does not
    // stop at the text fields.
    receipt.resourceKind = TrustedUnifiedScopedResourceKind::lease;
    EXPECT_NE(receipt, retiredReceipt());

    auto preflight = registryPreflight();
    // The fixture has 7 here. A step of one in a number has to change both equality and the
    // digest.
    preflight.journalSequence = 8;
    EXPECT_NE(preflight, registryPreflight());
    EXPECT_NE(preflight.digest(), kPreflightDigest);
}

TEST(TrustedRegistryRecordsSigning, ThePayloadHoldsEveryFieldButTheSignature) {
    const auto authorization = registryAuthorization();
    const std::string payload = platform::crypto::toString(authorization.signingPayload());
    // The signed bytes are the canonical form of the unsigned record, so signer and verifier can
    // each build them from the fields without passing the payload along.
    EXPECT_EQ(payload, TrustedActivationCanonical::data(authorization.unsignedPayload()));
    EXPECT_EQ(payload.find("signature"), std::string::npos);

    const Json value = platform::json::parseStrict(payload);
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"authorizationNonce", "descriptor", "domain", "expiresAtMilliseconds",
                                              "issuedAtMilliseconds", "operationID"}));
    // The domain is part of the signed bytes although the authorization's own JSON does not carry
    // it. It ties a signature to this kind of message, so bytes signed for another purpose do not
    // double as a registration.
    EXPECT_EQ(value.at("domain"), "quillbank-unified-authority-registration-v1");
    EXPECT_EQ(TrustedActivationCanonical::jsonData(value.at("descriptor")), kDescriptorBytes);

    // Another signature leaves the bytes as they were; every other field changes them.
    EXPECT_EQ(registryAuthorization(registryDescriptor(), "register-1", {1, 2, 3, 4}).signingPayload(),
              authorization.signingPayload());
    // Even an authorization with no signature yet gives the same payload. Signing depends on this,
    // because the payload has to exist before the signature does.
    EXPECT_EQ(registryAuthorization(registryDescriptor(), "register-1", {}).signingPayload(),
              authorization.signingPayload());
    // One copy for each signed field that can vary: operation, descriptor, issue time, expiry and
    // nonce. Each copy differs in one field, so a payload equal to the original points to the
    // field that was left out.
    std::vector<TrustedUnifiedAuthorityRegistrationAuthorization> changed(5, authorization);
    changed[0].operationID = "register-2";
    changed[1].descriptor.rootComponent = "authority-a2";
    changed[2].issuedAtMilliseconds += 1;
    changed[3].expiresAtMilliseconds -= 1;
    changed[4].authorizationNonce = "nonce/2";
    for (const auto& other : changed) EXPECT_NE(other.signingPayload(), authorization.signingPayload());

    // The payload reads back as its record; without its domain it does not read.
    EXPECT_EQ(decoded<TrustedUnifiedAuthorityRegistrationAuthorization::Unsigned>(payload),
              authorization.unsignedPayload());
    std::string withoutDomain = payload;
    // Includes the trailing comma, so the text stays well-formed JSON after the removal and the
    // refusal is due to the missing domain.
    const std::string domain = R"("domain":"quillbank-unified-authority-registration-v1",)";
    withoutDomain.erase(withoutDomain.find(domain), domain.size());
    EXPECT_THROW(decoded<TrustedUnifiedAuthorityRegistrationAuthorization::Unsigned>(withoutDomain), JsonError);
}

// A signer that signs the payload bytes with Ed25519 is verified by a
// verifier given the same bytes; a changed field no longer verifies.
TEST(TrustedRegistryRecordsSigning, AnEd25519SignatureOverThePayloadVerifies) {
    namespace ed25519 = platform::crypto::ed25519;
    ed25519::PrivateKey seed{};
    // Fills the seed with a fixed pattern, 1, 8, 15 and so on. Ed25519 signatures are
    // deterministic, so the test gives the same result on each run without a random source.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto publicKey = ed25519::publicKeyFor(seed);

    auto authorization = registryAuthorization();
    const auto signature = ed25519::sign(seed, authorization.signingPayload());
    authorization.signature.assign(signature.begin(), signature.end());
    // Verifies a copy that went through JSON, not the original. The signature holds only if the
    // decoded fields rebuild the payload byte for byte.
    const auto read = decoded<TrustedUnifiedAuthorityRegistrationAuthorization>(TrustedActivationCanonical::data(authorization));
    EXPECT_EQ(read, authorization);
    EXPECT_TRUE(ed25519::verify(publicKey, read.signingPayload(), read.signature));

    auto tampered = read;
    // Changes a field inside the nested descriptor and keeps the old signature, which must then
    // fail against the new payload.
    tampered.descriptor.checkoutID = "co2";
    EXPECT_FALSE(ed25519::verify(publicKey, tampered.signingPayload(), tampered.signature));
}

// A key is each text with its character count and a colon in front. The counts keep pairs apart
// when the texts contain colons: joined by a colon alone, ("a:b", "c") and ("a", "b:c") would both
// give "a:b:c", but here they give "3:a:b1:c" and "1:a3:b:c".
TEST(TrustedRegistryRecordsKeys, CoordinateKeysCountUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string accountID;
        std::string checkoutID;
        std::string key;
    };
    // Counts are neither bytes nor code points. The precomposed letter is two bytes, the letter
    // with a combining accent is two code points, and the family emoji is five code points, yet
    // each counts as 1. The expected texts are split into two literals because a hex escape takes
    // in following hex digits, so a 1 directly after \xA9 would become part of the escape. Two
    // rows are also read by position below.
    const std::vector<Case> cases{
        {"plain", "acct", "co1", "4:acct3:co1"},
        {"main checkout", "acct", "main", "4:acct4:main"},
        {"colon in the account", "a:b", "c", "3:a:b1:c"},
        {"colon in the checkout", "a", "b1:c", "1:a4:b1:c"},
        {"colon and digit in the checkout", "a", "b:c", "1:a3:b:c"},
        {"precomposed accented letter", "\xC3\xA9", "c", "1:\xC3\xA9" "1:c"},
        {"letter and combining acute", "e\xCC\x81", "c", "1:e\xCC\x81" "1:c"},
        {"family emoji joined by ZWJ", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "x",
         "1:\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "1:x"},
        {"CR LF is one character", "a\r\nb", "c", "3:a\r\nb1:c"},
        {"ten characters", "abcdefghij", "c", "10:abcdefghij1:c"},
        {"digits in the account", "12", "34", "2:122:34"},
        {"empty texts", "", "", "0:0:"},
    };
    std::set<std::string> keys;
    for (const auto& c : cases) {
        EXPECT_EQ(TrustedAuthorityRegistryKeys::coordinate(c.accountID, c.checkoutID), c.key) << c.name;
        keys.insert(c.key);
    }
    // No two of these pairs share a key.
    EXPECT_EQ(keys.size(), cases.size());
    // The two spellings of "é" are different texts with the same count.
    EXPECT_NE(cases[5].key, cases[6].key);
}

// The bad bytes are of different kinds: \xFF does not occur in UTF-8, \xC3 lacks its second byte,
// \xED\xA0\x80 encodes a surrogate and \xC0\xAF is an overlong form. The error names the field at
// fault. The accepted text with a NUL needs its length given, 3 for the input and 8 for the key,
// since a plain literal would end at the NUL.
TEST(TrustedRegistryRecordsKeys, TextThatIsNotUtf8HasNoCoordinate) {
    expectActivationError([] { TrustedAuthorityRegistryKeys::coordinate("acc\xFF", "co1"); }, invalidRequest("accountID"));
    expectActivationError([] { TrustedAuthorityRegistryKeys::coordinate("acct", "\xC3"); }, invalidRequest("checkoutID"));
    // Both texts are invalid here and the error names accountID, which fixes the order of the
    // checks.
    expectActivationError([] { TrustedAuthorityRegistryKeys::coordinate("\xED\xA0\x80", "\xC0\xAF"); },
                          invalidRequest("accountID"));
    // NUL is a character like any other here; identifiers refuse it elsewhere.
    EXPECT_EQ(TrustedAuthorityRegistryKeys::coordinate(std::string("a\0b", 3), "c"), std::string("3:a\0b1:c", 8));
}

// The ID follows the kind and a colon without a count. None of the five kind texts contains a
// colon, so the first colon ends the kind and the rest is the ID, as in "lease:a:b".
TEST(TrustedRegistryRecordsKeys, ResourceKeysArePrefixedWithTheKindsRawValue) {
    const std::vector<std::pair<TrustedUnifiedScopedResourceKind, std::string>> cases{
        {TrustedUnifiedScopedResourceKind::mount, "mount:m1"},
        {TrustedUnifiedScopedResourceKind::lease, "lease:m1"},
        {TrustedUnifiedScopedResourceKind::openPin, "openPin:m1"},
        {TrustedUnifiedScopedResourceKind::replay, "replay:m1"},
        {TrustedUnifiedScopedResourceKind::releaseFence, "releaseFence:m1"},
    };
    for (const auto& [kind, key] : cases) {
        EXPECT_EQ(TrustedAuthorityRegistryKeys::resourceKey(kind, "m1"), key);
        // The record's own key() must agree with the helper. The key is made from kind and ID
        // alone; the authority and epoch given here leave no trace in it.
        EXPECT_EQ((TrustedRegistryResource{kind, "m1", "authority-a", 1}.key()), key);
    }
    EXPECT_EQ(TrustedAuthorityRegistryKeys::resourceKey(TrustedUnifiedScopedResourceKind::lease, "a:b"), "lease:a:b");
    // An empty ID gives the bare prefix and is not refused at this point.
    EXPECT_EQ(TrustedAuthorityRegistryKeys::resourceKey(TrustedUnifiedScopedResourceKind::replay, ""), "replay:");
}

}  // namespace
}  // namespace orvel::registry_records_test
