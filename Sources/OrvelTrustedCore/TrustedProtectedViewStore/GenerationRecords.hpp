#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The sealed generations of a store under "generations": writing one,
// reading one back and proving it (through the store's memo of proved
// records where its files are unchanged), finishing one a crash cut short,
// and the rules every generation's tree follows.
// Its members are defined in Generations.cpp, its tree rules in
// GenerationTreeRules.cpp.
class TrustedProtectedViewStore::GenerationRecords {
public:
    explicit GenerationRecords(const TrustedProtectedViewStore& store) : store_(store) {}

    void validateGenerationInput(const TrustedGenerationInput& input) const;
    GenerationNodes authorityVersionedNodes(const GenerationNodes& nodes) const;
    std::string authorityPath(const std::string& logicalID, const TrustedNodeMapApplication::NodeMap& nodes) const;
    TrustedGenerationReceipt persistGeneration(const std::string& sourceRef, std::int64_t sourceEpoch,
                                               const std::string& semanticCommitID, GenerationNodes nodes,
                                               bool verifyObjectsOnReadback) const;
    // The same, the generation read back into the call's `verified`, so that
    // the rest of the call meets it without reading it again.
    TrustedGenerationReceipt persistGeneration(const std::string& sourceRef, std::int64_t sourceEpoch,
                                               const std::string& semanticCommitID, GenerationNodes nodes,
                                               bool verifyObjectsOnReadback, VerifiedGenerations& verified) const;
    VerifiedGeneration readAndVerifyGeneration(const std::string& generationID, bool verifyObjects) const;
    // The same with the generation's directory opened relative to the
    // "generations" directory open as `generationsDescriptor`.
    VerifiedGeneration readAndVerifyGeneration(const std::string& generationID, bool verifyObjects,
                                               int generationsDescriptor) const;
    // The manifest of the generation directory open as `descriptor`, checked
    // as a reader checks it, with the identity it commits to; the bytes read
    // in `bytesRead` when given.
    std::pair<TrustedGenerationManifest, internal::GenerationIdentity> readVerifiedGenerationManifest(
        int descriptor, Bytes* bytesRead = nullptr) const;
    // Finishes a generation write that a crash cut short before its seal. An
    // empty directory is removed; a verified manifest, with its exact
    // receipt if one was published, gets the receipt and the seal the write
    // would have given it. Either leaves the state the crash would have left
    // one step earlier or later, which the same write reaches again. Anything
    // else is left for the readers to refuse.
    void completeInterruptedGeneration(int generationsDescriptor, const std::string& generationID) const;
    const VerifiedGeneration& readAndVerifyGeneration(const std::string& generationID, bool verifyObjects,
                                                      VerifiedGenerations& verified) const;
    // Without `checkingItemVersions` the tree is checked but its item
    // versions are not recomputed: for a map that `apply` has kept canonical.
    void validateTree(const GenerationNodes& nodes, bool checkingItemVersions = true) const;
    // The same rules for a node map, item versions not recomputed.
    void validateTree(const TrustedNodeMapApplication::NodeMap& nodes) const;
    // Whether `applied`, the map `TrustedNodeMapApplication::apply` made of
    // `base` with `mutation`, keeps the tree rules, told from what the
    // mutation touched alone. `base` must keep the rules and be keyed by its
    // nodes' logical IDs, as every map a view materialises to is. True only
    // where every rule is shown to hold; false where this cannot tell (a
    // moved directory, for one), which is not a refusal.
    bool treeRulesKeptBy(const TrustedNodeMapApplication::NodeMap& base, const TrustedPersistedMutation& mutation,
                         const TrustedNodeMapApplication::NodeMap& applied) const;
    // The tree rules on `applied` as `validateTree` checks them, and with
    // its refusals: by what the mutation touched where that shows them
    // kept, on the whole tree otherwise. `base` as above.
    void validateTreeAfter(const TrustedNodeMapApplication::NodeMap& base, const TrustedPersistedMutation& mutation,
                           const TrustedNodeMapApplication::NodeMap& applied) const;
    // The most bytes a generation manifest may have: 1024 per permitted
    // entry, at least 1024; limitExceeded "record bytes" when not representable.
    std::int64_t generationManifestByteBound() const;
    // The content reference of a file node, bound to its digest and size.
    TrustedContentReference requiredContentReference(const TrustedStoredGenerationNode& node) const;
    // What a generation's own files prove (seal, inventory, manifest and
    // receipt), read below the "generations" directory open as
    // `generationsDescriptor` (-1: walked to), or taken from the memo while
    // every file it was proved from is unchanged; with `readingTheDisk` the
    // files are read and proved whatever the memo holds.
    std::shared_ptr<const VerifiedGeneration> verifiedGenerationFiles(const std::string& generationID,
                                                                      int generationsDescriptor,
                                                                      bool readingTheDisk = false) const;
    // Every file content of the manifest proved complete in the content store.
    void verifyGenerationObjects(const TrustedGenerationManifest& manifest) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
