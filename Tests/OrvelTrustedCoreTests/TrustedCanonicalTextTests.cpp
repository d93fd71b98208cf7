/*
 * Compares two ways of writing and reading the same records on random input and on chosen edge
 * cases. A seeded generator builds records; checkRecords encodes each with the JSON document
 * writer and with the member by member writer, requires equal bytes, and then reads the bytes
 * back. Where a quick reader exists, the encoding is also damaged by one byte and handed to
 * expectReadersAgree, which uses the general decoder followed by re-encoding as its reference. The
 * later tests apply the same comparison to the manifest's inventory text and to hand-written texts
 * that are close to canonical.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedContentManifest.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "Platform/Json/JsonError.hpp"

// The records written and read member by member must give exactly the bytes
// of their JSON documents' canonical encoding, and the quick reader must
// agree with the general decoder on every text: the same record for the
// canonical encoding of one, nothing for anything else.

namespace orvel::trusted_core {
namespace trusted_canonical_text_tests {

using internal::OverlayEventIdentity;
using internal::TrustedSharedAuthorityNodeVersionIdentity;

// Produces records whose members are drawn independently, so combinations such as a directory with
// a content digest occur too. Only the encoding is under test, and it has to cope with them. The
// methods share one random engine, so the order of calls decides what each record contains.
class Generator {
public:
    // A fixed seed makes a failure repeat on the next run. Adding or moving a draw changes the
    // records made after it.
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    // Draws from 0 to 99, so 0 is never true and 100 would always be.
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }

    // Texts with what needs escaping, non-ASCII characters and, rarely, a
    // byte sequence that is not UTF-8.
    std::string text() {
        // The zero byte needs the counted constructor, because a literal would end at it. The
        // pieces cover the short escapes, control characters without a short escape, and
        // characters of two, three and four bytes in UTF-8.
        static const std::vector<std::string> pieces = {
            "a", "Z", "0", " ", "/", "\"", "\\", "\b", "\t", "\n", "\f", "\r", std::string(1, '\0'), "\x01",
            "\x1f", "\x7f", "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80", "item", "-", ":", "."};
        std::string out;
        const int count = std::uniform_int_distribution<int>(0, 12)(random_);
        for (int i = 0; i < count; ++i) {
            out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random_)];
        }
        // The lone lead byte goes at the very end, where no following piece can complete it, so
        // the text is sure to be invalid and both writers must refuse the record.
        if (chance(3)) {
            out += "\xc3";  // a sequence cut short
        }
        return out;
    }
    std::string hash() {
        // Fills all 64 places with lowercase digits, the shape of a SHA-256 digest in hexadecimal.
        static constexpr char digits[] = "0123456789abcdef";
        std::string out(64, '0');
        for (char& c : out) c = digits[std::uniform_int_distribution<int>(0, 15)(random_)];
        return out;
    }
    // One draw in five puts ordinary text into a digest member, so a writer that copied digests
    // without escaping them would be caught.
    std::string hashOrText() { return chance(80) ? hash() : text(); }
    // The argument is built before the choice is made, so its random draws are used up even when
    // the result is absent. An invalid text may be dropped here, which leaves the record
    // encodable.
    std::optional<std::string> maybe(std::string value) {
        return chance(50) ? std::optional<std::string>(std::move(value)) : std::nullopt;
    }
    std::int64_t int64() {
        // The edges cover both signs, the step from one digit to two, the largest integer below
        // 2^53, up to which a double holds each integer exactly, and both ends of the type. The
        // minimum matters because its magnitude does not fit a positive int64.
        static const std::vector<std::int64_t> edges = {0, 1, -1, 9, 10, 4096, (std::int64_t{1} << 53) - 1,
                                                        std::numeric_limits<std::int64_t>::max(),
                                                        std::numeric_limits<std::int64_t>::min()};
        // A distribution without bounds runs from 0 to the maximum, so negative numbers come only
        // from the edges above.
        return chance(50) ? edges[std::uniform_int_distribution<std::size_t>(0, edges.size() - 1)(random_)]
                          : std::uniform_int_distribution<std::int64_t>()(random_);
    }
    std::uint64_t uint64() {
        // The maximum, 18446744073709551615, does not fit a signed 64-bit integer, so it shows a
        // path that passes unsigned members through a signed type.
        return chance(30) ? std::numeric_limits<std::uint64_t>::max() : std::uniform_int_distribution<std::uint64_t>()(random_);
    }

    TrustedNodeMetadata metadata() {
        // The braces evaluate their values from left to right, so the draws come in a defined
        // order. That holds for the other records returned this way as well.
        return {uint64(), static_cast<std::uint32_t>(chance(20) ? std::numeric_limits<std::uint32_t>::max() : 0644),
                int64(), int64()};
    }
    TrustedContentReference reference() {
        TrustedContentReference reference;
        reference.version = int64();
        // Mostly the real format name, and at times a text that may need escapes or be invalid.
        reference.format = chance(90) ? std::string(TrustedContentReference::schemaFormat) : text();
        reference.manifestDigest = hashOrText();
        reference.contentDigest = hashOrText();
        reference.merkleRootDigest = hashOrText();
        reference.logicalLength = int64();
        reference.chunkSize = int64();
        return reference;
    }
    TrustedStoredGenerationNode node() {
        TrustedStoredGenerationNode node;
        node.logicalID = hashOrText();
        node.parentLogicalID = maybe(hash());
        node.name = text();
        node.kind = chance(50) ? TrustedNodeKind::file : TrustedNodeKind::directory;
        node.size = int64();
        node.contentDigest = maybe(hash());
        // An absent reference leaves out a whole nested object, which tests the separators around
        // it in the member by member writer.
        if (chance(50)) node.contentReference = reference();
        node.itemVersion = hashOrText();
        node.metadata = metadata();
        return node;
    }
    TrustedGenerationManifest manifest() {
        TrustedGenerationManifest manifest;
        manifest.version = int64();
        manifest.checkoutID = text();
        manifest.sourceRef = text();
        manifest.sourceEpoch = int64();
        manifest.semanticCommitID = hashOrText();
        manifest.inventoryDigest = hashOrText();
        // Zero nodes is included, so the empty array is written and read as well.
        const int count = std::uniform_int_distribution<int>(0, 4)(random_);
        for (int i = 0; i < count; ++i) manifest.nodes.push_back(node());
        return manifest;
    }
    // Most members here are optional and are drawn separately, so the first and last members
    // actually written vary from record to record, and with them the places where a comma is due.
    TrustedPersistedMutation mutation() {
        static const std::vector<TrustedMutationKind> kinds = {
            TrustedMutationKind::createDirectory, TrustedMutationKind::createFile, TrustedMutationKind::modifyFile,
            TrustedMutationKind::rename, TrustedMutationKind::delete_};
        TrustedPersistedMutation mutation;
        mutation.kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random_)];
        mutation.logicalID = hashOrText();
        mutation.parentLogicalID = maybe(hash());
        mutation.name = maybe(text());
        mutation.replacedLogicalID = maybe(hash());
        mutation.contentDigest = maybe(hash());
        if (chance(50)) mutation.contentReference = reference();
        // Left unset half the time, which is different from a size of 0; zero is one of the edge
        // values and must be written.
        if (chance(50)) mutation.size = int64();
        mutation.resultingItemVersion = maybe(hash());
        const int count = std::uniform_int_distribution<int>(0, 3)(random_);
        for (int i = 0; i < count; ++i) mutation.preconditions.push_back({hashOrText(), maybe(hash())});
        if (chance(50)) mutation.metadata = metadata();
        return mutation;
    }
    OverlayEventIdentity eventIdentity() {
        OverlayEventIdentity identity;
        // Version 2 is favoured, but other numbers appear too, since the encoding must carry
        // whatever version the record holds.
        identity.version = chance(80) ? 2 : int64();
        identity.sequence = int64();
        identity.requestID = text();
        identity.requestHash = hashOrText();
        identity.operation = mutation();
        identity.previousEventHash = maybe(hash());
        return identity;
    }
    // The hash is drawn at random and not computed from the identity, so these records are well
    // formed but not truly sealed. Reading them back therefore shows that decoding does not check
    // the hash.
    TrustedOverlayEvent event() { return eventIdentity().sealedAs(hashOrText()); }
    TrustedSharedAuthorityNodeVersionIdentity nodeVersion() {
        return {int64(), hashOrText(), maybe(hash()), maybe(hash()), text(), text(),
                chance(50) ? TrustedNodeKind::file : TrustedNodeKind::directory, maybe(hash()), metadata()};
    }

    internal::OverlayCheckpointIdentity checkpointIdentity() {
        return {int64(), text(), hashOrText(), int64(), int64(), maybe(hash()), hashOrText()};
    }
    TrustedOverlayCheckpointReceipt checkpoint() { return checkpointIdentity().sealedAs(hashOrText()); }
    // Nests a complete checkpoint receipt, so a writer must handle a record inside a record;
    // projection candidates go one level deeper by holding a route.
    internal::OverlayRouteIdentity routeIdentity() { return {int64(), text(), checkpoint(), maybe(hash())}; }
    TrustedOverlayRouteReceipt route() { return routeIdentity().sealedAs(hashOrText()); }
    internal::ViewIdentity viewIdentity() {
        return {int64(), text(), hashOrText(), hashOrText(), hashOrText(), maybe(hash())};
    }
    TrustedViewReceipt view() { return viewIdentity().sealedAs(hashOrText()); }
    internal::PointerIdentity pointerIdentity() { return {int64(), text(), int64(), hashOrText(), maybe(hash())}; }
    TrustedPublishedPointer pointer() { return pointerIdentity().sealedAs(hashOrText()); }
    internal::TransactionIdentity transactionIdentity() {
        return {int64(),
                chance(50) ? TrustedTransactionKind::mutation : TrustedTransactionKind::publication,
                hashOrText(),
                text(),
                hashOrText(),
                maybe(hash()),
                hashOrText(),
                hashOrText(),
                maybe(hash()),
                hashOrText()};
    }
    TrustedTransactionRecord transaction() { return transactionIdentity().sealedAs(hashOrText()); }
    internal::GenerationIdentity generationIdentity() {
        return {int64(), text(), text(), int64(), hashOrText(), int64(), hashOrText(), hashOrText()};
    }
    // Put together by hand from an identity, with one further hash or text as the third member.
    // The positions must follow the receipt's member order, because several neighbours are strings
    // and a swap would still compile.
    TrustedGenerationReceipt generationReceipt() {
        const auto identity = generationIdentity();
        return {identity.version,          identity.checkoutID,     hashOrText(),
                identity.sourceRef,        identity.sourceEpoch,    identity.semanticCommitID,
                identity.inventoryCount,   identity.inventoryDigest, identity.manifestDigest};
    }
    TrustedContentManifest contentManifest() {
        TrustedContentManifest manifest;
        manifest.version = int64();
        manifest.algorithm = chance(90) ? std::string("sha256") : text();
        manifest.logicalLength = int64();
        manifest.chunkSize = int64();
        // Chunk digests are an array of plain strings, unlike the manifest's nodes, and may be
        // empty.
        const int count = std::uniform_int_distribution<int>(0, 4)(random_);
        for (int i = 0; i < count; ++i) manifest.chunkDigests.push_back(hashOrText());
        manifest.contentDigest = hashOrText();
        manifest.merkleRootDigest = hashOrText();
        return manifest;
    }
    internal::MutationRequestIdentity mutationRequest() {
        internal::MutationRequestIdentity identity;
        // Takes the shared members from one mutation. Its content reference and resulting item
        // version are not carried over.
        const TrustedPersistedMutation mutation = this->mutation();
        identity.requestID = text();
        identity.expectedViewHash = hashOrText();
        identity.expectedRouteHash = hashOrText();
        identity.kind = mutation.kind;
        identity.logicalID = mutation.logicalID;
        identity.parentLogicalID = mutation.parentLogicalID;
        identity.name = mutation.name;
        identity.replacedLogicalID = mutation.replacedLogicalID;
        identity.contentDigest = mutation.contentDigest;
        identity.size = mutation.size;
        identity.preconditions = mutation.preconditions;
        identity.metadata = mutation.metadata;
        return identity;
    }
    internal::MutationResultIdentity mutationResult() {
        return {hashOrText(), maybe(hash()), maybe(hash()), maybe(hash()), text(),
                chance(50) ? std::optional<TrustedNodeMetadata>(metadata()) : std::nullopt};
    }

    TrustedProjectionViewCoordinate coordinate() { return {hashOrText(), hashOrText(), hashOrText()}; }
    internal::ProjectionCandidateIdentity candidateIdentity() {
        internal::ProjectionCandidateIdentity identity;
        identity.version = int64();
        identity.transactionID = hashOrText();
        identity.transactionRecordHash = hashOrText();
        // The value inside may be ordinary text as well as a hash, so this optional also exercises
        // escaping.
        identity.oldViewHash = maybe(hashOrText());
        identity.newView = view();
        identity.newRoute = route();
        return identity;
    }
    internal::TrustedWriteAssemblyState writeAssemblyState() {
        // The identity is filled first and then moved into the state, so it must not be read after
        // the move.
        internal::TrustedWriteAssemblyStateIdentity identity;
        identity.version = int64();
        identity.checkoutID = text();
        identity.assemblyID = hashOrText();
        identity.recoveryIdentityHash = hashOrText();
        identity.scopeBindingHash = hashOrText();
        identity.ownerMountID = maybe(text());
        identity.ownerLeaseID = maybe(text());
        // The two times are drawn separately, so either can be present without the other.
        if (chance(50)) identity.createdAtMilliseconds = int64();
        if (chance(50)) identity.expiresAtMilliseconds = int64();
        identity.view = coordinate();
        identity.mutationID = text();
        identity.logicalID = text();
        identity.handleID = text();
        identity.openID = maybe(text());
        // The inode and the start offset are unsigned and can exceed the signed range, while the
        // counts around them are signed.
        identity.inode = uint64();
        identity.baseItemVersion = hashOrText();
        identity.startOffset = uint64();
        identity.totalBytes = int64();
        identity.nextChunkIndex = int64();
        identity.coveredBytes = int64();
        const int count = std::uniform_int_distribution<int>(0, 4)(random_);
        for (int i = 0; i < count; ++i) identity.chunkDigests.push_back(hashOrText());
        internal::TrustedWriteAssemblyState state;
        state.identity = std::move(identity);
        state.stateHash = hashOrText();
        return state;
    }

    internal::TrustedWriteAssemblyPersistedChunk writeAssemblyChunk() {
        internal::TrustedWriteAssemblyPersistedChunk chunk;
        chunk.version = int64();
        chunk.chunkIndex = int64();
        chunk.offset = uint64();
        chunk.totalBytes = int64();
        // Every length modulo three, so each Base64 padding shows.
        chunk.bytes.resize(std::uniform_int_distribution<std::size_t>(0, 7)(random_));
        // Lengths 0, 3 and 6 need no padding, 2 and 5 need one "=", and 1, 4 and 7 need two. The
        // draw is made as int and then narrowed, because the standard does not allow the
        // distribution to be used with a one-byte type.
        for (auto& byte : chunk.bytes) byte = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(random_));
        chunk.finalChunk = chance(50);
        chunk.chunkDigest = hashOrText();
        return chunk;
    }

    // Gives checkRecords the same engine for its edits, so the damaged texts repeat along with the
    // records.
    std::mt19937& random() { return random_; }

private:
    std::mt19937 random_;
};

// The general writer's bytes for the record, or nothing when it throws.
template <typename Record>
std::optional<std::string> generalEncoding(const Record& record) {
    // Only JSON errors count as a refusal to encode. Another exception passes through and fails
    // the test.
    try {
        return TrustedCanonical::encodeJson(record.toJson());
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
}

template <typename Record>
std::optional<std::string> textEncoding(const Record& record) {
    // The writer appends to this string as it goes, so a refusal can come after part of the record
    // is written; the partial text is dropped.
    std::string out;
    TrustedCanonicalWriter writer(out);
    try {
        record.writeCanonical(writer);
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
    return out;
}

// Both readers over one text: the quick one's record, when it gives one,
// is the general decoder's, and the text is its encoding; and every text the
// general path takes as canonical the quick one takes as well.
template <typename Record>
void expectReadersAgree(const std::string& text) {
    // Called outside the try block on purpose: the quick reader is expected to answer with nothing
    // for bad text, and an exception from it fails the test.
    const std::optional<Record> exact = TrustedCanonical::decodeExact<Record>(text);
    std::optional<Record> general;
    try {
        // A text the general decoder cannot read leaves the optional empty, which then counts as
        // not canonical.
        general.emplace(TrustedCanonical::decode<Record>(text));
    } catch (const platform::json::JsonError&) {
    }
    // Canonical means that decoding and encoding again gives the same bytes. With a leading space,
    // for example, the record decodes but is written back without the space, so the quick reader
    // must return nothing. A record that cannot be encoded compares unequal as well.
    const bool canonical = general && generalEncoding(*general) == text;
    EXPECT_EQ(exact.has_value(), canonical) << text;
    // The check above compares acceptance only; this one catches a quick reader that accepts the
    // right text but fills a member wrongly.
    if (exact && general) {
        EXPECT_TRUE(*exact == *general) << text;
    }
}

// Writes random records of one type both ways, reads them back both ways,
// then reads texts one byte away from each encoding both ways.
template <typename Record, typename Make>
void checkRecords(Generator& generator, Make make) {
    // Forty records with eight edits each give at most 320 damaged texts per type. The ASSERT
    // macros leave this function at the first mismatch, and the caller then goes on with the next
    // type.
    for (int round = 0; round < 40; ++round) {
        const Record record = make(generator);
        const auto general = generalEncoding(record);
        // Compares the optionals, so the two writers must agree on refusing a record as well as on
        // its bytes.
        ASSERT_EQ(textEncoding(record), general);
        if (!general) {
            continue;  // not UTF-8: neither writes it
        }
        // Decided at compile time: a type that does not meet the concept has only its written
        // bytes compared, and the quick reader is not instantiated for it.
        if constexpr (TrustedCanonicalTextRecord<Record>) {
            const auto exact = TrustedCanonical::decodeExact<Record>(*general);
            ASSERT_TRUE(exact.has_value()) << *general;
            // Compares with the record the text came from, not with another decoding, so a mistake
            // shared by both readers would show here.
            EXPECT_TRUE(*exact == record) << *general;
            // The check for an empty text protects size() - 1 below, which would wrap around to a
            // huge index.
            for (int edit = 0; edit < 8 && !general->empty(); ++edit) {
                std::string changed = *general;
                // Picks an existing byte, so an insertion lands before it and cannot extend the
                // end of the text. Trailing characters are tested separately below.
                const std::size_t at =
                    std::uniform_int_distribution<std::size_t>(0, changed.size() - 1)(generator.random());
                // Bytes likely to matter to a JSON reader: separators, brackets, quote and
                // backslash, digits, a sign, letters of null, and a continuation byte that is
                // invalid UTF-8 on its own.
                static const std::string replacements = " ,:{}[]\"\\0019a-nulx\x80";
                switch (std::uniform_int_distribution<int>(0, 2)(generator.random())) {
                    case 0: changed.erase(at, 1); break;
                    case 1:
                        changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at),
                                       replacements[std::uniform_int_distribution<std::size_t>(
                                           0, replacements.size() - 1)(generator.random())]);
                        break;
                    default:
                        // The replacement can equal the old byte, and a changed digit can give
                        // another canonical text. For that reason the edited text is checked for
                        // agreement between the readers and not for refusal.
                        changed[at] = replacements[std::uniform_int_distribution<std::size_t>(
                            0, replacements.size() - 1)(generator.random())];
                        break;
                }
                expectReadersAgree<Record>(changed);
            }
        }
    }
}

TEST(TrustedCanonicalTextTests, RecordsWriteTheirDocumentsBytesAndReadBackAsTheGeneralDecoderReads) {
    // One generator serves all the calls below, so inserting a type or moving a line changes the
    // records that the later types receive.
    Generator generator(20261229);
    checkRecords<TrustedNodeMetadata>(generator, [](Generator& g) { return g.metadata(); });
    checkRecords<TrustedContentReference>(generator, [](Generator& g) { return g.reference(); });
    checkRecords<TrustedStoredGenerationNode>(generator, [](Generator& g) { return g.node(); });
    checkRecords<TrustedGenerationManifest>(generator, [](Generator& g) { return g.manifest(); });
    checkRecords<TrustedItemPrecondition>(generator, [](Generator& g) {
        return TrustedItemPrecondition{g.hashOrText(), g.maybe(g.hash())};
    });
    checkRecords<TrustedPersistedMutation>(generator, [](Generator& g) { return g.mutation(); });
    checkRecords<OverlayEventIdentity>(generator, [](Generator& g) { return g.eventIdentity(); });
    checkRecords<TrustedOverlayEvent>(generator, [](Generator& g) { return g.event(); });
    checkRecords<TrustedSharedAuthorityNodeVersionIdentity>(generator, [](Generator& g) { return g.nodeVersion(); });
    checkRecords<TrustedOverlayCheckpointReceipt>(generator, [](Generator& g) { return g.checkpoint(); });
    checkRecords<TrustedOverlayRouteReceipt>(generator, [](Generator& g) { return g.route(); });
    checkRecords<TrustedViewReceipt>(generator, [](Generator& g) { return g.view(); });
    checkRecords<TrustedPublishedPointer>(generator, [](Generator& g) { return g.pointer(); });
    checkRecords<TrustedTransactionRecord>(generator, [](Generator& g) { return g.transaction(); });
    checkRecords<TrustedGenerationReceipt>(generator, [](Generator& g) { return g.generationReceipt(); });
    checkRecords<TrustedContentManifest>(generator, [](Generator& g) { return g.contentManifest(); });
    checkRecords<TrustedProjectionViewCoordinate>(generator, [](Generator& g) { return g.coordinate(); });
    checkRecords<internal::TrustedWriteAssemblyState>(generator, [](Generator& g) { return g.writeAssemblyState(); });
    // Draws a whole state and keeps its identity, so the identity is also encoded as a document of
    // its own and not only as a nested object.
    checkRecords<internal::TrustedWriteAssemblyStateIdentity>(generator,
                                                               [](Generator& g) { return g.writeAssemblyState().identity; });
    checkRecords<internal::TrustedWriteAssemblyPersistedChunk>(generator,
                                                                [](Generator& g) { return g.writeAssemblyChunk(); });
    checkRecords<internal::OverlayCheckpointIdentity>(generator, [](Generator& g) { return g.checkpointIdentity(); });
    checkRecords<internal::OverlayRouteIdentity>(generator, [](Generator& g) { return g.routeIdentity(); });
    checkRecords<internal::ViewIdentity>(generator, [](Generator& g) { return g.viewIdentity(); });
    checkRecords<internal::PointerIdentity>(generator, [](Generator& g) { return g.pointerIdentity(); });
    checkRecords<internal::TransactionIdentity>(generator, [](Generator& g) { return g.transactionIdentity(); });
    checkRecords<internal::GenerationIdentity>(generator, [](Generator& g) { return g.generationIdentity(); });
    // Built in place because this type needs no generator method; the braces keep the draws in
    // order.
    checkRecords<internal::TransactionLocatorIdentity>(generator, [](Generator& g) {
        return internal::TransactionLocatorIdentity{g.int64(), g.text(), g.text()};
    });
    checkRecords<internal::MutationRequestIdentity>(generator, [](Generator& g) { return g.mutationRequest(); });
    checkRecords<internal::MutationResultIdentity>(generator, [](Generator& g) { return g.mutationResult(); });
    checkRecords<internal::ProjectionCandidateIdentity>(generator, [](Generator& g) { return g.candidateIdentity(); });
    checkRecords<internal::PublicationRequestIdentity>(generator, [](Generator& g) {
        return internal::PublicationRequestIdentity{g.text(), g.maybe(g.hash()), g.maybe(g.hash()), g.hashOrText()};
    });
}

// Decoding can hand back the part of the text that holds the nodes. This test shows that this part
// is exactly what encoding the nodes separately would give, so it can be hashed without encoding
// them again.
TEST(TrustedCanonicalTextTests, TheManifestsInventoryTextIsTheEncodingOfItsNodes) {
    Generator generator(7);
    for (int round = 0; round < 100; ++round) {
        const TrustedGenerationManifest manifest = generator.manifest();
        const auto bytes = generalEncoding(manifest);
        // Happens when one of the texts drawn is not valid UTF-8; such a manifest has no encoding
        // to read.
        if (!bytes) {
            continue;
        }
        const auto decoded = TrustedGenerationManifest::decodeExactWithInventoryText(*bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->manifest == manifest);
        // Starts as an array, so a manifest without nodes is compared with "[]" and not with null.
        Json nodes = Json::array();
        for (const auto& node : manifest.nodes) nodes.push_back(node.toJson());
        EXPECT_EQ(std::string(decoded->inventoryText), TrustedCanonical::encodeJson(nodes));
        // Links the text to the digest: hashing the slice must equal the digest computed from the
        // nodes. If they differed, a digest checked against the text would disagree with one made
        // from the records.
        EXPECT_EQ(TrustedCanonical::hash(decoded->inventoryText), TrustedGenerationManifest::inventoryDigestOf(manifest.nodes));
    }
}

// Texts a general reader takes but that are no record's canonical encoding.
TEST(TrustedCanonicalTextTests, TheQuickReaderRefusesWhatIsNotExactlyCanonical) {
    const std::string reference =
        R"({"chunkSize":1048576,"contentDigest":"c","format":"f","logicalLength":5,"manifestDigest":"m",)"
        R"("merkleRootDigest":"r","version":2})";
    // The unchanged text must be accepted first, so that the refusals below are due to their form.
    // Its one-letter digests also show that the reader does not check the shape of a hash.
    ASSERT_TRUE(TrustedCanonical::decodeExact<TrustedContentReference>(reference).has_value());
    const std::vector<std::string> refused = {
        " " + reference,
        reference + " ",
        R"({"chunkSize":01048576,"contentDigest":"c","format":"f","logicalLength":5,"manifestDigest":"m","merkleRootDigest":"r","version":2})",
        R"({"chunkSize":1048576.0,"contentDigest":"c","format":"f","logicalLength":5,"manifestDigest":"m","merkleRootDigest":"r","version":2})",
        R"({"chunkSize":1048576,"contentDigest":"\u0063","format":"f","logicalLength":5,"manifestDigest":"m","merkleRootDigest":"r","version":2})",
        R"({"chunkSize":1048576,"contentDigest":"c","format":"f","logicalLength":5,"manifestDigest":"m","merkleRootDigest":"r","version":2,"x":1})",
        R"({"contentDigest":"c","chunkSize":1048576,"format":"f","logicalLength":5,"manifestDigest":"m","merkleRootDigest":"r","version":2})",
        R"({"chunkSize":1048576,"contentDigest":"a\/b","format":"f","logicalLength":5,"manifestDigest":"m","merkleRootDigest":"r","version":2})",
        R"({"chunkSize":-0,"contentDigest":"c","format":"f","logicalLength":5,"manifestDigest":"m","merkleRootDigest":"r","version":2})",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(TrustedCanonical::decodeExact<TrustedContentReference>(text).has_value()) << text;
        // The refusal alone could be too strict. This confirms that the general path either cannot
        // read the text or would write it differently.
        expectReadersAgree<TrustedContentReference>(text);
    }
    // An optional member written as null is decoded as absent, and so is not
    // the canonical form of anything.
    const std::string withNull = R"({"expectedVersion":null,"logicalId":"l"})";
    // Written back, the record has only its logicalId key, so the bytes differ from the text
    // given.
    EXPECT_FALSE(TrustedCanonical::decodeExact<TrustedItemPrecondition>(withNull).has_value());
    expectReadersAgree<TrustedItemPrecondition>(withNull);
    // A mode beyond 32 bits is refused by both.
    const std::string wideMode =
        R"({"createdMilliseconds":1,"inode":2,"mode":4294967296,"modifiedMilliseconds":1})";
    // The number is 2^32, one more than a 32-bit mode can hold. Narrowing it without a check would
    // give 0 and accept a wrong record.
    EXPECT_FALSE(TrustedCanonical::decodeExact<TrustedNodeMetadata>(wideMode).has_value());
    expectReadersAgree<TrustedNodeMetadata>(wideMode);
}

// A chunk file's bytes and finality: only the one Base64 text the bytes
// encode as, and only the literals true and false, are its canonical form.
TEST(TrustedCanonicalTextTests, AChunkFileIsReadQuicklyOnlyWithItsBytesOwnBase64AndAPlainBoolean) {
    // The second argument is inserted without quotes, so a caller can pass something that is not a
    // boolean. The keys stand in sorted order; otherwise each text would be refused for that
    // reason alone.
    const auto chunkText = [](const std::string& bytes, const std::string& finalChunk) {
        return R"({"bytes":")" + bytes + R"(","chunkDigest":"d","chunkIndex":0,"finalChunk":)" + finalChunk +
               R"(,"offset":0,"totalBytes":1,"version":1})";
    };
    // These encode "A", "AB", "ABC" and no bytes, covering two, one and no padding characters.
    // totalBytes stays 1 throughout, so a mismatch with the number of bytes is not a reason for
    // the reader to refuse.
    for (const auto& [bytes, finalChunk] : std::vector<std::pair<std::string, std::string>>{
             {"QQ==", "true"}, {"QUI=", "false"}, {"QUJD", "true"}, {"", "false"}}) {
        const std::string text = chunkText(bytes, finalChunk);
        const auto exact = TrustedCanonical::decodeExact<internal::TrustedWriteAssemblyPersistedChunk>(text);
        ASSERT_TRUE(exact.has_value()) << text;
        EXPECT_EQ(exact->finalChunk, finalChunk == "true");
        // Encoding the record again must give the input back, which confirms that the Base64 text
        // is the one its bytes produce.
        EXPECT_EQ(TrustedCanonical::encode(*exact), text);
        expectReadersAgree<internal::TrustedWriteAssemblyPersistedChunk>(text);
    }
    // "QQ" and "QR" both start with the eight bits 01000001, the letter A, and differ only in the
    // four bits left over, 0000 and 0001. A lenient decoder would take both, and one chunk would
    // then have two texts with different hashes. The later entries keep the bytes valid and spoil
    // only the boolean.
    const std::vector<std::string> refused = {
        chunkText("QR==", "true"),   // the unused bits set ("A" is written "QQ==")
        chunkText("QQ", "true"),     // no padding
        chunkText("QQ=", "true"),    // padding cut short
        chunkText("Q=Q=", "true"),   // padding inside
        chunkText("Q Q==", "true"),  // white space
        chunkText("QQ==", "True"),
        chunkText("QQ==", "1"),
        chunkText("QQ==", "null"),
        chunkText("QQ==", "\"true\""),
        chunkText("QQ==", "truex"),
        chunkText("QQ==", "tru"),
    };
    // As with the reference texts above, each one must be refused outright and must also not be
    // canonical for the general path.
    for (const auto& text : refused) {
        EXPECT_FALSE(TrustedCanonical::decodeExact<internal::TrustedWriteAssemblyPersistedChunk>(text).has_value())
            << text;
        expectReadersAgree<internal::TrustedWriteAssemblyPersistedChunk>(text);
    }
}

}  // namespace trusted_canonical_text_tests
}  // namespace orvel::trusted_core
