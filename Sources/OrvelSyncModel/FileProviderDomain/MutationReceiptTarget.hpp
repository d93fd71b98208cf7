#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvel::sync_model {

// What one record of the alias store names.
enum class MutationReceiptKind {
    privateAlias,     // an alias, keyed by a private callback identifier
    stableLogicalID,  // the stable receipt of a logical identifier
};

// One record to update after a mutation, as it was when the target was taken.
struct MutationReceiptSnapshot {
    std::string callbackID;               // the alias key, or the logical identifier
    std::optional<std::string> revision;  // the revision recorded then, none if none was
    MutationReceiptKind kind = MutationReceiptKind::stableLogicalID;

    // Texts compare by canonical equivalence.
    friend bool operator==(const MutationReceiptSnapshot& a, const MutationReceiptSnapshot& b);
};

// Where a mutation's new revision is to be recorded, with the revisions seen
// when the target was taken, so that recording is a compare-and-set per
// record (FileProviderCallbackAliasStore::MutationReceiptTarget). Taken from
// the store and handed back unchanged; callers never build or edit one.
struct FileProviderMutationReceiptTarget {
    std::string callbackID;               // the primary record's key
    std::string logicalID;                // what the mutation is about
    std::optional<std::string> revision;  // the primary record's expected revision
    MutationReceiptKind kind = MutationReceiptKind::stableLogicalID;
    std::vector<MutationReceiptSnapshot> companions;  // updated along with the primary, in order

    // All five fields equal, companions in order; texts by canonical equivalence.
    friend bool operator==(const FileProviderMutationReceiptTarget& a, const FileProviderMutationReceiptTarget& b);
};

}  // namespace orvel::sync_model
