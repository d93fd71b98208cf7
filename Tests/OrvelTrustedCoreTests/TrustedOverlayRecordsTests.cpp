/*
 * Pins the canonical JSON text and the digests of overlay checkpoints, routes, views, mutations,
 * events and node versions. Record constants are paired with hand-written JSON, and one table
 * feeds those texts and slightly altered copies to readers that hold the expected record. The
 * digest tests then reduce a record to its identity, digest it and compare the result with fixed
 * hex values, following the links from event to event log to checkpoint. Two further tests cover
 * the size bound of the event log and the text codes of mutation kinds. The constants build on one
 * another, so their order of definition matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CanonicalRecordRows.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {
namespace trusted_overlay_records_tests {

using testing::Reader;
using testing::readsAs;
using testing::replaced;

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

// Each token ends in ">", so "<P>" cannot match inside "<PR>" or "<PV>". The constants below call
// this while they are being initialized, which works because kTokens is defined above them in the
// same file; moved below them, it would be read before it is constructed.
std::string filled(std::string text) { return testing::filledTokens(std::move(text), kTokens); }

// A lone token is a text too, so value("<G>") gives 64 'a' characters. Records and their JSON thus
// draw their digits from one table and cannot drift apart when an entry changes.
std::string value(const std::string& token) { return filled(token); }

// The digest that operationsDigestOf must return for an overlay with no events. It contains no
// token, so it passes through filled unchanged.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The mode is an octal literal: 0644 is 6*64 + 4*8 + 4 = 420, the decimal number the JSON has to
// carry, since JSON has no octal form.
const TrustedNodeMetadata kMetadata{7, 0644, 1000, 2000};
// Canonical text sorts keys by name and ignores the order of the fields: the inode comes first in
// kMetadata but second here, and "mode" precedes "modifiedMilliseconds" because 'e' sorts before
// 'i'.
const std::string kMetadataJson = R"({"createdMilliseconds":1000,"inode":7,"mode":420,"modifiedMilliseconds":2000})";

// The last two numbers are the logical length and then the chunk size. They differ, so a swap
// would show against kReferenceJson in the createFile and modifyFile rows.
const TrustedContentReference kReference{2, TrustedContentReference::schemaFormat, value("<M>"), value("<C>"),
                                         value("<T>"), 5, 1048576};

// Checkpoints, routes and views.

const TrustedOverlayCheckpointReceipt kCheckpoint{1,           value("<U>"), value("<G>"), 2, 2,
                                                  value("<F>"), value("<O>"), value("<K>")};
// The adjacent raw literals join into one string before filled runs, so the line break leaves no
// white space in the JSON. That matters because a single added space makes a text noncanonical, as
// the checkpointWhiteSpace row shows.
const std::string kCheckpointJson = filled(
    R"({"baseGenerationId":"<G>","checkpointHash":"<K>","epoch":2,"finalEventHash":"<F>","operationCount":2,)"
    R"("operationsDigest":"<O>","overlayId":"<U>","version":1})");

// With no events there is no last event to name, so the final event hash is unset. An unset
// optional has no key at all in the canonical text; writing it as null still decodes but is
// noncanonical.
const TrustedOverlayCheckpointReceipt kEmptyCheckpoint{1, value("<U>"), value("<G>"), 0, 0, std::nullopt, kEmptyDigest,
                                                       value("<K>")};
const std::string kEmptyCheckpointJson = filled(
    R"({"baseGenerationId":"<G>","checkpointHash":"<K>","epoch":0,"operationCount":0,"operationsDigest":")" +
    kEmptyDigest + R"(","overlayId":"<U>","version":1})");

// A route carries the whole checkpoint receipt, not just its hash. Decoding a route therefore also
// applies the checkpoint's own required keys, and a nested overlay without its checkpointHash
// makes the route fail.
const TrustedOverlayRouteReceipt kRoute{1, "c1", kCheckpoint, value("<PR>"), value("<RH>")};
// The checkpoint's text is inserted as it stands, because a nested record has to be encoded to the
// same bytes as the record on its own. "overlay" sorts between "checkoutId" and "parentRouteHash".
const std::string kRouteJson =
    filled(R"({"checkoutId":"c1","overlay":)") + kCheckpointJson + filled(R"(,"parentRouteHash":"<PR>","routeHash":"<RH>","version":1})");
// The start of a chain of routes: neither a parent route nor, inside the checkpoint, a final
// event. Optional keys are thus left out at both nesting levels.
const TrustedOverlayRouteReceipt kRootRoute{1, "c1", kEmptyCheckpoint, std::nullopt, value("<RH>")};
const std::string kRootRouteJson =
    R"({"checkoutId":"c1","overlay":)" + kEmptyCheckpointJson + filled(R"(,"routeHash":"<RH>","version":1})");

// The view refers to its route and checkpoint by hash and embeds neither. It repeats <RH> and <K>,
// the hashes that kRoute and kCheckpoint carry, so the three records fit together.
const TrustedViewReceipt kView{1, "c1", value("<G>"), value("<RH>"), value("<K>"), value("<PV>"), value("<VH>")};
const std::string kViewJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>",)"
    R"("parentViewHash":"<PV>","version":1,"viewHash":"<VH>"})");
const TrustedViewReceipt kRootView{1, "c1", value("<G>"), value("<RH>"), value("<K>"), std::nullopt, value("<VH>")};
const std::string kRootViewJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>",)"
    R"("version":1,"viewHash":"<VH>"})");

// The text that is digested to get the view hash. It is kRootViewJson without "viewHash", since a
// hash cannot be part of the bytes it is computed from.
const std::string kRootViewIdentityJson = filled(
    R"({"checkoutId":"c1","generationId":"<G>","overlayCheckpointHash":"<K>","overlayRouteHash":"<RH>","version":1})");
// Only the outer routeHash is gone. The checkpointHash inside "overlay" stays, so a route's digest
// also covers the hash stored in its checkpoint.
const std::string kRootRouteIdentityJson = R"({"checkoutId":"c1","overlay":)" + kEmptyCheckpointJson + R"(,"version":1})";

// Mutations and events.

const std::string kReferenceJson = filled(
    R"({"chunkSize":1048576,"contentDigest":"<C>","format":"fixed-chunk-merkle-sha256","logicalLength":5,)"
    R"("manifestDigest":"<M>","merkleRootDigest":"<T>","version":2})");

// An unset expected version means that the item must not exist yet, which is what the two create
// mutations below require. A set version, as in the next two constants, names the version the item
// must have.
const TrustedItemPrecondition kAbsent{value("<L>"), std::nullopt};
const TrustedItemPrecondition kAtVersion{value("<L>"), value("<V>")};
// A rename onto an existing node affects two items, so kRename pairs this condition on the
// replaced node <X> with the one on the moved node <L>.
const TrustedItemPrecondition kReplacedAtVersion{value("<X>"), value("<V>")};

// The fields are positional, so the run of unset values needs care: after the name come the
// replaced node, the content digest, the content reference and the size. A directory has none of
// them.
const TrustedPersistedMutation kCreateDirectory{TrustedMutationKind::createDirectory,
                                                value("<L>"),
                                                value("<P>"),
                                                "d",
                                                std::nullopt,
                                                std::nullopt,
                                                std::nullopt,
                                                std::nullopt,
                                                value("<V>"),
                                                {kAbsent},
                                                kMetadata};
// Each unset field drops its key, so this text has no contentDigest, contentReference,
// replacedLogicalID or size. The absence precondition is likewise reduced to its logicalId.
const std::string kCreateDirectoryJson =
    filled(R"({"kind":"createDirectory","logicalId":"<L>","metadata":)") + kMetadataJson +
    filled(R"(,"name":"d","parentLogicalId":"<P>","preconditions":[{"logicalId":"<L>"}],"resultingItemVersion":"<V>"})");

// The content is described twice, once by digest and size and once by the full reference. Both
// state <C> and 5 bytes; keep them equal when changing either.
const TrustedPersistedMutation kCreateFile{TrustedMutationKind::createFile,
                                           value("<L>"),
                                           value("<P>"),
                                           "a.txt",
                                           std::nullopt,
                                           value("<C>"),
                                           kReference,
                                           5,
                                           value("<V>"),
                                           {kAbsent},
                                           kMetadata};
const std::string kCreateFileJson =
    filled(R"({"contentDigest":"<C>","contentReference":)") + kReferenceJson +
    filled(R"(,"kind":"createFile","logicalId":"<L>","metadata":)") + kMetadataJson +
    filled(R"(,"name":"a.txt","parentLogicalId":"<P>","preconditions":[{"logicalId":"<L>"}],)"
           R"("resultingItemVersion":"<V>","size":5})");

// A modification leaves the node where it is, so parent and name are unset and missing from the
// JSON. It also expects the existing version <V>, where the creations expect absence.
const TrustedPersistedMutation kModifyFile{TrustedMutationKind::modifyFile,
                                           value("<L>"),
                                           std::nullopt,
                                           std::nullopt,
                                           std::nullopt,
                                           value("<C>"),
                                           kReference,
                                           5,
                                           value("<V>"),
                                           {kAtVersion},
                                           kMetadata};
const std::string kModifyFileJson =
    filled(R"({"contentDigest":"<C>","contentReference":)") + kReferenceJson +
    filled(R"(,"kind":"modifyFile","logicalId":"<L>","metadata":)") + kMetadataJson +
    filled(R"(,"preconditions":[{"expectedVersion":"<V>","logicalId":"<L>"}],"resultingItemVersion":"<V>","size":5})");

// A rename that replaces the node at its destination.
const TrustedPersistedMutation kRename{TrustedMutationKind::rename,
                                       value("<L>"),
                                       value("<P>"),
                                       "b.txt",
                                       value("<X>"),
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt,
                                       value("<V>"),
                                       {kAtVersion, kReplacedAtVersion},
                                       kMetadata};
// "replacedLogicalID" stands between "preconditions" and "resultingItemVersion" because "rep"
// sorts before "res". The preconditions appear in the order in which kRename lists them.
const std::string kRenameJson =
    filled(R"({"kind":"rename","logicalId":"<L>","metadata":)") + kMetadataJson +
    filled(R"(,"name":"b.txt","parentLogicalId":"<P>","preconditions":[{"expectedVersion":"<V>","logicalId":"<L>"},)"
           R"({"expectedVersion":"<V>","logicalId":"<X>"}],"replacedLogicalID":"<X>","resultingItemVersion":"<V>"})");

// A deletion keeps just the kind, the node and the preconditions; there is no resulting version or
// metadata to record. The enumerator ends in an underscore because delete is a C++ keyword, while
// its text stays "delete".
const TrustedPersistedMutation kDelete{TrustedMutationKind::delete_, value("<L>"), std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       {kAtVersion}, std::nullopt};
const std::string kDeleteJson =
    filled(R"({"kind":"delete","logicalId":"<L>","preconditions":[{"expectedVersion":"<V>","logicalId":"<L>"}]})");

// The first two events of an overlay, hashes computed outside this code.
const std::string kFirstEventHash = "1fd6144b82b79152ac4ca0d30b62d3067d1225522b91d6310c5927f1196628f5";
// The second event's preimage contains kFirstEventHash, so a change to any field of the first
// event forces both constants to be computed again.
const std::string kSecondEventHash = "76f4119d4e15fa69649783f6339d844cd82779f53a0bfbd5402986cc971b398d";

// Sequence numbers begin at 1, and the first event has no predecessor, so its previous hash is
// unset and the key is missing from its line.
const TrustedOverlayEvent kFirstEvent{1, 1, "r1", value("<Q>"), kCreateFile, std::nullopt, kFirstEventHash};
const std::string kFirstEventJson = R"({"eventHash":")" + kFirstEventHash + R"(","operation":)" + kCreateFileJson +
                                    filled(R"(,"requestHash":"<Q>","requestId":"r1","sequence":1,"version":1})");
// The link to the first event is its hash in the second-to-last field; the last field is this
// event's own hash. Swapping the two would break both the text and the chain.
const TrustedOverlayEvent kSecondEvent{1, 2, "r2", value("<Q>"), kRename, kFirstEventHash, kSecondEventHash};
const std::string kSecondEventJson = R"({"eventHash":")" + kSecondEventHash + R"(","operation":)" + kRenameJson +
                                     R"(,"previousEventHash":")" + kFirstEventHash +
                                     filled(R"(","requestHash":"<Q>","requestId":"r2","sequence":2,"version":1})");
// The first event without its eventHash. The digest test expects exactly these bytes from the
// identity and kFirstEventHash as their digest.
const std::string kFirstEventIdentityJson =
    R"({"operation":)" + kCreateFileJson + filled(R"(,"requestHash":"<Q>","requestId":"r1","sequence":1,"version":1})");

// Content-derived node versions.

const internal::NodeVersionIdentity kFileVersion{value("<L>"), value("<P>"), "a.txt", TrustedNodeKind::file, 5,
                                                 value("<C>"), kMetadata};
// The version of a node is not stored here; it is the digest of these facts. Renaming the node,
// moving it, or changing its content or metadata therefore gives it another version.
const std::string kFileVersionJson = filled(R"({"contentDigest":"<C>","kind":"file","logicalId":"<L>","metadata":)") +
                                     kMetadataJson + filled(R"(,"name":"a.txt","parentLogicalId":"<P>","size":5})");
// The top directory: no parent, no content digest, an empty name and size 0. Its logical ID is
// <P>, the parent that kFileVersion names.
const internal::NodeVersionIdentity kRootVersion{value("<P>"), std::nullopt, "", TrustedNodeKind::directory, 0,
                                                 std::nullopt, kMetadata};
// The name and the size are written although they are empty and zero, because only unset optionals
// lose their keys. That is why "parentLogicalId" and "contentDigest" are the ones missing.
const std::string kRootVersionJson =
    filled(R"({"kind":"directory","logicalId":"<P>","metadata":)") + kMetadataJson + R"(,"name":"","size":0})";

// One text together with the verdict it must get. The name is there to identify the row in a
// failure message.
struct Row {
    const char* name;
    // Built by readsAs around the record that the text should decode to, so one table can mix
    // records of different types behind a single callable type.
    Reader reader;
    std::string json;
    // "ok" means the text decodes to the reader's record and encodes back to the same bytes.
    // "refused" means it does not decode, "noncanonical" that it decodes but encodes to other
    // bytes, and "other value" that it is canonical but stands for a different record. A text that
    // is both different and noncanonical, such as renameReplacedSpelledId, counts as noncanonical.
    const char* expected;
};

// The near misses show how a wrong key is treated. A misspelled required key is a missing key, so
// "overlayID" for "overlayId" is refused. A misspelled optional key is ignored like any unknown
// key and vanishes on encoding, so "parentLogicalID" in a rename is noncanonical. Comparing the
// re-encoded bytes is therefore what catches extra keys, nulls for unset fields, unsorted keys,
// white space and the escaped slash.
TEST(OverlayRecordCodingTest, HandWrittenCanonicalRecordsRoundTripAndNearMissesAreRefused) {
    // Decoding checks the form of a record, not its meaning. In kindOther a deletion becomes a
    // rename without a name and still decodes, and routeOverlayOtherEpoch changes the epoch under
    // an unchanged checkpointHash and merely reads as another value. A record that decodes is thus
    // no proof that its hashes match. The identity rows given a full receipt are noncanonical
    // because the identity has no field for the hash and drops it when encoding.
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
        {"viewKeyRepeated", readsAs(kView), replaced(kViewJson, R"("version":1)", R"("version":1,"version":1)"),
         "refused"},
        {"viewExtraKey", readsAs(kView), replaced(kViewJson, R"("version":1)", R"("version":1,"viewHashes":[])"),
         "noncanonical"},
        {"viewSlashInCheckoutEscaped", readsAs(TrustedViewReceipt{1, "a/b", value("<G>"), value("<RH>"), value("<K>"),
                                                                  value("<PV>"), value("<VH>")}),
         replaced(kViewJson, R"("c1")", R"("a\/b")"), "noncanonical"},
        {"viewSlashInCheckoutPlain", readsAs(TrustedViewReceipt{1, "a/b", value("<G>"), value("<RH>"), value("<K>"),
                                                                value("<PV>"), value("<VH>")}),
         replaced(kViewJson, R"("c1")", R"("a/b")"), "ok"},
        // Preconditions.
        {"absencePrecondition", readsAs(kAbsent), filled(R"({"logicalId":"<L>"})"), "ok"},
        {"versionPrecondition", readsAs(kAtVersion), filled(R"({"expectedVersion":"<V>","logicalId":"<L>"})"), "ok"},
        {"preconditionVersionNull", readsAs(kAbsent), filled(R"({"expectedVersion":null,"logicalId":"<L>"})"),
         "noncanonical"},
        {"preconditionLogicalSpelledID", readsAs(kAbsent), filled(R"({"logicalID":"<L>"})"), "refused"},
        // Mutations, one row per kind.
        {"createDirectory", readsAs(kCreateDirectory), kCreateDirectoryJson, "ok"},
        {"createFile", readsAs(kCreateFile), kCreateFileJson, "ok"},
        {"modifyFile", readsAs(kModifyFile), kModifyFileJson, "ok"},
        {"renameReplacing", readsAs(kRename), kRenameJson, "ok"},
        {"delete", readsAs(kDelete), kDeleteJson, "ok"},
        // The replaced node's key keeps its capital "ID"; spelled like the
        // other logical-ID keys it decodes without the field and re-encodes
        // without the key.
        {"renameReplacedSpelledId", readsAs(kRename), replaced(kRenameJson, "\"replacedLogicalID\"", "\"replacedLogicalId\""),
         "noncanonical"},
        {"renameLogicalSpelledID", readsAs(kRename), replaced(kRenameJson, "\"logicalId\":\"", "\"logicalID\":\""),
         "refused"},
        {"renameParentSpelledID", readsAs(kRename), replaced(kRenameJson, "\"parentLogicalId\"", "\"parentLogicalID\""),
         "noncanonical"},
        {"renameReplacedNull", readsAs(kRename), replaced(kRenameJson, filled(R"("replacedLogicalID":"<X>")"),
                                                          R"("replacedLogicalID":null)"),
         "noncanonical"},
        {"kindMove", readsAs(kDelete), replaced(kDeleteJson, R"("delete")", R"("move")"), "refused"},
        {"kindCapitalised", readsAs(kDelete), replaced(kDeleteJson, R"("delete")", R"("Delete")"), "refused"},
        {"kindOther", readsAs(kDelete), replaced(kDeleteJson, R"("delete")", R"("rename")"), "other value"},
        {"deleteWithoutPreconditions", readsAs(kDelete),
         filled(R"({"kind":"delete","logicalId":"<L>"})"), "refused"},
        {"deleteEmptyPreconditions", readsAs(kDelete), filled(R"({"kind":"delete","logicalId":"<L>","preconditions":[]})"),
         "other value"},
        {"deletePreconditionsAsObject", readsAs(kDelete),
         filled(R"({"kind":"delete","logicalId":"<L>","preconditions":{}})"), "refused"},
        {"deleteMetadataNull", readsAs(kDelete), replaced(kDeleteJson, R"("logicalId")", R"("metadata":null,"logicalId")"),
         "noncanonical"},
        {"createFileReferenceNull", readsAs(kCreateFile), replaced(kCreateFileJson, kReferenceJson, "null"), "noncanonical"},
        {"createFileSizeAsText", readsAs(kCreateFile), replaced(kCreateFileJson, R"("size":5)", R"("size":"5")"),
         "refused"},
        // Events.
        {"firstEvent", readsAs(kFirstEvent), kFirstEventJson, "ok"},
        {"secondEvent", readsAs(kSecondEvent), kSecondEventJson, "ok"},
        {"firstEventPreviousNull", readsAs(kFirstEvent),
         replaced(kFirstEventJson, R"(,"requestHash")", R"(,"previousEventHash":null,"requestHash")"), "noncanonical"},
        {"eventRequestSpelledID", readsAs(kFirstEvent), replaced(kFirstEventJson, "\"requestId\"", "\"requestID\""),
         "refused"},
        {"eventOperationKindMove", readsAs(kFirstEvent), replaced(kFirstEventJson, R"("createFile")", R"("move")"),
         "refused"},
        {"eventWithoutItsHash", readsAs(kFirstEvent),
         replaced(kFirstEventJson, R"({"eventHash":")" + kFirstEventHash + R"(",)", "{"), "refused"},
        {"eventHashNull", readsAs(kFirstEvent),
         replaced(kFirstEventJson, "\"" + kFirstEventHash + "\"", "null"), "refused"},
        {"eventLineWithItsLineFeed", readsAs(kFirstEvent), kFirstEventJson + "\n", "noncanonical"},
        {"eventVersionTwo", readsAs(kFirstEvent), replaced(kFirstEventJson, R"("version":1})", R"("version":2})"),
         "other value"},
        {"eventIdentity", readsAs(internal::OverlayEventIdentity::of(kFirstEvent)), kFirstEventIdentityJson, "ok"},
        {"eventIdentityWithItsHash", readsAs(internal::OverlayEventIdentity::of(kFirstEvent)), kFirstEventJson,
         "noncanonical"},
        // Node versions.
        {"fileVersion", readsAs(kFileVersion), kFileVersionJson, "ok"},
        {"rootVersion", readsAs(kRootVersion), kRootVersionJson, "ok"},
        {"rootVersionParentNull", readsAs(kRootVersion),
         replaced(kRootVersionJson, R"(,"size")", R"(,"parentLogicalId":null,"size")"), "noncanonical"},
        {"fileVersionLogicalSpelledID", readsAs(kFileVersion),
         replaced(kFileVersionJson, "\"logicalId\"", "\"logicalID\""), "refused"},
        {"fileVersionParentSpelledID", readsAs(kFileVersion),
         replaced(kFileVersionJson, "\"parentLogicalId\"", "\"parentLogicalID\""), "noncanonical"},
        {"rootVersionWithoutMetadata", readsAs(kRootVersion),
         filled(R"({"kind":"directory","logicalId":"<P>","name":"","size":0})"), "refused"},
        // Identities: the records without their own hash.
        {"viewIdentity", readsAs(internal::ViewIdentity::of(kRootView)), kRootViewIdentityJson, "ok"},
        {"viewIdentityWithItsHash", readsAs(internal::ViewIdentity::of(kRootView)), kRootViewJson, "noncanonical"},
        {"viewIdentityParentNull", readsAs(internal::ViewIdentity::of(kRootView)),
         replaced(kRootViewIdentityJson, R"("version")", R"("parentViewHash":null,"version")"), "noncanonical"},
        {"routeIdentity", readsAs(internal::OverlayRouteIdentity::of(kRootRoute)), kRootRouteIdentityJson, "ok"},
        {"routeIdentityWithItsHash", readsAs(internal::OverlayRouteIdentity::of(kRootRoute)), kRootRouteJson, "noncanonical"},
        {"checkpointIdentity", readsAs(internal::OverlayCheckpointIdentity::of(kEmptyCheckpoint)),
         R"({"baseGenerationId":")" + value("<G>") + R"(","epoch":0,"operationCount":0,"operationsDigest":")" +
             kEmptyDigest + R"(","overlayId":")" + value("<U>") + R"(","version":1})",
         "ok"},
        {"checkpointIdentityWithItsHash", readsAs(internal::OverlayCheckpointIdentity::of(kCheckpoint)),
         kCheckpointJson, "noncanonical"},
    };
    for (const auto& row : rows) {
        // The name and the text are printed because all rows share this one assertion, whose
        // location alone would not tell them apart.
        EXPECT_EQ(row.reader(row.json), row.expected) << row.name << "\n" << row.json;
    }
}

// Fixed hex values guard the stored format: a renamed key, another key order or a field added to
// the preimage would change the bytes and so the digest, even if encoding and decoding still
// agreed with each other.
TEST(OverlayRecordDigestTest, CheckpointRouteAndViewHashesAreTheDigestsOfTheirIdentities) {
    // Taking the identity drops checkpointHash, here <K>, so nothing below can depend on the value
    // the receipt carried.
    const internal::OverlayCheckpointIdentity checkpoint = internal::OverlayCheckpointIdentity::of(kCheckpoint);
    EXPECT_EQ(TrustedCanonical::encode(checkpoint),
              filled(R"({"baseGenerationId":"<G>","epoch":2,"finalEventHash":"<F>","operationCount":2,)"
                     R"("operationsDigest":"<O>","overlayId":"<U>","version":1})"));
    EXPECT_EQ(checkpoint.digest(), "afeb834ef044ead61cb8eaaa69b5062c24bb2f6ce300ad9fe89aa1f162c93c30");
    // sealed fills the hash field with the identity's own digest, which makes a receipt that is
    // consistent with itself.
    EXPECT_EQ(checkpoint.sealed().checkpointHash, checkpoint.digest());
    // sealedAs takes the given hash without comparing it with the digest: <K> is 64 'd'
    // characters, not the value pinned above, and the receipt still comes out equal to
    // kCheckpoint.
    EXPECT_EQ(checkpoint.sealedAs(value("<K>")), kCheckpoint);

    // An overlay without events: epoch and count 0, no final event, and the
    // operations digest of zero bytes.
    EXPECT_EQ(TrustedOverlayCheckpointReceipt::operationsDigestOf({}), kEmptyDigest);
    const internal::OverlayCheckpointIdentity empty{1, value("<U>"), value("<G>"), 0, 0, std::nullopt, kEmptyDigest};
    EXPECT_EQ(empty.digest(), "f884f365e1bc307fce16882f25b3a24cfbfb4cfcfc463dfe938adad21531c28f");
    // npos means that the key is missing from the sealed receipt altogether. A null in its place
    // would alter the bytes.
    EXPECT_EQ(TrustedCanonical::encode(empty.sealed()).find("finalEventHash"), std::string::npos);

    // The route's preimage embeds the whole checkpoint, its hash included.
    const internal::OverlayRouteIdentity route = internal::OverlayRouteIdentity::of(kRoute);
    // Because the checkpoint is embedded with its stored hash <K>, this value changes with <K> as
    // well as with the checkpoint's other fields.
    EXPECT_EQ(route.digest(), "faf58be92d2aec4a8b8329b07d484b728c5b911489393690d7789b6bd8ee7ead");
    EXPECT_EQ(route.sealedAs(value("<RH>")), kRoute);

    const internal::ViewIdentity view = internal::ViewIdentity::of(kView);
    EXPECT_EQ(view.digest(), "fe859381846cb123f9f3076289d426b8d2d6d399d6f5a8ef4f7d872dda2f92ed");
    const internal::ViewIdentity rootView = internal::ViewIdentity::of(kRootView);
    // Differs from the digest of kView solely through the missing parentViewHash, so the parent
    // link is covered by a view's hash.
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

// Follows two events from their identities through their hashes to the log and the checkpoint over
// it. A changed byte in an early event therefore carries through to the checkpoint's digest.
TEST(OverlayRecordDigestTest, EventsChainByHashAndTheirVersionIsPartOfThePreimage) {
    const auto first = internal::OverlayEventIdentity::of(kFirstEvent);
    EXPECT_EQ(TrustedCanonical::encode(first), kFirstEventIdentityJson);
    EXPECT_EQ(first.digest(), kFirstEventHash);
    // Sealing puts back the hash that taking the identity removed. The result equals the stored
    // event in every field, so the two steps undo each other when the stored hash is right.
    EXPECT_EQ(first.sealed(), kFirstEvent);

    // The same mutation appended by the projection engine (version 2).
    auto projected = first;
    // Only the version changes, so any difference in the digest comes from it. Two events with the
    // same request and operation but different versions thus never share a preimage.
    projected.version = TrustedOverlayEvent::projectionVersion;
    EXPECT_EQ(projected.digest(), "c13ce8c4d4bb1c392b8b6ceb0e1b2223e01e71eda4dd84034b696caa549cdf5e");
    EXPECT_NE(projected.digest(), first.digest());
    // Rebuilt from the stored event, the identity keeps the event's version.
    EXPECT_EQ(internal::OverlayEventIdentity::of(projected.sealed()).digest(), projected.digest());

    // The second event names the first.
    const internal::OverlayEventIdentity second{1, 2, "r2", value("<Q>"), kRename, first.sealed().eventHash};
    // The previous hash was taken from the sealed first event rather than from the constant, so
    // this checks the link as it is really produced.
    EXPECT_EQ(second.digest(), kSecondEventHash);
    EXPECT_EQ(TrustedCanonical::encode(second.sealed()), kSecondEventJson);

    // The log is each event's canonical line and a line feed; the checkpoint
    // counts and digests exactly those bytes.
    const std::string log = kFirstEventJson + "\n" + kSecondEventJson + "\n";
    // Computed from the hand-written lines, while the next check starts from the event records.
    // Both must reach the same value, which ties operationsDigestOf to the log's exact bytes,
    // including the line feed after the last event.
    EXPECT_EQ(TrustedCanonical::hash(log), "92373d79d9a7689e1fad1f569dc489920d5f20b966d9fcee0b7cb808166caa7d");
    EXPECT_EQ(TrustedOverlayCheckpointReceipt::operationsDigestOf({kFirstEvent, kSecondEvent}),
              "92373d79d9a7689e1fad1f569dc489920d5f20b966d9fcee0b7cb808166caa7d");
    // Here the final event hash and the operations digest come from the two real events, where
    // kCheckpoint has <F> and <O>. The count of 2 matches the number of events digested.
    const internal::OverlayCheckpointIdentity sealedLog{
        1, value("<U>"), value("<G>"), 2, 2, kSecondEventHash,
        TrustedOverlayCheckpointReceipt::operationsDigestOf({kFirstEvent, kSecondEvent})};
    EXPECT_EQ(sealedLog.digest(), "7ad1f69116e33af8bd4b2990376d050de16862641409d2ad6d7bf6a777bb9281");
}

// Covers both shapes: a file with parent and content digest, and the top directory with neither. A
// change to either value would give unchanged nodes new versions.
TEST(OverlayRecordDigestTest, NodeVersionsAreTheDigestsOfTheEntryFacts) {
    EXPECT_EQ(kFileVersion.digest(), "641084dbbd91a8d18db0d37d947d1bf08f320a8e9c7ed2aed4526babea0f7c9e");
    EXPECT_EQ(kRootVersion.digest(), "a22d2998b0f4e6bec35fb74dc2e133792a2f1b75266112b4f958bda8c69983f4");
}

// Checks the form of the digests across the identity types, separately from their values, and adds
// a generation identity that the other tests do not use.
TEST(OverlayRecordDigestTest, EveryHistoryDigestIsSixtyFourLowercaseHexDigits) {
    const std::vector<std::string> digests = {
        kFileVersion.digest(),
        internal::OverlayEventIdentity::of(kFirstEvent).digest(),
        internal::OverlayCheckpointIdentity::of(kEmptyCheckpoint).digest(),
        internal::OverlayRouteIdentity::of(kRootRoute).digest(),
        internal::ViewIdentity::of(kRootView).digest(),
        internal::GenerationIdentity{2, "c1", "main", 3, "s1", 0, kEmptyDigest, kEmptyDigest}.digest(),
    };
    for (const auto& digest : digests) {
        // The length is needed beside the character check, since an empty or shortened digest
        // would pass the latter.
        EXPECT_EQ(digest.size(), 64u) << digest;
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    }
}

// The bound is the permitted number of operations times 4096, raised to 1024 if it comes out
// lower: 5 gives 20480, while 0 and -1 give 1024.
TEST(OverlayRecordFileTest, TheEventLogIsReadWith4096BytesPerPermittedOperation) {
    // 4096 is 2^12, so (2^51 - 1) * 4096 = 2^63 - 4096 still fits in 64 signed bits, and one more
    // operation gives 2^63, which does not. On the negative side -2^51 gives exactly -2^63 and
    // fits, so the lower edge lies one step further out.
    constexpr std::int64_t largest = (std::int64_t{1} << 51) - 1;  // the largest limit with a bound
    const std::vector<std::pair<std::int64_t, std::string>> logBytes = {
        {100000, "409600000"},  // the production limit
        {5, "20480"},  // the canonical-vector limit
        {1, "4096"},
        {0, "1024"},  // never below 1024
        {-1, "1024"},
        {-largest - 1, "1024"},  // the most negative limit with a bound
        {largest, std::to_string(largest * 4096)},
        // A bound that has no 64-bit value is refused rather than wrapped or
        // replaced by no bound at all.
        {largest + 1, R"(limitExceeded("record bytes"))"},
        {-largest - 2, R"(limitExceeded("record bytes"))"},
        {INT64_MAX, R"(limitExceeded("record bytes"))"},
        {INT64_MIN, R"(limitExceeded("record bytes"))"},
    };
    for (const auto& [operations, expected] : logBytes) {
        TrustedViewStoreLimits limits;
        // Set on a fresh limits object in each round, so no row sees the value of the one before
        // and the other limits keep their defaults.
        limits.maximumOverlayOperations = operations;
        std::string bound;
        try {
            bound = std::to_string(TrustedOverlayEvent::maximumLogBytes(limits));
        } catch (const TrustedViewStoreError& error) {
            // The rendered error goes into the same string as a number would, so one comparison
            // covers both outcomes. A limit that should be refused but yields a number fails, and
            // so does the reverse.
            bound = error.rendered();
        }
        EXPECT_EQ(bound, expected) << operations;
    }
}

// The texts are part of the stored mutations, so renaming an enumerator must not change them. The
// table checks both directions, first on plain strings and then through JSON.
TEST(MutationKindTest, CodesAsItsRawValueAndRefusesAnyOther) {
    const std::vector<std::pair<TrustedMutationKind, std::string>> kinds = {
        {TrustedMutationKind::createDirectory, "createDirectory"},
        {TrustedMutationKind::createFile, "createFile"},
        {TrustedMutationKind::modifyFile, "modifyFile"},
        {TrustedMutationKind::rename, "rename"},
        {TrustedMutationKind::delete_, "delete"},
    };
    for (const auto& [kind, raw] : kinds) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(mutationKindFromRawValue(raw), kind) << raw;
        EXPECT_EQ(TrustedCanonical::encodeJson(toJson(kind)), "\"" + raw + "\"");
        const Json encoded(raw);
        EXPECT_EQ(mutationKindFromJson(JsonView(encoded)), kind) << raw;
    }
    // The match is exact: case, underscores and a trailing space all count. The lookup answers an
    // unknown text with nullopt and leaves it to the caller to treat that as an error.
    for (const char* other : {"move", "Delete", "create_file", "", "delete "}) {
        EXPECT_EQ(mutationKindFromRawValue(other), std::nullopt) << other;
    }
    // Through JSON the same mismatch throws instead. A number or null is reported with the same
    // JsonError as an unknown text, so callers have one error type to handle.
    for (const Json& refused : {Json("move"), Json(""), Json(0), Json(nullptr)}) {
        EXPECT_THROW(mutationKindFromJson(JsonView(refused)), platform::json::JsonError) << refused.dump();
    }
}

}  // namespace trusted_overlay_records_tests
}  // namespace orvel::trusted_core
