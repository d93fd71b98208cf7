/*
 * Writes a generation as a directory named by the digest of its identity, and proves it again when
 * it is read. New entries are checked, their file bytes go to the content store, and the nodes
 * become a manifest that persistGeneration publishes ahead of the receipt and the seal, then reads
 * back from disk. Reads meet in verifiedGenerationFiles, which answers from the store's memo or
 * rebuilds the identity from the manifest bytes and compares it with the receipt and the directory
 * name. VerifiedGenerations lies above that as one call's cache, ordered by last use. A directory
 * that stopped short of its seal is removed or finished from its manifest alone.
 */
#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

using store_files::kSealedName;

using internal::GenerationIdentity;
using platform::files::UniqueFd;
using trusted_durability::TrustedImmutableFilePublication;
using trusted_durability::TrustedImmutableFilePublicationError;

namespace fs = std::filesystem;

// A generation is the directory generations/<generationID> holding exactly
// "manifest.json", "receipt.json" and, written last, the marker "SEALED".
// Only a sealed directory is a generation; everything before the marker can
// be repeated by writing the same generation again, and the recoveries that
// settle interrupted mutations finish such a directory or, when it is empty,
// remove it (completeInterruptedGeneration).

namespace {

// Owner-only access. persistGeneration and publishImmutable both create the directory with this
// mode, so it does not matter which of them gets there first.
constexpr std::uint16_t kGenerationDirectoryPermissions = 0700;
using store_files::kImmutablePermissions;
// This name and the receipt's are part of the stored format: the inventory check and the
// completion of interrupted writes compare directory entries with them exactly, so another name
// here would make generations already on disk unreadable.
constexpr const char* kManifestName = "manifest.json";
constexpr const char* kReceiptName = "receipt.json";
constexpr std::int64_t kManifestBytesPerEntry = 1024;
// Read bound for a receipt, used alike by the readers and by the completion of an interrupted
// write.
constexpr std::int64_t kReceiptBytes = 16384;
constexpr std::int64_t kSourceRefCharacters = 1024;

using Node = TrustedStoredGenerationNode;

// Logical IDs, semantic commit IDs and generation IDs all share the text form of a content digest.
// For a generation ID the test also comes before the text is used as a directory name.
bool isIdentifier(const std::string& text) { return TrustedChunkedContentAuthority::isDigestText(text); }

bool metadataInRange(const TrustedNodeMetadata& metadata) { return metadata.inSupportedRange(); }

// Publishes one immutable file of a generation directory; an existing exact
// copy is accepted, anything else under the name is a collision.
void publishImmutable(const fs::path& directory, const std::string& name, const std::string& bytes,
                      const TrustedDurabilityBarrier& barrier) {
    // The directory is usually there already, since persistGeneration makes it before its first
    // file and the receipt follows the manifest into it. Creating it again must therefore stay
    // harmless.
    TrustedStoreDisk::createDirectory(directory, kGenerationDirectoryPermissions, barrier);
    UniqueFd descriptor(TrustedStoreDisk::openDirectory(directory));
    try {
        // Readers demand these same permissions when they open the manifest or the receipt, so the
        // mode given here and the one expected there have to change together.
        TrustedImmutableFilePublication::renameNewOrRepairExact(platform::crypto::bytesOf(bytes), descriptor.get(),
                                                               name, barrier, [] {});
    } catch (const TrustedImmutableFilePublicationError&) {
        // Only the publication's own error becomes a corrupt store; other exceptions pass through
        // unchanged.
        throw TrustedViewStoreError::corruptStore("immutable identity collision");
    }
}

// The receipt a generation's identity gives it; its ID names the directory.
TrustedGenerationReceipt receiptOf(const GenerationIdentity& identity) {
    // Every value comes from the identity and none from the clock or the caller. That is what lets
    // completeInterruptedGeneration rebuild a lost receipt byte for byte from the manifest. The ID
    // is the digest of an identity that includes the manifest's digest, so a changed manifest byte
    // leads to another directory name.
    TrustedGenerationReceipt receipt;
    receipt.checkoutID = identity.checkoutID;
    receipt.generationID = identity.digest();
    receipt.sourceRef = identity.sourceRef;
    receipt.sourceEpoch = identity.sourceEpoch;
    receipt.semanticCommitID = identity.semanticCommitID;
    receipt.inventoryCount = identity.inventoryCount;
    receipt.inventoryDigest = identity.inventoryDigest;
    receipt.manifestDigest = identity.manifestDigest;
    return receipt;
}

}  // namespace

// --- Per-call cache of verified generations ---------------------------------------

void TrustedProtectedViewStore::VerifiedGenerations::retainNodesAtMost(std::size_t nodes) { nodeBound_ = nodes; }

// The pointer refers to the record the cache holds. A later `remember` may evict or replace that
// record, so use the pointer before then or take a copy.
const TrustedProtectedViewStore::VerifiedGeneration* TrustedProtectedViewStore::VerifiedGenerations::find(
    const std::string& generationID, bool withObjects) const {
    const auto found = entries_.find(generationID);
    // A record proved without its file contents does not answer a caller who asks for them. It
    // counts as a miss, the caller proves the contents, and `remember` then raises the entry's
    // flag.
    if (found == entries_.end() || (withObjects && !found->second.objectsVerified)) {
        return nullptr;
    }
    // Splicing moves the list node to the front without invalidating iterators, so the position
    // stored in the entry stays right.
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.generation.get();
}

const TrustedProtectedViewStore::VerifiedGeneration& TrustedProtectedViewStore::VerifiedGenerations::remember(
    const std::string& generationID, bool withObjects, VerifiedGeneration generation) {
    // Wraps the value so that both overloads share one path for the recency list and the node
    // count.
    return remember(generationID, withObjects, std::make_shared<const VerifiedGeneration>(std::move(generation)));
}

// Keeps the record as the most recently used one and then evicts from the other end until the node
// bound is met. The reference returned is to the record just given, which the eviction cannot
// reach.
const TrustedProtectedViewStore::VerifiedGeneration& TrustedProtectedViewStore::VerifiedGenerations::remember(
    const std::string& generationID, bool withObjects, std::shared_ptr<const VerifiedGeneration> generation) {
    // A fresh entry has no generation yet, so its node count may be read only in the branch for an
    // entry that was already there.
    auto [found, inserted] = entries_.try_emplace(generationID);
    Entry& entry = found->second;
    if (inserted) {
        uses_.push_front(generationID);
        entry.use = uses_.begin();
    } else {
        // The replaced record's nodes are taken off first; otherwise the same generation would be
        // counted twice and push others out too early.
        heldNodes_ -= entry.generation->second.nodes.size();
        uses_.splice(uses_.begin(), uses_, entry.use);
    }
    entry.generation = std::move(generation);
    // The flag only ever goes up. Remembering a generation again without its contents does not
    // undo an earlier proof, because the ID commits to the same manifest and so to the same
    // contents.
    entry.objectsVerified = entry.objectsVerified || withObjects;
    heldNodes_ += entry.generation->second.nodes.size();
    // With a bound of 100, 60 nodes held and 70 arriving, the total is 130: the older record goes
    // and 70 remain. A single generation of 150 nodes stays although it is over the bound, since
    // the last entry is never evicted and the caller is about to receive a reference to it.
    while (nodeBound_ && heldNodes_ > *nodeBound_ && uses_.size() > 1) {
        // The ID at the back of the list is the key for this lookup, so the list entry is dropped
        // only after the map entry has been found.
        const auto oldest = entries_.find(uses_.back());
        heldNodes_ -= oldest->second.generation->second.nodes.size();
        entries_.erase(oldest);
        uses_.pop_back();
    }
    return *entry.generation;
}

// --- Public operations ----------------------------------------------------------------

TrustedGenerationReceipt TrustedProtectedViewStore::prepareGeneration(const TrustedGenerationInput& input) const {
    const GenerationRecords generations(*this);
    return withExclusiveStoreLock([&] {
        // Asked while the exclusive lock is held, so the answer still stands when the generation
        // is written further down.
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        // Runs before the loop so that a malformed ID, a missing root or too many entries are
        // refused before any content is stored.
        generations.validateGenerationInput(input);
        GenerationNodes nodes;
        nodes.reserve(input.entries.size());
        for (const auto& entry : input.entries) {
            Node node;
            if (entry.kind == TrustedNodeKind::file) {
                // An empty file must still bring bytes, of length zero, and gets size 0. Absent
                // bytes are refused rather than read as empty.
                if (!entry.bytes) {
                    throw TrustedViewStoreError::invalidInput("file bytes");
                }
                const auto count = static_cast<std::int64_t>(entry.bytes->size());
                if (count > limits_.maximumObjectBytes) {
                    throw TrustedViewStoreError::limitExceeded("object bytes");
                }
                // Content is addressed by its digest: what an earlier entry
                // stored stays harmless when a later entry is refused.
                const auto reference = contentAuthority_->storeBytes(*entry.bytes);
                node.contentDigest = reference.contentDigest;
                node.contentReference = reference;
                node.size = count;
            } else if (entry.bytes) {
                throw TrustedViewStoreError::invalidInput("directory bytes");
            }
            if (!entry.metadata) {
                throw TrustedViewStoreError::invalidInput("explicit node metadata");
            }
            if (!metadataInRange(*entry.metadata)) {
                throw TrustedViewStoreError::invalidInput("node metadata");
            }
            // The item version is not set here. It depends on the node's place among the others
            // and is filled in once the list is complete.
            node.logicalID = entry.logicalID;
            node.parentLogicalID = entry.parentLogicalID;
            node.name = entry.name;
            node.kind = entry.kind;
            node.metadata = *entry.metadata;
            nodes.push_back(std::move(node));
        }
        // The versions must be computed before this call, because persistGeneration recomputes
        // them and refuses a list that differs. The final `true` has each file's content proved on
        // read-back, not just the generation's own files.
        return generations.persistGeneration(input.sourceRef, input.sourceEpoch, input.semanticCommitID,
                                             generations.authorityVersionedNodes(nodes), true);
    });
}

void TrustedProtectedViewStore::verifyGeneration(const std::string& generationID) const {
    // The record is discarded: the call succeeds by returning and fails by throwing. The
    // generation's files may be answered from the memo, but the contents are put to the content
    // authority on each call.
    withSharedStoreLock(
        [&] { static_cast<void>(GenerationRecords(*this).readAndVerifyGeneration(generationID, true)); });
}

// --- Input validation ------------------------------------------------------------------

void TrustedProtectedViewStore::GenerationRecords::validateGenerationInput(const TrustedGenerationInput& input) const {
    // Checks each entry by itself, plus the count, repeated IDs and the root. Whether a parent
    // exists, is a directory, forms a cycle or has two children of one name is left to
    // validateTree in persistGeneration, which sees the finished nodes.
    TrustedStoreDisk::validateToken(input.sourceRef, "source ref", kSourceRefCharacters);
    if (input.sourceEpoch < 0) {
        throw TrustedViewStoreError::invalidInput("source epoch");
    }
    if (!isIdentifier(input.semanticCommitID)) {
        throw TrustedViewStoreError::invalidInput("semantic commit id");
    }
    // An empty list is refused with the same limitExceeded as one that is too long, so that error
    // does not always mean too many entries.
    if (input.entries.empty() ||
        static_cast<std::int64_t>(input.entries.size()) > store_.limits_.maximumGenerationEntries) {
        throw TrustedViewStoreError::limitExceeded("generation entries");
    }
    // The views point into the input's own strings, which outlive this set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(input.entries.size());
    std::size_t roots = 0;
    for (const auto& entry : input.entries) {
        if (!isIdentifier(entry.logicalID)) {
            throw TrustedViewStoreError::invalidInput("logical id");
        }
        if (!seen.insert(entry.logicalID).second) {
            throw TrustedViewStoreError::invalidInput("duplicate logical id");
        }
        // The root is recognised by its logical ID alone, so an entry without a parent under any
        // other ID is an error and not a second root.
        if (entry.logicalID == store_.authoritativeRootLogicalID_) {
            ++roots;
            if (entry.parentLogicalID || entry.kind != TrustedNodeKind::directory) {
                throw TrustedViewStoreError::invalidInput("root node");
            }
            if (!entry.name.empty()) {
                throw TrustedViewStoreError::invalidInput("root name");
            }
        } else {
            if (!entry.parentLogicalID) {
                throw TrustedViewStoreError::invalidInput("missing parent");
            }
            if (!isIdentifier(*entry.parentLogicalID)) {
                throw TrustedViewStoreError::invalidInput("parent logical id");
            }
            TrustedStoreDisk::validateName(entry.name, false);
        }
    }
    // Repeated IDs were refused above, so the count can only be 0 or 1 here, and this catches an
    // input with no root.
    if (roots != 1) {
        throw TrustedViewStoreError::invalidInput("root node");
    }
}

// --- Item versions and paths -------------------------------------------------------------

TrustedProtectedViewStore::GenerationNodes TrustedProtectedViewStore::GenerationRecords::authorityVersionedNodes(
    const GenerationNodes& nodes) const {
    return TrustedNodeMapApplication::authorityVersionedNodes(nodes, store_.authoritativeRootLogicalID_);
}

std::string TrustedProtectedViewStore::GenerationRecords::authorityPath(
    const std::string& logicalID, const TrustedNodeMapApplication::NodeMap& nodes) const {
    return TrustedNodeMapApplication::authorityPath(logicalID, nodes, store_.authoritativeRootLogicalID_);
}

// --- Persistence -----------------------------------------------------------------------------

std::int64_t TrustedProtectedViewStore::GenerationRecords::generationManifestByteBound() const {
    // Dividing first keeps the product below from overflowing a signed integer, which would be
    // undefined behaviour.
    if (store_.limits_.maximumGenerationEntries > INT64_MAX / kManifestBytesPerEntry) {
        throw TrustedViewStoreError::limitExceeded("record bytes");
    }
    // A limit of 1000 entries gives 1,024,000 bytes, and a limit of 0 still gives 1024. Writer and
    // reader both call this, so a manifest accepted on writing fits the bound on reading under the
    // same limits.
    return std::max(store_.limits_.maximumGenerationEntries * kManifestBytesPerEntry, kManifestBytesPerEntry);
}

TrustedGenerationReceipt TrustedProtectedViewStore::GenerationRecords::persistGeneration(
    const std::string& sourceRef, std::int64_t sourceEpoch, const std::string& semanticCommitID, GenerationNodes nodes,
    bool verifyObjectsOnReadback) const {
    // The cache is dropped on return, but the read-back that fills it still takes place, so this
    // overload checks as much as the other.
    VerifiedGenerations verified;
    return persistGeneration(sourceRef, sourceEpoch, semanticCommitID, std::move(nodes), verifyObjectsOnReadback,
                             verified);
}

TrustedGenerationReceipt TrustedProtectedViewStore::GenerationRecords::persistGeneration(
    const std::string& sourceRef, std::int64_t sourceEpoch, const std::string& semanticCommitID, GenerationNodes nodes,
    bool verifyObjectsOnReadback, VerifiedGenerations& verified) const {
    // The order goes into the manifest bytes and so into the generation ID. Sorting makes the same
    // nodes give the same ID: entries passed as b, a and as a, b are both encoded as a, b. Equal
    // IDs, which sorting cannot settle, are refused on the next line.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const Node& a, const Node& b) { return a.logicalID < b.logicalID; });
    // Nothing has been written below "generations" yet, so a refused tree leaves no directory
    // behind.
    validateTree(nodes);

    TrustedGenerationManifest manifest;
    manifest.checkoutID = store_.checkoutID_;
    manifest.sourceRef = sourceRef;
    manifest.sourceEpoch = sourceEpoch;
    manifest.semanticCommitID = semanticCommitID;
    manifest.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(nodes);
    // Both the inventory digest and this count must be taken before the nodes are moved into the
    // manifest.
    const auto inventoryCount = static_cast<std::int64_t>(nodes.size());
    manifest.nodes = std::move(nodes);
    const std::string manifestBytes = TrustedCanonical::encode(manifest);
    // A manifest is read back with the same bound; one above it would be
    // sealed but never readable again, so it is refused before any write.
    if (static_cast<std::int64_t>(manifestBytes.size()) > generationManifestByteBound()) {
        throw TrustedViewStoreError::limitExceeded("record bytes");
    }

    // The fields are filled by position, and readVerifiedGenerationManifest fills the same record
    // in the same order. If one side changes alone, the digest computed on reading no longer
    // matches the directory name.
    const GenerationIdentity identity{TrustedGenerationReceipt::schemaVersion,
                                      store_.checkoutID_,
                                      sourceRef,
                                      sourceEpoch,
                                      semanticCommitID,
                                      inventoryCount,
                                      manifest.inventoryDigest,
                                      TrustedCanonical::hash(manifestBytes)};
    const TrustedGenerationReceipt receipt = receiptOf(identity);

    const fs::path directory = store_.root_ / "generations" / receipt.generationID;
    // A crash right after this leaves an empty directory, the one state that completion removes
    // instead of finishing.
    TrustedStoreDisk::createDirectory(directory, kGenerationDirectoryPermissions, store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::beforeImmutableWrite);
    // The manifest has to come before the receipt. The receipt can be derived from the manifest
    // but not the reverse, so a directory with only a receipt could not be completed.
    publishImmutable(directory, kManifestName, manifestBytes, store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterGenerationManifestDurable);
    const std::string receiptBytes = TrustedCanonical::encode(receipt);
    store_.faultInjector_(TrustedViewStoreFailpoint::beforeImmutableWrite);
    publishImmutable(directory, kReceiptName, receiptBytes, store_.durabilityBarrier_);
    // Readers take the marker as the sign that the write is finished, so both files must be
    // published before it.
    TrustedStoreDisk::writeMarker(kSealedName, directory, store_.durabilityBarrier_);

    // Read back from the disk even when the call or the store has met this
    // generation before: what was just written is what gets checked.
    auto readBack = verifiedGenerationFiles(receipt.generationID, -1, true);
    if (verifyObjectsOnReadback) {
        verifyGenerationObjects(readBack->second);
    }
    // The flag records whether contents were proved just now, so a later lookup in this call that
    // needs them either finds that proof or does the work.
    verified.remember(receipt.generationID, verifyObjectsOnReadback, std::move(readBack));
    return receipt;
}

// --- Read-back -----------------------------------------------------------------------------------

TrustedProtectedViewStore::VerifiedGeneration TrustedProtectedViewStore::GenerationRecords::readAndVerifyGeneration(
    const std::string& generationID, bool verifyObjects) const {
    return readAndVerifyGeneration(generationID, verifyObjects, -1);
}

TrustedProtectedViewStore::VerifiedGeneration TrustedProtectedViewStore::GenerationRecords::readAndVerifyGeneration(
    const std::string& generationID, bool verifyObjects, int generationsDescriptor) const {
    // This copies the whole record, nodes included, because the shared one may also be held by the
    // memo. The overload that takes a VerifiedGenerations hands out a reference instead.
    VerifiedGeneration generation = *verifiedGenerationFiles(generationID, generationsDescriptor);
    if (verifyObjects) {
        verifyGenerationObjects(generation.second);
    }
    return generation;
}

std::shared_ptr<const TrustedProtectedViewStore::VerifiedGeneration>
TrustedProtectedViewStore::GenerationRecords::verifiedGenerationFiles(const std::string& generationID,
                                                                      int generationsDescriptor,
                                                                      bool readingTheDisk) const {
    // The ID becomes a child name below the "generations" directory, so its form is checked before
    // anything is opened.
    if (!isIdentifier(generationID)) {
        throw TrustedViewStoreError::invalidInput("generation id");
    }
    // The directory is walked to and proven once (or opened below the
    // generations directory the call holds); its marker, inventory and
    // files are then read relative to it.
    UniqueFd generations;
    // A directory opened here is closed on return by `generations`; a descriptor passed in is only
    // borrowed and stays open for the caller.
    if (generationsDescriptor < 0) {
        generations = store_.openStoreDirectory("generations");
        generationsDescriptor = generations.get();
    }
    platform::files::FileStat directoryStatus;
    UniqueFd descriptor(TrustedStoreDisk::openChildDirectory(generationsDescriptor, generationID, directoryStatus,
                                                             store_.verifiedStoreObjects_.get()));
    // The directory (whose change time moves with any entry made, removed
    // or renamed in it) and its three files, before anything is read.
    VerifiedRecordMemo::Identities identities{TrustedStoredFileIdentity::of(directoryStatus)};
    // A name that is absent is skipped, not refused, so an unfinished directory gives fewer than
    // four identities and reaches the marker check below, which chooses the error.
    for (const char* name : {kSealedName, kManifestName, kReceiptName}) {
        if (const auto identity = TrustedStoredFileIdentity::ofName(descriptor.get(), name)) {
            identities.push_back(*identity);
        }
    }
    // A match returns before the marker, inventory or contents of the files are read. The
    // read-back after a write sets `readingTheDisk` to rule this out.
    if (!readingTheDisk && store_.verifiedRecordMemo_) {
        if (auto known = store_.verifiedRecordMemo_->generation(generationID, identities)) {
            return known;
        }
    }
    // The clock before anything of the generation is read: a change from
    // then on stamps a later time than one taken as settled by then.
    const auto observedAt = VerifiedRecordMemo::fileClockNow();

    // Tested ahead of the inventory so that a write cut short is reported as a generation not
    // found, and not as a corrupt store.
    if (!TrustedStoreDisk::markerExists(kSealedName, descriptor.get())) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::generationNotFound);
    }
    const auto listed = TrustedStoreDisk::directoryEntries(descriptor.get(), 4, std::nullopt);
    const std::set<std::string> names(listed.begin(), listed.end());
    // Exactly these three names are allowed, so one stray entry makes the generation unreadable.
    // The list's length is compared as well because the set would hide a repeated name.
    if (listed.size() != 3 || names != std::set<std::string>{kSealedName, kManifestName, kReceiptName}) {
        throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
    }

    // A generation proved before whose files have not settled (or have
    // changed identity since): its manifest and receipt are read again, and
    // a manifest of the very bytes its receipt and ID commit to is the one
    // decoded and proved then, so it is not decoded and proved again. Read
    // equal to the bytes proved, kept while unsettled, it has that digest
    // without hashing it again; any other manifest is hashed.
    if (!readingTheDisk && store_.verifiedRecordMemo_) {
        // This path never refuses on a mismatch. If the bytes or the receipt differ from what is
        // known, control falls through to the full proof, which decides whether there is an error
        // and which one.
        if (auto [known, provedBytes] = store_.verifiedRecordMemo_->generationOfManifest(generationID); known) {
            auto manifestBytes = std::make_shared<const Bytes>(TrustedStoreDisk::readRegularSingleLink(
                descriptor.get(), kManifestName, generationManifestByteBound(), kImmutablePermissions));
            const bool asProved = provedBytes && *provedBytes == *manifestBytes;
            // The comparison of bytes comes first so that the hash is computed only when it fails
            // or no bytes were kept. The receipt must still equal the known one in either case.
            if ((asProved || TrustedCanonical::hash(ByteView(*manifestBytes)) == known->first.manifestDigest) &&
                TrustedStoreDisk::readCanonical<TrustedGenerationReceipt>(descriptor.get(), kReceiptName,
                                                                          kReceiptBytes, true) == known->first) {
                descriptor.reset();
                // Four means the directory and its three files. With fewer, a file appeared after
                // the identities were taken, so the record is returned but not remembered under an
                // incomplete set.
                if (identities.size() == 4) {
                    // The known record is stored under the identities just seen, which lets a
                    // later call match them without reading the manifest again.
                    store_.verifiedRecordMemo_->rememberGeneration(generationID, std::move(identities), observedAt,
                                                                   known, asProved ? std::move(provedBytes)
                                                                                   : std::move(manifestBytes));
                }
                return known;
            }
        }
    }

    Bytes manifestBytes;
    auto [manifest, identity] = readVerifiedGenerationManifest(descriptor.get(), &manifestBytes);
    auto receipt =
        TrustedStoreDisk::readCanonical<TrustedGenerationReceipt>(descriptor.get(), kReceiptName, kReceiptBytes, true);
    descriptor.reset();
    // Three values must agree: the ID asked for, the one in the receipt and the digest recomputed
    // from the manifest. A sound generation placed under another directory name fails here, as
    // does a receipt with a single altered field.
    if (receipt.version != TrustedGenerationReceipt::schemaVersion || receipt.generationID != generationID ||
        identity.digest() != generationID || receipt.checkoutID != identity.checkoutID ||
        receipt.sourceRef != identity.sourceRef || receipt.sourceEpoch != identity.sourceEpoch ||
        receipt.semanticCommitID != identity.semanticCommitID || receipt.inventoryCount != identity.inventoryCount ||
        receipt.inventoryDigest != identity.inventoryDigest || receipt.manifestDigest != identity.manifestDigest) {
        throw TrustedViewStoreError::corruptStore("generation receipt");
    }
    auto generation = std::make_shared<const VerifiedGeneration>(std::move(receipt), std::move(manifest));
    // All three files were there to be read and proved, so `identities`
    // holds one entry for each of them.
    if (store_.verifiedRecordMemo_ && identities.size() == 4) {
        store_.verifiedRecordMemo_->rememberGeneration(generationID, std::move(identities), observedAt, generation,
                                                       std::make_shared<const Bytes>(std::move(manifestBytes)));
    }
    return generation;
}

void TrustedProtectedViewStore::GenerationRecords::verifyGenerationObjects(
    const TrustedGenerationManifest& manifest) const {
    TrustedChunkedContentAuthority::VerificationSession session;
    // Directories have no content and are passed over. A failed proof is reported only by an
    // exception, so the first one ends the walk.
    for (const auto& node : manifest.nodes) {
        if (node.kind == TrustedNodeKind::file) {
            store_.contentAuthority_->verifyComplete(requiredContentReference(node), session);
        }
    }
}

std::pair<TrustedGenerationManifest, GenerationIdentity>
TrustedProtectedViewStore::GenerationRecords::readVerifiedGenerationManifest(int descriptor, Bytes* bytesRead) const {
    // Proves the manifest by itself, without looking at the receipt or at the directory's name.
    // Callers must compare the identity's digest with the generation ID, as both callers here do.
    const std::int64_t bound = generationManifestByteBound();
    Bytes manifestBytes =
        TrustedStoreDisk::readRegularSingleLink(descriptor, kManifestName, bound, kImmutablePermissions);
    // This view points into `manifestBytes`, so the buffer must stay where it is until the last
    // use of the text, the hash in the identity below.
    const std::string_view manifestText(reinterpret_cast<const char*>(manifestBytes.data()), manifestBytes.size());
    // A canonical manifest is read straight into its record, and the text
    // of its nodes array within the file is the inventory the digest
    // covers. Anything else is decoded as JSON to tell what is wrong.
    std::optional<TrustedGenerationManifest> decoded;
    std::string inventoryDigest;
    if (auto exact = TrustedGenerationManifest::decodeExactWithInventoryText(manifestText)) {
        inventoryDigest = TrustedCanonical::hash(exact->inventoryText);
        decoded.emplace(std::move(exact->manifest));
    } else {
        try {
            decoded.emplace(TrustedCanonical::decode<TrustedGenerationManifest>(manifestText));
        } catch (const platform::json::JsonError&) {
            throw TrustedViewStoreError::corruptStore("generation manifest");
        }
        // JSON that decodes but does not encode back to the same bytes, for example with an added
        // space, is refused. One record thus has one text, and its digest cannot vary with
        // formatting.
        if (TrustedCanonical::encode(*decoded) != manifestText) {
            throw TrustedViewStoreError::corruptStore("generation manifest binding");
        }
        inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(decoded->nodes);
    }
    TrustedGenerationManifest& manifest = *decoded;
    // A manifest from a store with another checkout ID is refused here even if it is intact in
    // itself.
    if (manifest.version != TrustedGenerationManifest::schemaVersion || manifest.checkoutID != store_.checkoutID_) {
        throw TrustedViewStoreError::corruptStore("generation manifest binding");
    }
    // Called with the default, so the item versions are recomputed too, unlike for a map kept
    // canonical by `apply`.
    validateTree(manifest.nodes);
    if (inventoryDigest != manifest.inventoryDigest) {
        throw TrustedViewStoreError::corruptStore("generation inventory");
    }
    // The count is that of the nodes actually decoded and the digest is that of the bytes actually
    // read, so the receipt's claims are later measured against the file and not against
    // themselves.
    GenerationIdentity identity{TrustedGenerationReceipt::schemaVersion,
                                store_.checkoutID_,
                                manifest.sourceRef,
                                manifest.sourceEpoch,
                                manifest.semanticCommitID,
                                static_cast<std::int64_t>(manifest.nodes.size()),
                                manifest.inventoryDigest,
                                TrustedCanonical::hash(manifestText)};
    // The buffer may be moved only now, after the manifest text has been hashed.
    if (bytesRead != nullptr) {
        *bytesRead = std::move(manifestBytes);
    }
    return {std::move(*decoded), std::move(identity)};
}

// --- Completion of interrupted writes ----------------------------------------------------------

void TrustedProtectedViewStore::GenerationRecords::completeInterruptedGeneration(
    int generationsDescriptor, const std::string& generationID) const {
    // Can be run again after a crash of its own: it takes the same steps in the same order as
    // persistGeneration, so what it leaves is again empty, completable or sealed.
    const fs::path directory = store_.root_ / "generations" / generationID;
    UniqueFd descriptor(TrustedStoreDisk::openChildDirectory(generationsDescriptor, generationID));
    // A write leaves at most its manifest and its receipt before the seal:
    // every entry is counted, the first few kept.
    std::set<std::string> entries;
    std::size_t count = 0;
    TrustedStoreDisk::streamDirectoryEntries(descriptor.get(), 255, [&](const std::string& name) {
        // Counting goes on past the names kept, so a directory of any size costs two strings. With
        // four entries the count is 4 and the set holds two, and the count alone already rules the
        // directory out.
        if (++count <= 2) {
            entries.insert(name);
        }
    });
    // A sealed generation has three entries and fails on the count; a marker beside only a
    // manifest has two and fails on the name. An empty directory passes and is handled next.
    const bool onlyWriteSteps = count <= 2 && std::all_of(entries.begin(), entries.end(), [](const std::string& name) {
        return name == kManifestName || name == kReceiptName;
    });
    if (!onlyWriteSteps) {
        // Sealed, under a reclaim, or holding what no write leaves.
        return;
    }
    if (entries.empty()) {
        descriptor.reset();
        TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
        return;
    }
    // A receipt alone is no step of the write, which publishes the manifest first, and there is
    // nothing here to derive the rest from.
    if (!entries.contains(kManifestName)) {
        return;
    }

    // What the write would have published next, provided the manifest is
    // whole under this name and a receipt already there is exactly it.
    std::optional<std::string> receiptBytes;
    try {
        const GenerationIdentity identity = readVerifiedGenerationManifest(descriptor.get()).second;
        // An intact manifest under a directory name that is not its identity's digest must not be
        // sealed, so the directory is left as it is.
        if (identity.digest() != generationID) {
            return;
        }
        receiptBytes = TrustedCanonical::encode(receiptOf(identity));
        if (entries.contains(kReceiptName)) {
            const Bytes stored = TrustedStoreDisk::readRegularSingleLink(descriptor.get(), kReceiptName, kReceiptBytes,
                                                                         kImmutablePermissions);
            // Compared as bytes, not as decoded fields: a receipt that says the same in another
            // form is not the one the write publishes.
            if (std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) != *receiptBytes) {
                return;
            }
        }
    } catch (const TrustedViewStoreError& error) {
        // Only these three cases say that the record itself is bad. Any other error is passed on,
        // so that a failure of a different kind is not mistaken for damage and silently skipped.
        const auto refused = error.errorCase();
        if (refused != TrustedViewStoreError::Case::corruptStore &&
            refused != TrustedViewStoreError::Case::invalidInput &&
            refused != TrustedViewStoreError::Case::limitExceeded) {
            throw;
        }
        // A damaged record is no interrupted write: the readers refuse it.
        return;
    }
    descriptor.reset();
    // Every path that reaches this point has filled `receiptBytes`. If the receipt was already
    // there it was found identical, and only the seal is left to write.
    if (!entries.contains(kReceiptName)) {
        store_.faultInjector_(TrustedViewStoreFailpoint::beforeImmutableWrite);
        publishImmutable(directory, kReceiptName, *receiptBytes, store_.durabilityBarrier_);
    }
    TrustedStoreDisk::writeMarker(kSealedName, directory, store_.durabilityBarrier_);
}

const TrustedProtectedViewStore::VerifiedGeneration&
TrustedProtectedViewStore::GenerationRecords::readAndVerifyGeneration(const std::string& generationID,
                                                                      bool verifyObjects,
                                                                      VerifiedGenerations& verified) const {
    // A hit skips the disk entirely, so within one call a generation already proved to the needed
    // degree is not read again.
    if (const auto* known = verified.find(generationID, verifyObjects)) {
        return *known;
    }
    if (!isIdentifier(generationID)) {
        throw TrustedViewStoreError::invalidInput("generation id");
    }
    // Opened on the first miss and kept in `verified`, so later generations read in the same call
    // are found below the same open directory.
    if (!verified.directory.valid()) {
        verified.directory = store_.openStoreDirectory("generations");
    }
    auto generation = verifiedGenerationFiles(generationID, verified.directory.get());
    if (verifyObjects) {
        verifyGenerationObjects(generation->second);
    }
    // The shared record is handed over without copying its nodes. The reference holds until a
    // later `remember` on `verified` evicts or replaces the entry.
    return verified.remember(generationID, verifyObjects, std::move(generation));
}

TrustedContentReference TrustedProtectedViewStore::GenerationRecords::requiredContentReference(
    const TrustedStoredGenerationNode& node) const {
    return TrustedNodeMapApplication::requiredContentReference(node);
}

}  // namespace orvel::trusted_core
