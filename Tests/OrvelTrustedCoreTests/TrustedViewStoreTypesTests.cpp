/*
 * Pins the exact behaviour of the view store's value types: limits, failpoints, errors and content
 * references. Failures are compared as text, so a refused limit and a rendered error must match in
 * case name and reason, not merely fail. Limits are tested by altering one preset at its
 * boundaries, failpoints by round trips through their string and JSON forms, and content
 * references by changing a single field at a time. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <unordered_set>

#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace {

using testing::outcomeOf;

// Starts from the production preset, which passes unchanged, so a refusal in a later row comes
// from that row's change alone. Most boundaries appear as a pair, the last accepted value beside
// the first refused one.
TEST(ViewStoreLimitsTest, BoundsAreCheckedInOrder) {
    struct Case {
        const char* name;
        std::function<void(TrustedViewStoreLimits&)> change;
        // Holds "ok" when validate() accepts the limits, otherwise the rendered error it ends
        // with.
        std::string expected;
    };
    // The object limit is an exact value rather than a ceiling: 536870911 and 536870913 are both
    // refused, with a message of their own. The read limit may reach 536870912, while the assembly
    // byte limit may not fall below it. Recovery transactions, tombstones and write assemblies
    // refuse LLONG_MAX but accept one less, whereas leases accept LLONG_MAX itself.
    const std::vector<Case> cases = {
        {"production", [](auto&) {}, "ok"},
        {"objectBelow", [](auto& l) { l.maximumObjectBytes = 536870911; }, "invalidInput(\"production D3 object limit\")"},
        {"objectAbove", [](auto& l) { l.maximumObjectBytes = 536870913; }, "invalidInput(\"production D3 object limit\")"},
        {"objectFirst",
         [](auto& l) {
             // Both fields are out of range here, so the message shows which check ran first.
             // Testing the read limit before the object limit would give "limits" instead.
             l.maximumObjectBytes = 1;
             l.maximumReadBytes = 0;
         },
         "invalidInput(\"production D3 object limit\")"},
        {"readZero", [](auto& l) { l.maximumReadBytes = 0; }, "invalidInput(\"limits\")"},
        {"readAbove", [](auto& l) { l.maximumReadBytes = 536870913; }, "invalidInput(\"limits\")"},
        {"readAtLimit", [](auto& l) { l.maximumReadBytes = 536870912; }, "ok"},
        {"assemblyBytesBelow", [](auto& l) { l.maximumWriteAssemblyBytes = 536870911; }, "invalidInput(\"limits\")"},
        {"assemblyBytesAt", [](auto& l) { l.maximumWriteAssemblyBytes = 536870912; }, "ok"},
        {"overlayAt2p51", [](auto& l) { l.maximumOverlayOperations = 2251799813685248; }, "invalidInput(\"limits\")"},
        {"overlayBelow2p51", [](auto& l) { l.maximumOverlayOperations = 2251799813685247; }, "ok"},
        {"entriesAt2p53", [](auto& l) { l.maximumGenerationEntries = 9007199254740992; }, "invalidInput(\"limits\")"},
        {"entriesBelow2p53", [](auto& l) { l.maximumGenerationEntries = 9007199254740991; }, "ok"},
        {"recoveryMax", [](auto& l) { l.maximumRecoveryTransactions = LLONG_MAX; }, "invalidInput(\"limits\")"},
        {"recoveryMaxLessOne", [](auto& l) { l.maximumRecoveryTransactions = LLONG_MAX - 1; }, "ok"},
        {"tombstonesMax", [](auto& l) { l.maximumLeaseTombstones = LLONG_MAX; }, "invalidInput(\"limits\")"},
        {"tombstonesMaxLessOne", [](auto& l) { l.maximumLeaseTombstones = LLONG_MAX - 1; }, "ok"},
        {"assembliesMax", [](auto& l) { l.maximumWriteAssemblies = LLONG_MAX; }, "invalidInput(\"limits\")"},
        {"assembliesMaxLessOne", [](auto& l) { l.maximumWriteAssemblies = LLONG_MAX - 1; }, "ok"},
        {"leasesMax", [](auto& l) { l.maximumLeases = LLONG_MAX; }, "ok"},
        {"leasesZero", [](auto& l) { l.maximumLeases = 0; }, "invalidInput(\"limits\")"},
        {"lifetimeZero", [](auto& l) { l.maximumWriteAssemblyLifetimeMilliseconds = 0; }, "invalidInput(\"limits\")"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's change from leaking into the next.
        TrustedViewStoreLimits limits = TrustedViewStoreLimits::production();
        c.change(limits);
        EXPECT_EQ(outcomeOf([&] { limits.validate(); }), c.expected) << c.name;
    }
    EXPECT_EQ(outcomeOf([] { TrustedViewStoreLimits::canonicalVector().validate(); }), "ok");
}

// The initialisers are positional, so a value in the wrong slot still compiles. Production repeats
// 100000 for generation entries and overlay operations, which would hide a swap between them; the
// second preset tells them apart with 1024 and 5.
TEST(ViewStoreLimitsTest, ProductionAndCanonicalVectorSetsTakeEveryFieldInOrder) {
    // Generation entries, object, read, overlay operations, recovery
    // transactions, leases, tombstones, write assemblies, their bytes and
    // their lifetime.
    const TrustedViewStoreLimits production{100000, 536870912, 4194304, 100000, 10000,
                                            10000,  10000,     1024,    2147483648, 86400000};
    const TrustedViewStoreLimits canonicalVector{1024,  536870912, 4194304, 5,          64,
                                                 10000, 10000,     1024,    2147483648, 86400000};
    EXPECT_EQ(TrustedViewStoreLimits::production(), production);
    EXPECT_EQ(TrustedViewStoreLimits::canonicalVector(), canonicalVector);
    // Same number as the only object limit that validate() accepts in the bounds test, so these
    // must move together.
    EXPECT_EQ(TrustedViewStoreLimits::fixedD3MaximumObjectBytes, 536870912);
}

TEST(ViewStoreFailpointTest, RawValuesAreExactlyTheCaseNames) {
    // Adding or removing a failpoint means updating this count as well.
    EXPECT_EQ(allViewStoreFailpoints().size(), 41u);
    EXPECT_EQ(failpointFromRawValue("afterOverlayWALDurable"), TrustedViewStoreFailpoint::afterOverlayWALDurable);
    // Lookup is case-sensitive, and an unknown or empty name yields an empty optional.
    EXPECT_FALSE(failpointFromRawValue("afteroverlaywaldurable").has_value());
    EXPECT_FALSE(failpointFromRawValue("").has_value());
    for (const auto failpoint : allViewStoreFailpoints()) {
        // Mapping each name back to its own failpoint also rules out two different failpoints
        // sharing a name.
        EXPECT_EQ(failpointFromRawValue(rawValue(failpoint)), failpoint);
    }
    // A round trip would still pass if two names were exchanged in both directions, so a literal
    // spelling is checked too.
    EXPECT_EQ(rawValue(TrustedViewStoreFailpoint::afterAbortedMarkerDurable), "afterAbortedMarkerDurable");
}

TEST(ViewStoreErrorTest, EqualityComparesCaseAndPayload) {
    using E = TrustedViewStoreError;
    EXPECT_EQ(E::injectedFault(TrustedViewStoreFailpoint::beforeImmutableWrite),
              E::injectedFault(TrustedViewStoreFailpoint::beforeImmutableWrite));
    EXPECT_NE(E::injectedFault(TrustedViewStoreFailpoint::beforeImmutableWrite),
              E::injectedFault(TrustedViewStoreFailpoint::afterObjectDurable));
    // The reason is the same on both sides, so only the case can make them differ.
    EXPECT_NE(E::conflict("a"), E::invalidInput("a"));
    EXPECT_EQ(E::corruptStore("short read").rendered(), "corruptStore(\"short read\")");
    EXPECT_EQ(E::of(E::Case::unsupportedStore).rendered(), "unsupportedStore");
    // The list entries are already rendered text. They are joined in as they are, without another
    // layer of quotes or escapes.
    EXPECT_EQ(E::rebaseConflict({"conflict(\"published view moved\")"}).rendered(),
              "rebaseConflict([conflict(\"published view moved\")])");
}

TEST(ViewStoreErrorTest, RenderingQuotesTheReasonAndNamesBareCases) {
    using E = TrustedViewStoreError;
    // An empty reason still renders as a pair of quotes, which keeps it distinct from a bare case
    // with no payload. Quotes and backslashes inside a reason are escaped: a "b" \c becomes a
    // \"b\" \\c. A failpoint payload is a name rather than a reason, so it stays unquoted.
    const std::vector<std::pair<E, std::string>> cases = {
        {E::corruptStore("modify target changed"), R"(corruptStore("modify target changed"))"},
        {E::invalidInput("limits"), R"(invalidInput("limits"))"},
        {E::limitExceeded("active leases"), R"(limitExceeded("active leases"))"},
        {E::conflict("published view moved"), R"(conflict("published view moved"))"},
        {E::corruptObject(std::string(64, 'a')), "corruptObject(\"" + std::string(64, 'a') + "\")"},
        {E::corruptStore(""), R"(corruptStore(""))"},
        {E::corruptStore(R"(a "b" \c)"), R"(corruptStore("a \"b\" \\c"))"},
        {E::of(E::Case::nodeNotFound), "nodeNotFound"},
        {E::of(E::Case::leaseReplayExpired), "leaseReplayExpired"},
        {E::injectedFault(TrustedViewStoreFailpoint::afterObjectDurable), "injectedFault(afterObjectDurable)"},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(error.rendered(), expected);
        // Code that reads only what() must get the same text as rendered().
        EXPECT_EQ(std::string(error.what()), expected);
    }
    // The rebase check puts the rendering of the underlying error into its list.
    EXPECT_EQ(E::rebaseConflict({E::corruptStore("modify target changed").rendered()}).rendered(),
              R"(rebaseConflict([corruptStore("modify target changed")]))");
}

TEST(ViewStoreFailpointTest, JsonCodingIsTheRawValue) {
    for (const auto failpoint : allViewStoreFailpoints()) {
        const Json encoded = toJson(failpoint);
        EXPECT_EQ(TrustedCanonical::encodeJson(encoded), "\"" + std::string(rawValue(failpoint)) + "\"");
        EXPECT_EQ(failpointFromJson(JsonView(encoded)), failpoint);
    }
    // Near-miss strings sit beside wrong JSON types: neither a number nor a one-element array
    // holding a valid name is converted.
    const std::vector<std::pair<const char*, Json>> refused = {
        {"lowercase", Json("afteroverlaywaldurable")},
        {"empty", Json("")},
        {"trailingSpace", Json("afterObjectDurable ")},
        {"qualified", Json(".afterObjectDurable")},
        {"ordinal", Json(4)},
        {"null", Json(nullptr)},
        {"array", Json::array({"afterObjectDurable"})},
        {"object", Json{{"afterObjectDurable", Json::object()}}},
    };
    for (const auto& [name, value] : refused) {
        // Unlike failpointFromRawValue, which returns an empty optional, JSON decoding throws, and
        // it uses the same error type for an unknown name as for a wrong type.
        EXPECT_THROW(failpointFromJson(JsonView(value)), platform::json::JsonError) << name;
    }
}

TEST(ContentReferenceTest, EqualReferencesHashEqualAndEveryFieldTakesPart) {
    // The three digests use different letters, and the changes below use a fourth, so no altered
    // reference can equal the base or another altered one.
    const TrustedContentReference base{2, TrustedContentReference::schemaFormat, std::string(64, 'a'),
                                       std::string(64, 'b'), std::string(64, 'c'), 10, 1048576};
    EXPECT_EQ(std::string(TrustedContentReference::schemaFormat), "fixed-chunk-merkle-sha256");
    const std::hash<TrustedContentReference> hasher;
    TrustedContentReference copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(hasher(copy), hasher(base));

    // A field added to the reference needs a row here, or nothing shows that equality and hashing
    // take it into account.
    const std::vector<std::pair<const char*, std::function<void(TrustedContentReference&)>>> changes = {
        {"version", [](auto& r) { r.version = 3; }},
        {"format", [](auto& r) { r.format = "fixed-chunk-merkle-sha512"; }},
        {"manifestDigest", [](auto& r) { r.manifestDigest = std::string(64, 'd'); }},
        {"contentDigest", [](auto& r) { r.contentDigest = std::string(64, 'd'); }},
        {"merkleRootDigest", [](auto& r) { r.merkleRootDigest = std::string(64, 'd'); }},
        {"logicalLength", [](auto& r) { r.logicalLength = 11; }},
        {"chunkSize", [](auto& r) { r.chunkSize = 1048575; }},
    };
    std::unordered_set<TrustedContentReference> set{base};
    for (const auto& [field, change] : changes) {
        TrustedContentReference changed = base;
        change(changed);
        EXPECT_NE(changed, base) << field;
        // Hashes may legally collide, so this is stricter than std::hash requires. It detects a
        // field left out of the hash, which equality alone would not reveal.
        EXPECT_NE(hasher(changed), hasher(base)) << field;
        set.insert(changed);
    }
    set.insert(copy);
    // Seven altered references plus the base make 8. Inserting the equal copy must add nothing.
    EXPECT_EQ(set.size(), changes.size() + 1);
}

}  // namespace
}  // namespace orvel::trusted_core
