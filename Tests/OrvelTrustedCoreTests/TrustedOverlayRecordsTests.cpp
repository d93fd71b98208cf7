#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_overlay_records_tests {

// What a record's bytes give: "ok" when they decode to the expected value and
// encode back to the same bytes, "noncanonical" when the re-encoding differs
// (the canonical reader refuses the file), "refused" when the decoder throws,
// "other value" when they are canonical but decode to something else.
using Reader = std::function<std::string(const std::string&)>;

template <typename Record>
Reader readsAs(Record expected) {
    return [expected](const std::string& text) -> std::string {
        Record decoded;
        try {
            decoded = TrustedCanonical::decode<Record>(text);
        } catch (const platform::json::JsonError&) {
            return "refused";
        }
        if (TrustedCanonical::encode(decoded) != text) {
            return "noncanonical";
        }
        return decoded == expected ? "ok" : "other value";
    };
}

// Hand-written JSON names its 64-digit values by short tokens.
const std::vector<std::pair<std::string, std::string>> kTokens = {
    {"<G>", std::string(64, 'a')},  // the base generation
    {"<F>", std::string(64, 'b')},  // a final event hash
    {"<O>", std::string(64, 'c')},  // an operations digest
    {"<K>", std::string(64, 'd')},  // a checkpoint hash
    {"<PR>", std::string(64, 'e')},  // a parent route
    {"<PV>", std::string(64, 'f')},  // a parent view
    {"<RH>", std::string(64, '9')},  // a route hash
    {"<VH>", std::string(64, '0')},  // a view hash
    {"<Q>", std::string(64, '1')},  // a request hash
    {"<L>", std::string(64, '2')},  // a node's logical ID
    {"<P>", std::string(64, '3')},  // its parent
    {"<X>", std::string(64, '4')},  // a replaced node
    {"<C>", std::string(64, '5')},  // a content digest
    {"<V>", std::string(64, '6')},  // an item version
    {"<M>", std::string(64, '7')},  // a content manifest digest
    {"<T>", std::string(64, '8')},  // a Merkle root
    {"<U>", "0f8e6b1c-2d3a-4b5c-8d9e-0a1b2c3d4e5f"},  // an overlay ID
};

std::string filled(std::string text) {
    for (const auto& [token, value] : kTokens) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
            text.replace(at, token.size(), value);
        }
    }
    return text;
}

std::string value(const std::string& token) { return filled(token); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const TrustedNodeMetadata kMetadata{7, 0644, 1000, 2000};
const std::string kMetadataJson = R"({"createdMilliseconds":1000,"inode":7,"mode":420,"modifiedMilliseconds":2000})";

const TrustedContentReference kReference{2, TrustedContentReference::schemaFormat, value("<M>"), value("<C>"),
                                         value("<T>"), 5, 1048576};

// Checkpoints, routes and views.

const TrustedOverlayCheckpointReceipt kCheckpoint{1,           value("<U>"), value("<G>"), 2, 2,
                                                  value("<F>"), value("<O>"), value("<K>")};
const std::string kCheckpointJson = filled(
    R"({"baseGenerationId":"<G>","checkpointHash":"<K>","epoch":2,"finalEventHash":"<F>","operationCount":2,)"
    R"("operationsDigest":"<O>","overlayId":"<U>","version":1})");

const TrustedOverlayCheckpointReceipt kEmptyCheckpoint{1, value("<U>"), value("<G>"), 0, 0, std::nullopt, kEmptyDigest,
                                                       value("<K>")};
const std::string kEmptyCheckpointJson = filled(
    R"({"baseGenerationId":"<G>","checkpointHash":"<K>","epoch":0,"operationCount":0,"operationsDigest":")" +
    kEmptyDigest + R"(","overlayId":"<U>","version":1})");

const TrustedOverlayRouteReceipt kRoute{1, "c1", kCheckpoint, value("<PR>"), value("<RH>")};
const std::string kRouteJson =
    filled(R"({"checkoutId":"c1","overlay":)") + kCheckpointJson + filled(R"(,"parentRouteHash":"<PR>","routeHash":"<RH>","version":1})");
const TrustedOverlayRouteReceipt kRootRoute{1, "c1", kEmptyCheckpoint, std::nullopt, value("<RH>")};
const std::string kRootRouteJson =
    R"({"checkoutId":"c1","overlay":)" + kEmptyCheckpointJson + filled(R"(,"routeHash":"<RH>","version":1})");

const TrustedViewReceipt kView{1, "c1", value("<G>"), value("<RH>"), value("<K>"), value("<PV>"), value("<VH>")};
const std::string kViewJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>",)"
    R"("parentViewHash":"<PV>","version":1,"viewHash":"<VH>"})");
const TrustedViewReceipt kRootView{1, "c1", value("<G>"), value("<RH>"), value("<K>"), std::nullopt, value("<VH>")};
const std::string kRootViewJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>",)"
    R"("version":1,"viewHash":"<VH>"})");

const std::string kRootViewIdentityJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>","version":1})");
const std::string kRootRouteIdentityJson = R"({"checkoutId":"c1","overlay":)" + kEmptyCheckpointJson + R"(,"version":1})";

struct Row {
    const char* name;
    Reader reader;
    std::string json;
    const char* expected;
};

TEST(OverlayRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    const std::vector<Row> rows = {
        // Checkpoints.
        {"checkpoint", readsAs(kCheckpoint), kCheckpointJson, "ok"},
        {"emptyCheckpointHasNoFinalEvent", readsAs(kEmptyCheckpoint), kEmptyCheckpointJson, "ok"},
        {"checkpointFinalEventNull", readsAs(kEmptyCheckpoint),
         replaced(kEmptyCheckpointJson, R"("operationCount")", R"("finalEventHash":null,"operationCount")"),
         "noncanonical"},
        {"checkpointVersionAsText", readsAs(kCheckpoint), replaced(kCheckpointJson, R"("version":1)", R"("version":"1")"),
         "refused"},
        {"checkpointExtraKey", readsAs(kCheckpoint), replaced(kCheckpointJson, R"("version":1})", R"("version":1,"z":0})"),
         "noncanonical"},
        {"checkpointOverlaySpelledID", readsAs(kCheckpoint), replaced(kCheckpointJson, "\"overlayId\"", "\"overlayID\""),
         "refused"},
        {"checkpointBaseSpelledID", readsAs(kCheckpoint),
         replaced(kCheckpointJson, "\"baseGenerationId\"", "\"baseGenerationID\""), "refused"},
        {"checkpointOtherEpoch", readsAs(kCheckpoint), replaced(kCheckpointJson, R"("epoch":2)", R"("epoch":1)"),
         "other value"},
        {"checkpointWhiteSpace", readsAs(kCheckpoint), replaced(kCheckpointJson, R"("epoch":2)", R"("epoch": 2)"),
         "noncanonical"},
        {"checkpointKeysUnsorted", readsAs(kCheckpoint),
         replaced(kCheckpointJson, filled(R"("baseGenerationId":"<G>","checkpointHash":"<K>")"),
                  filled(R"("checkpointHash":"<K>","baseGenerationId":"<G>")")),
         "noncanonical"},
        // Routes.
        {"route", readsAs(kRoute), kRouteJson, "ok"},
        {"routeWithoutParent", readsAs(kRootRoute), kRootRouteJson, "ok"},
        {"routeParentNull", readsAs(kRootRoute),
         replaced(kRootRouteJson, R"("routeHash")", R"("parentRouteHash":null,"routeHash")"), "noncanonical"},
        {"routeCheckoutSpelledID", readsAs(kRoute), replaced(kRouteJson, "\"checkoutId\"", "\"checkoutID\""), "refused"},
        {"routeOverlayWithoutItsHash", readsAs(kRoute),
         replaced(kRouteJson, filled(R"("checkpointHash":"<K>",)"), ""), "refused"},
        {"routeOverlayOtherEpoch", readsAs(kRoute), replaced(kRouteJson, R"("epoch":2)", R"("epoch":3)"), "other value"},
        {"routeWithoutRouteHash", readsAs(kRoute), replaced(kRouteJson, filled(R"("routeHash":"<RH>",)"), ""),
         "refused"},
        // Views.
        {"view", readsAs(kView), kViewJson, "ok"},
        {"viewWithoutParent", readsAs(kRootView), kRootViewJson, "ok"},
        {"viewParentNull", readsAs(kRootView),
         replaced(kRootViewJson, R"("version")", R"("parentViewHash":null,"version")"), "noncanonical"},
        {"viewGenerationSpelledID", readsAs(kView), replaced(kViewJson, "\"generationId\"", "\"generationID\""),
         "refused"},
        {"viewExtraKey", readsAs(kView), replaced(kViewJson, R"("version":1)", R"("version":1,"viewHashes":[])"),
         "noncanonical"},
        {"viewSlashInCheckoutEscaped", readsAs(TrustedViewReceipt{1, "a/b", value("<G>"), value("<RH>"), value("<K>"),
                                                                  value("<PV>"), value("<VH>")}),
         replaced(kViewJson, R"("c1")", R"("a\/b")"), "noncanonical"},
        {"viewSlashInCheckoutPlain", readsAs(TrustedViewReceipt{1, "a/b", value("<G>"), value("<RH>"), value("<K>"),
                                                                value("<PV>"), value("<VH>")}),
         replaced(kViewJson, R"("c1")", R"("a/b")"), "ok"},
        // Identities: the records without their own hash.
        {"viewIdentity", readsAs(internal::ViewIdentity::of(kRootView)), kRootViewIdentityJson, "ok"},
        {"viewIdentityWithItsHash", readsAs(internal::ViewIdentity::of(kRootView)), kRootViewJson, "noncanonical"},
        {"viewIdentityParentNull", readsAs(internal::ViewIdentity::of(kRootView)),
         replaced(kRootViewIdentityJson, R"("version")", R"("parentViewHash":null,"version")"), "noncanonical"},
        {"routeIdentity", readsAs(internal::OverlayRouteIdentity::of(kRootRoute)), kRootRouteIdentityJson, "ok"},
        {"routeIdentityWithItsHash", readsAs(internal::OverlayRouteIdentity::of(kRootRoute)), kRootRouteJson, "noncanonical"},
        {"checkpointIdentityWithItsHash", readsAs(internal::OverlayCheckpointIdentity::of(kCheckpoint)),
         kCheckpointJson, "noncanonical"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

TEST(OverlayRecordDigestTest, CheckpointRouteAndViewHashesAreTheDigestsOfTheirIdentities) {
    const internal::OverlayCheckpointIdentity checkpoint = internal::OverlayCheckpointIdentity::of(kCheckpoint);
    EXPECT_EQ(TrustedCanonical::encode(checkpoint),
              filled(R"({"baseGenerationId":"<G>","epoch":2,"finalEventHash":"<F>","operationCount":2,)"
                     R"("operationsDigest":"<O>","overlayId":"<U>","version":1})"));
    EXPECT_EQ(checkpoint.digest(), "afeb834ef044ead61cb8eaaa69b5062c24bb2f6ce300ad9fe89aa1f162c93c30");
    EXPECT_EQ(checkpoint.sealed().checkpointHash, checkpoint.digest());
    EXPECT_EQ(checkpoint.sealedAs(value("<K>")), kCheckpoint);

    // An overlay without events: epoch and count 0, no final event, and the
    // operations digest of zero bytes.
    EXPECT_EQ(TrustedOverlayCheckpointReceipt::operationsDigestOf({}), kEmptyDigest);
    const internal::OverlayCheckpointIdentity empty{1, value("<U>"), value("<G>"), 0, 0, std::nullopt, kEmptyDigest};
    EXPECT_EQ(empty.digest(), "f884f365e1bc307fce16882f25b3a24cfbfb4cfcfc463dfe938adad21531c28f");
    EXPECT_EQ(TrustedCanonical::encode(empty.sealed()).find("finalEventHash"), std::string::npos);

    // The route's preimage embeds the whole checkpoint, its hash included.
    const internal::OverlayRouteIdentity route = internal::OverlayRouteIdentity::of(kRoute);
    EXPECT_EQ(route.digest(), "faf58be92d2aec4a8b8329b07d484b728c5b911489393690d7789b6bd8ee7ead");
    EXPECT_EQ(route.sealedAs(value("<RH>")), kRoute);

    const internal::ViewIdentity view = internal::ViewIdentity::of(kView);
    EXPECT_EQ(view.digest(), "fe859381846cb123f9f3076289d426b8d2d6d399d6f5a8ef4f7d872dda2f92ed");
    const internal::ViewIdentity rootView = internal::ViewIdentity::of(kRootView);
    EXPECT_EQ(rootView.digest(), "061813c73d49dc358f4412f290fa53309531ea31b7bf7b6704933c48a37e84ee");
    EXPECT_EQ(rootView.sealed().viewHash, rootView.digest());
    // The receipt's own hash is no part of the preimage.
    EXPECT_NE(TrustedCanonical::hash(TrustedCanonical::encode(rootView.sealed())), rootView.digest());
    // An empty parent is a parent: another digest than none.
    internal::ViewIdentity emptyParent = rootView;
    emptyParent.parentViewHash = "";
    EXPECT_NE(emptyParent.digest(), rootView.digest());
    internal::OverlayRouteIdentity emptyParentRoute = route;
    emptyParentRoute.parentRouteHash = "";
    EXPECT_NE(emptyParentRoute.digest(), internal::OverlayRouteIdentity::of(kRootRoute).digest());
}

}  // namespace trusted_overlay_records_tests
}  // namespace orvel::trusted_core
