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

constexpr std::uint16_t kGenerationDirectoryPermissions = 0700;
using store_files::kImmutablePermissions;
constexpr const char* kManifestName = "manifest.json";
constexpr const char* kReceiptName = "receipt.json";
constexpr std::int64_t kManifestBytesPerEntry = 1024;
constexpr std::int64_t kReceiptBytes = 16384;
constexpr std::int64_t kSourceRefCharacters = 1024;
constexpr std::int64_t kMaximumDepth = 128;
constexpr std::uint64_t kRootInode = 2;

using Node = TrustedStoredGenerationNode;

bool isIdentifier(const std::string& text) { return TrustedChunkedContentAuthority::isDigestText(text); }

bool metadataInRange(const TrustedNodeMetadata& metadata) { return metadata.inSupportedRange(); }

// Publishes one immutable file of a generation directory; an existing exact
// copy is accepted, anything else under the name is a collision.
void publishImmutable(const fs::path& directory, const std::string& name, const std::string& bytes,
                      const TrustedDurabilityBarrier& barrier) {
    TrustedStoreDisk::createDirectory(directory, kGenerationDirectoryPermissions, barrier);
    UniqueFd descriptor(TrustedStoreDisk::openDirectory(directory));
    try {
        TrustedImmutableFilePublication::renameNewOrRepairExact(platform::crypto::bytesOf(bytes), descriptor.get(),
                                                               name, barrier, [] {});
    } catch (const TrustedImmutableFilePublicationError&) {
        throw TrustedViewStoreError::corruptStore("immutable identity collision");
    }
}

// The receipt a generation's identity gives it; its ID names the directory.
TrustedGenerationReceipt receiptOf(const GenerationIdentity& identity) {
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

// A parent's position and a child's name, hashed together.
struct SiblingKeyHash {
    std::size_t operator()(const std::pair<std::size_t, std::string_view>& key) const noexcept {
        const std::size_t first = std::hash<std::size_t>{}(key.first);
        return first ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};

// The tree rules over `count` nodes, the one at each position given by
// `nodeAt`: unique identities and inodes, metadata in range, one root
// directory, every other node below a directory with a name unique among
// its siblings, no cycle and no path deeper than the supported depth.
template <typename NodeAt>
void validateTreeShape(std::size_t count, const NodeAt& nodeAt, std::string_view rootLogicalID,
                       std::int64_t maximumEntries) {
    if (static_cast<std::int64_t>(count) > maximumEntries) {
        throw TrustedViewStoreError::limitExceeded("generation entries");
    }
    // Where each node is, by logical ID; a repeated ID is refused at once.
    std::unordered_map<std::string_view, std::size_t> index;
    {
        std::unordered_set<std::uint64_t> inodes;
        index.reserve(count);
        inodes.reserve(count);
        for (std::size_t position = 0; position < count; ++position) {
            const Node& node = nodeAt(position);
            if (!index.emplace(node.logicalID, position).second) {
                throw TrustedViewStoreError::corruptStore("duplicate generation identity");
            }
            if (!metadataInRange(node.metadata)) {
                throw TrustedViewStoreError::invalidInput("node metadata");
            }
            if (!inodes.insert(node.metadata.inode).second) {
                throw TrustedViewStoreError::corruptStore("duplicate inode");
            }
        }
    }
    const auto rootFound = index.find(rootLogicalID);
    if (rootFound == index.end() || nodeAt(rootFound->second).parentLogicalID ||
        nodeAt(rootFound->second).kind != TrustedNodeKind::directory || !nodeAt(rootFound->second).name.empty() ||
        nodeAt(rootFound->second).metadata.inode != kRootInode) {
        throw TrustedViewStoreError::corruptStore("invalid generation root");
    }
    const std::size_t root = rootFound->second;

    // Depth below the root, each node resolved once: the unresolved part of
    // a node's ancestry is collected, then numbered from its known end.
    constexpr std::int64_t unresolved = -1;
    constexpr std::int64_t inProgress = -2;
    constexpr std::size_t kNoPosition = SIZE_MAX;
    std::vector<std::int64_t> depth(count, unresolved);
    std::vector<std::size_t> parentPosition(count, kNoPosition);
    depth[root] = 0;
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < count; ++start) {
        std::size_t current = start;
        while (depth[current] == unresolved) {
            depth[current] = inProgress;
            chain.push_back(current);
            const auto& parent = nodeAt(current).parentLogicalID;
            const auto found = parent ? index.find(*parent) : index.end();
            if (found == index.end()) {
                for (const std::size_t position : chain) depth[position] = unresolved;
                throw TrustedViewStoreError::invalidInput("generation cycle");
            }
            parentPosition[current] = found->second;
            current = found->second;
        }
        if (depth[current] == inProgress) {
            for (const std::size_t position : chain) depth[position] = unresolved;
            throw TrustedViewStoreError::invalidInput("generation cycle");
        }
        std::int64_t known = depth[current];
        for (auto position = chain.rbegin(); position != chain.rend(); ++position) {
            depth[*position] = ++known;
            if (known > kMaximumDepth) {
                throw TrustedViewStoreError::limitExceeded("supported namespace depth");
            }
        }
        chain.clear();
    }

    // Every node but the root was resolved above, its parent found by its
    // logical ID: siblings are told apart by their parent's position, so
    // no ID is hashed again.
    std::unordered_set<std::pair<std::size_t, std::string_view>, SiblingKeyHash> siblings;
    siblings.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
        if (position == root) {
            continue;
        }
        const Node& node = nodeAt(position);
        const std::size_t parent = parentPosition[position];
        if (parent == kNoPosition || nodeAt(parent).kind != TrustedNodeKind::directory) {
            throw TrustedViewStoreError::invalidInput("disconnected generation");
        }
        if (!siblings.emplace(parent, node.name).second) {
            throw TrustedViewStoreError::invalidInput("duplicate sibling name");
        }
        // Walks the ancestry up to the root; a walk longer than the list
        // went round a cycle.
        std::size_t ancestor = parent;
        for (std::size_t steps = 1; ancestor != root; ++steps) {
            if (ancestor == position || steps > count || parentPosition[ancestor] == kNoPosition) {
                throw TrustedViewStoreError::invalidInput("generation cycle");
            }
            ancestor = parentPosition[ancestor];
        }
    }

}


}  // namespace

// --- Per-call cache of verified generations ---------------------------------------

void TrustedProtectedViewStore::VerifiedGenerations::retainNodesAtMost(std::size_t nodes) { nodeBound_ = nodes; }

const TrustedProtectedViewStore::VerifiedGeneration* TrustedProtectedViewStore::VerifiedGenerations::find(
    const std::string& generationID, bool withObjects) const {
    const auto found = entries_.find(generationID);
    if (found == entries_.end() || (withObjects && !found->second.objectsVerified)) {
        return nullptr;
    }
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.generation.get();
}

const TrustedProtectedViewStore::VerifiedGeneration& TrustedProtectedViewStore::VerifiedGenerations::remember(
    const std::string& generationID, bool withObjects, VerifiedGeneration generation) {
    return remember(generationID, withObjects, std::make_shared<const VerifiedGeneration>(std::move(generation)));
}

const TrustedProtectedViewStore::VerifiedGeneration& TrustedProtectedViewStore::VerifiedGenerations::remember(
    const std::string& generationID, bool withObjects, std::shared_ptr<const VerifiedGeneration> generation) {
    auto [found, inserted] = entries_.try_emplace(generationID);
    Entry& entry = found->second;
    if (inserted) {
        uses_.push_front(generationID);
        entry.use = uses_.begin();
    } else {
        heldNodes_ -= entry.generation->second.nodes.size();
        uses_.splice(uses_.begin(), uses_, entry.use);
    }
    entry.generation = std::move(generation);
    entry.objectsVerified = entry.objectsVerified || withObjects;
    heldNodes_ += entry.generation->second.nodes.size();
    while (nodeBound_ && heldNodes_ > *nodeBound_ && uses_.size() > 1) {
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
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        generations.validateGenerationInput(input);
        GenerationNodes nodes;
        nodes.reserve(input.entries.size());
        for (const auto& entry : input.entries) {
            Node node;
            if (entry.kind == TrustedNodeKind::file) {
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
            node.logicalID = entry.logicalID;
            node.parentLogicalID = entry.parentLogicalID;
            node.name = entry.name;
            node.kind = entry.kind;
            node.metadata = *entry.metadata;
            nodes.push_back(std::move(node));
        }
        return generations.persistGeneration(input.sourceRef, input.sourceEpoch, input.semanticCommitID,
                                             generations.authorityVersionedNodes(nodes), true);
    });
}

void TrustedProtectedViewStore::verifyGeneration(const std::string& generationID) const {
    withSharedStoreLock(
        [&] { static_cast<void>(GenerationRecords(*this).readAndVerifyGeneration(generationID, true)); });
}

// --- Input validation ------------------------------------------------------------------

void TrustedProtectedViewStore::GenerationRecords::validateGenerationInput(const TrustedGenerationInput& input) const {
    TrustedStoreDisk::validateToken(input.sourceRef, "source ref", kSourceRefCharacters);
    if (input.sourceEpoch < 0) {
        throw TrustedViewStoreError::invalidInput("source epoch");
    }
    if (!isIdentifier(input.semanticCommitID)) {
        throw TrustedViewStoreError::invalidInput("semantic commit id");
    }
    if (input.entries.empty() ||
        static_cast<std::int64_t>(input.entries.size()) > store_.limits_.maximumGenerationEntries) {
        throw TrustedViewStoreError::limitExceeded("generation entries");
    }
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
    if (store_.limits_.maximumGenerationEntries > INT64_MAX / kManifestBytesPerEntry) {
        throw TrustedViewStoreError::limitExceeded("record bytes");
    }
    return std::max(store_.limits_.maximumGenerationEntries * kManifestBytesPerEntry, kManifestBytesPerEntry);
}

TrustedGenerationReceipt TrustedProtectedViewStore::GenerationRecords::persistGeneration(
    const std::string& sourceRef, std::int64_t sourceEpoch, const std::string& semanticCommitID, GenerationNodes nodes,
    bool verifyObjectsOnReadback) const {
    VerifiedGenerations verified;
    return persistGeneration(sourceRef, sourceEpoch, semanticCommitID, std::move(nodes), verifyObjectsOnReadback,
                             verified);
}

TrustedGenerationReceipt TrustedProtectedViewStore::GenerationRecords::persistGeneration(
    const std::string& sourceRef, std::int64_t sourceEpoch, const std::string& semanticCommitID, GenerationNodes nodes,
    bool verifyObjectsOnReadback, VerifiedGenerations& verified) const {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const Node& a, const Node& b) { return a.logicalID < b.logicalID; });
    validateTree(nodes);

    TrustedGenerationManifest manifest;
    manifest.checkoutID = store_.checkoutID_;
    manifest.sourceRef = sourceRef;
    manifest.sourceEpoch = sourceEpoch;
    manifest.semanticCommitID = semanticCommitID;
    manifest.inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(nodes);
    const auto inventoryCount = static_cast<std::int64_t>(nodes.size());
    manifest.nodes = std::move(nodes);
    const std::string manifestBytes = TrustedCanonical::encode(manifest);
    // A manifest is read back with the same bound; one above it would be
    // sealed but never readable again, so it is refused before any write.
    if (static_cast<std::int64_t>(manifestBytes.size()) > generationManifestByteBound()) {
        throw TrustedViewStoreError::limitExceeded("record bytes");
    }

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
    TrustedStoreDisk::createDirectory(directory, kGenerationDirectoryPermissions, store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::beforeImmutableWrite);
    publishImmutable(directory, kManifestName, manifestBytes, store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterGenerationManifestDurable);
    const std::string receiptBytes = TrustedCanonical::encode(receipt);
    store_.faultInjector_(TrustedViewStoreFailpoint::beforeImmutableWrite);
    publishImmutable(directory, kReceiptName, receiptBytes, store_.durabilityBarrier_);
    TrustedStoreDisk::writeMarker(kSealedName, directory, store_.durabilityBarrier_);

    // Read back from the disk even when the call or the store has met this
    // generation before: what was just written is what gets checked.
    auto readBack = verifiedGenerationFiles(receipt.generationID, -1, true);
    if (verifyObjectsOnReadback) {
        verifyGenerationObjects(readBack->second);
    }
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
    if (!isIdentifier(generationID)) {
        throw TrustedViewStoreError::invalidInput("generation id");
    }
    // The directory is walked to and proven once (or opened below the
    // generations directory the call holds); its marker, inventory and
    // files are then read relative to it.
    UniqueFd generations;
    if (generationsDescriptor < 0) {
        generations = store_.openStoreDirectory("generations");
        generationsDescriptor = generations.get();
    }
    const auto observedAt = VerifiedRecordMemo::fileClockNow();
    platform::files::FileStat directoryStatus;
    UniqueFd descriptor(TrustedStoreDisk::openChildDirectory(generationsDescriptor, generationID, directoryStatus));
    // The directory (whose change time moves with any entry made, removed
    // or renamed in it) and its three files, before anything is read.
    VerifiedRecordMemo::Identities identities{TrustedStoredFileIdentity::of(directoryStatus)};
    for (const char* name : {kSealedName, kManifestName, kReceiptName}) {
        if (const auto identity = TrustedStoredFileIdentity::ofName(descriptor.get(), name)) {
            identities.push_back(*identity);
        }
    }
    if (!readingTheDisk && store_.verifiedRecordMemo_) {
        if (auto known = store_.verifiedRecordMemo_->generation(generationID, identities)) {
            return known;
        }
    }

    if (!TrustedStoreDisk::markerExists(kSealedName, descriptor.get())) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::generationNotFound);
    }
    const auto listed = TrustedStoreDisk::directoryEntries(descriptor.get(), 4, std::nullopt);
    const std::set<std::string> names(listed.begin(), listed.end());
    if (listed.size() != 3 || names != std::set<std::string>{kSealedName, kManifestName, kReceiptName}) {
        throw TrustedViewStoreError::corruptStore("unexpected directory inventory");
    }

    // A generation proved before whose files have not settled (or have
    // changed identity since): its manifest and receipt are read again, and
    // a manifest of the very bytes its receipt and ID commit to is the one
    // decoded and proved then, so it is not decoded and proved again.
    if (!readingTheDisk && store_.verifiedRecordMemo_) {
        if (auto known = store_.verifiedRecordMemo_->generationOfManifest(generationID)) {
            const Bytes manifestBytes = TrustedStoreDisk::readRegularSingleLink(
                descriptor.get(), kManifestName, generationManifestByteBound(), kImmutablePermissions);
            if (TrustedCanonical::hash(ByteView(manifestBytes)) == known->first.manifestDigest &&
                TrustedStoreDisk::readCanonical<TrustedGenerationReceipt>(descriptor.get(), kReceiptName,
                                                                          kReceiptBytes, true) == known->first) {
                descriptor.reset();
                if (identities.size() == 4) {
                    store_.verifiedRecordMemo_->rememberGeneration(generationID, std::move(identities), observedAt,
                                                                   known);
                }
                return known;
            }
        }
    }

    auto [manifest, identity] = readVerifiedGenerationManifest(descriptor.get());
    auto receipt =
        TrustedStoreDisk::readCanonical<TrustedGenerationReceipt>(descriptor.get(), kReceiptName, kReceiptBytes, true);
    descriptor.reset();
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
        store_.verifiedRecordMemo_->rememberGeneration(generationID, std::move(identities), observedAt, generation);
    }
    return generation;
}

void TrustedProtectedViewStore::GenerationRecords::verifyGenerationObjects(
    const TrustedGenerationManifest& manifest) const {
    TrustedChunkedContentAuthority::VerificationSession session;
    for (const auto& node : manifest.nodes) {
        if (node.kind == TrustedNodeKind::file) {
            store_.contentAuthority_->verifyComplete(requiredContentReference(node), session);
        }
    }
}

std::pair<TrustedGenerationManifest, GenerationIdentity>
TrustedProtectedViewStore::GenerationRecords::readVerifiedGenerationManifest(int descriptor) const {
    const std::int64_t bound = generationManifestByteBound();
    const Bytes manifestBytes =
        TrustedStoreDisk::readRegularSingleLink(descriptor, kManifestName, bound, kImmutablePermissions);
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
        if (TrustedCanonical::encode(*decoded) != manifestText) {
            throw TrustedViewStoreError::corruptStore("generation manifest binding");
        }
        inventoryDigest = TrustedGenerationManifest::inventoryDigestOf(decoded->nodes);
    }
    TrustedGenerationManifest& manifest = *decoded;
    if (manifest.version != TrustedGenerationManifest::schemaVersion || manifest.checkoutID != store_.checkoutID_) {
        throw TrustedViewStoreError::corruptStore("generation manifest binding");
    }
    validateTree(manifest.nodes);
    if (inventoryDigest != manifest.inventoryDigest) {
        throw TrustedViewStoreError::corruptStore("generation inventory");
    }
    GenerationIdentity identity{TrustedGenerationReceipt::schemaVersion,
                                store_.checkoutID_,
                                manifest.sourceRef,
                                manifest.sourceEpoch,
                                manifest.semanticCommitID,
                                static_cast<std::int64_t>(manifest.nodes.size()),
                                manifest.inventoryDigest,
                                TrustedCanonical::hash(manifestText)};
    return {std::move(*decoded), std::move(identity)};
}

// --- Completion of interrupted writes ----------------------------------------------------------

void TrustedProtectedViewStore::GenerationRecords::completeInterruptedGeneration(
    int generationsDescriptor, const std::string& generationID) const {
    const fs::path directory = store_.root_ / "generations" / generationID;
    UniqueFd descriptor(TrustedStoreDisk::openChildDirectory(generationsDescriptor, generationID));
    // A write leaves at most its manifest and its receipt before the seal:
    // every entry is counted, the first few kept.
    std::set<std::string> entries;
    std::size_t count = 0;
    TrustedStoreDisk::streamDirectoryEntries(descriptor.get(), 255, [&](const std::string& name) {
        if (++count <= 2) {
            entries.insert(name);
        }
    });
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
    if (!entries.contains(kManifestName)) {
        return;
    }

    // What the write would have published next, provided the manifest is
    // whole under this name and a receipt already there is exactly it.
    std::optional<std::string> receiptBytes;
    try {
        const GenerationIdentity identity = readVerifiedGenerationManifest(descriptor.get()).second;
        if (identity.digest() != generationID) {
            return;
        }
        receiptBytes = TrustedCanonical::encode(receiptOf(identity));
        if (entries.contains(kReceiptName)) {
            const Bytes stored = TrustedStoreDisk::readRegularSingleLink(descriptor.get(), kReceiptName, kReceiptBytes,
                                                                         kImmutablePermissions);
            if (std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) != *receiptBytes) {
                return;
            }
        }
    } catch (const TrustedViewStoreError& error) {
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
    if (const auto* known = verified.find(generationID, verifyObjects)) {
        return *known;
    }
    if (!isIdentifier(generationID)) {
        throw TrustedViewStoreError::invalidInput("generation id");
    }
    if (!verified.directory.valid()) {
        verified.directory = store_.openStoreDirectory("generations");
    }
    auto generation = verifiedGenerationFiles(generationID, verified.directory.get());
    if (verifyObjects) {
        verifyGenerationObjects(generation->second);
    }
    return verified.remember(generationID, verifyObjects, std::move(generation));
}

TrustedContentReference TrustedProtectedViewStore::GenerationRecords::requiredContentReference(
    const TrustedStoredGenerationNode& node) const {
    return TrustedNodeMapApplication::requiredContentReference(node);
}

// --- Tree rules ------------------------------------------------------------------------------------

void TrustedProtectedViewStore::GenerationRecords::validateTree(const NodeMap& nodes) const {
    // The map's nodes in key order, checked in place rather than copied.
    std::vector<const Node*> positions;
    positions.reserve(nodes.size());
    for (const auto& [logicalID, node] : nodes) {
        positions.push_back(&node);
    }
    validateTreeShape(
        positions.size(), [&positions](std::size_t position) -> const Node& { return *positions[position]; },
        store_.authoritativeRootLogicalID_, store_.limits_.maximumGenerationEntries);
}

// --- Tree rules after one mutation ------------------------------------------------------------------
//
// The base keeps every rule, and `apply` changed nothing but what its
// mutation names, having refused (before any change) a create or move onto a
// name taken in the parent or an inode in use, a parent missing or not a
// directory, a directory moved below itself, and a delete or move of the
// root. A rule can then break only where a node arrived, changed or moved:
//
// - modifyFile changes one file's content, version and modification time;
//   its parent, name, kind and inode stay, so only its metadata is new.
// - a create adds one leaf (no node of a sound base names an absent parent)
//   below an existing directory, under a name and inode found free: the
//   count, the new node's metadata and its depth are new.
// - delete removes a node with every node below it: a node left keeps its
//   whole chain of parents (a chain through the deleted node would make it
//   a descendant), its name among fewer siblings and its inode.
// - renaming a file moves a leaf (files have no children in a sound tree)
//   below an existing directory under a name found free: no other chain
//   changes and no loop can form, so its metadata and its depth are new; a
//   replaced item has no children and goes as in a delete.
// - renaming a directory changes the depth of its whole subtree: that is
//   left to the whole-tree check.
// The root and the count are checked whatever the kind.

namespace {

// The depth of `logicalID` below the root by its chain of parents in
// `nodes`; none when the chain leaves the map or passes the supported depth.
std::optional<std::int64_t> depthBelowRoot(const std::string& logicalID, const TrustedNodeMapApplication::NodeMap& nodes,
                                           std::string_view rootLogicalID) {
    const std::string* current = &logicalID;
    for (std::int64_t depth = 0; depth <= kMaximumDepth; ++depth) {
        if (*current == rootLogicalID) {
            return depth;
        }
        const auto found = nodes.find(*current);
        if (found == nodes.end() || !found->second.parentLogicalID) {
            return std::nullopt;
        }
        current = &*found->second.parentLogicalID;
    }
    return std::nullopt;
}

}  // namespace

bool TrustedProtectedViewStore::GenerationRecords::treeRulesKeptBy(const NodeMap& base,
                                                                   const TrustedPersistedMutation& mutation,
                                                                   const NodeMap& applied) const {
    const std::string& rootLogicalID = store_.authoritativeRootLogicalID_;
    if (static_cast<std::int64_t>(applied.size()) > store_.limits_.maximumGenerationEntries ||
        mutation.logicalID == rootLogicalID) {
        return false;
    }
    const auto root = applied.find(rootLogicalID);
    if (root == applied.end() || root->second.logicalID != rootLogicalID || root->second.parentLogicalID ||
        root->second.kind != TrustedNodeKind::directory || !root->second.name.empty() ||
        root->second.metadata.inode != kRootInode) {
        return false;
    }
    const auto before = base.find(mutation.logicalID);
    const auto after = applied.find(mutation.logicalID);
    const bool stays = before != base.end() && after != applied.end() && after->second.logicalID == after->first &&
                       after->second.kind == before->second.kind &&
                       after->second.metadata.inode == before->second.metadata.inode;
    // The changed node below a directory of the map, with metadata in range,
    // at a supported depth.
    const auto placed = [&] {
        const Node& node = after->second;
        if (!node.parentLogicalID || !metadataInRange(node.metadata)) {
            return false;
        }
        const auto parent = applied.find(*node.parentLogicalID);
        if (parent == applied.end() || parent->second.kind != TrustedNodeKind::directory) {
            return false;
        }
        const auto depth = depthBelowRoot(parent->first, applied, rootLogicalID);
        return depth && *depth + 1 <= kMaximumDepth;
    };
    switch (mutation.kind) {
        case TrustedMutationKind::modifyFile:
            return stays && applied.size() == base.size() && after->second.kind == TrustedNodeKind::file &&
                   after->second.parentLogicalID == before->second.parentLogicalID &&
                   after->second.name == before->second.name && metadataInRange(after->second.metadata);
        case TrustedMutationKind::createDirectory:
        case TrustedMutationKind::createFile:
            return before == base.end() && after != applied.end() && after->second.logicalID == after->first &&
                   applied.size() == base.size() + 1 && placed();
        case TrustedMutationKind::delete_:
            return before != base.end() && after == applied.end() && applied.size() < base.size();
        case TrustedMutationKind::rename: {
            if (!stays || after->second.kind != TrustedNodeKind::file) {
                return false;
            }
            const std::size_t removed = mutation.replacedLogicalID ? 1 : 0;
            if (removed == 1 && applied.contains(*mutation.replacedLogicalID)) {
                return false;
            }
            return applied.size() + removed == base.size() && placed();
        }
    }
    return false;
}

void TrustedProtectedViewStore::GenerationRecords::validateTreeAfter(const NodeMap& base,
                                                                     const TrustedPersistedMutation& mutation,
                                                                     const NodeMap& applied) const {
    if (!treeRulesKeptBy(base, mutation, applied)) {
        validateTree(applied);
    }
}

void TrustedProtectedViewStore::GenerationRecords::validateTree(const GenerationNodes& nodes,
                                                                bool checkingItemVersions) const {
    validateTreeShape(
        nodes.size(), [&nodes](std::size_t position) -> const Node& { return nodes[position]; },
        store_.authoritativeRootLogicalID_, store_.limits_.maximumGenerationEntries);
    if (!checkingItemVersions) {
        return;
    }
    const auto versions = TrustedNodeMapApplication::authorityItemVersions(nodes, store_.authoritativeRootLogicalID_);
    for (std::size_t position = 0; position < nodes.size(); ++position) {
        if (versions[position] != nodes[position].itemVersion) {
            throw TrustedViewStoreError::corruptStore("non-canonical authority item version");
        }
    }
}

}  // namespace orvel::trusted_core
