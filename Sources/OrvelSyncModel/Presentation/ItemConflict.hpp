#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::sync_model {

// Where one side of a conflict came from.
struct ConflictProvenance {
    std::string deviceName;
    std::optional<std::string> runID;
    std::string version;  // opaque identifier of the item's version on this side
    UnixTime timestamp;

    // The device name, followed by " (run " + runID + ")" when the run
    // identifier is present and not empty.
    std::string provenanceSentence() const;

    bool operator==(const ConflictProvenance&) const = default;
};

// One side of a conflict: the local edit or the incoming change.
struct ConflictSide {
    // Hashable as any enumeration is (std::hash<Origin>).
    enum class Origin { mine, theirs };

    // "mine" or "theirs".
    static std::string_view rawValue(Origin origin) noexcept;
    // Exact, case-sensitive; any other text gives no value.
    static std::optional<Origin> originFromRaw(std::string_view raw) noexcept;

    Origin origin = Origin::mine;
    ConflictProvenance provenance;
    std::string summary;

    bool operator==(const ConflictSide&) const = default;
};

// An `ItemConflict` built with a side whose origin does not fit its place.
class ItemConflictError : public std::invalid_argument {
public:
    enum class Case {
        mineSideNotMine,      // the local side's origin is not "mine"
        theirsSideNotTheirs,  // the incoming side's origin is not "theirs"
    };

    explicit ItemConflictError(Case c);

    Case errorCase() const noexcept { return case_; }
    static const char* text(Case c) noexcept;

    friend bool operator==(const ItemConflictError& a, const ItemConflictError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// A choice offered to the user for a conflicted item.
class ConflictResolutionOption {
public:
    // In declaration order.
    enum class Case { restorePriorVersion, keepMine, takeTheirs };

    static ConflictResolutionOption restorePriorVersion(std::string snapshotID, std::string label) {
        return {Case::restorePriorVersion, std::move(snapshotID), std::move(label)};
    }
    static ConflictResolutionOption keepMine() { return {Case::keepMine, {}, {}}; }
    static ConflictResolutionOption takeTheirs() { return {Case::takeTheirs, {}, {}}; }

    Case optionCase() const noexcept { return case_; }
    // The prior version's snapshot identifier and label; empty for the other cases.
    const std::string& snapshotID() const noexcept { return snapshotID_; }
    const std::string& label() const noexcept { return label_; }

    // "Keep mine", "Take theirs", or "Restore “" + label + "”".
    std::string title() const;
    // The system symbol shown beside the title.
    std::string symbolName() const;

    bool operator==(const ConflictResolutionOption&) const = default;

private:
    ConflictResolutionOption(Case c, std::string snapshotID, std::string label)
        : case_(c), snapshotID_(std::move(snapshotID)), label_(std::move(label)) {}

    Case case_;
    std::string snapshotID_;
    std::string label_;
};

// One conflicted item as shown to the user; its identity is `itemID`.
class ItemConflict {
public:
    // Throws ItemConflictError when `mine` is not of origin mine or `theirs`
    // not of origin theirs.
    ItemConflict(std::string itemID, std::string filename, ConflictSide mine, ConflictSide theirs,
                 std::vector<TimelineMilestone> priorVersions);

    const std::string& id() const noexcept { return itemID_; }
    const std::string& itemID() const noexcept { return itemID_; }
    const std::string& filename() const noexcept { return filename_; }
    const ConflictSide& mine() const noexcept { return mine_; }
    const ConflictSide& theirs() const noexcept { return theirs_; }
    // Earlier versions the user may restore instead, in the caller's order.
    const std::vector<TimelineMilestone>& priorVersions() const noexcept { return priorVersions_; }

    // Keep mine, take theirs, then one restore per prior version, the last
    // prior version first.
    std::vector<ConflictResolutionOption> options() const;

    bool operator==(const ItemConflict&) const = default;

private:
    std::string itemID_;
    std::string filename_;
    ConflictSide mine_;
    ConflictSide theirs_;
    std::vector<TimelineMilestone> priorVersions_;
};

// What a chosen option means for one item. Every case names the checkpoint
// under which the present state is saved before anything changes.
class ConflictResolutionAction {
public:
    // In declaration order.
    enum class Case { keepMine, takeTheirs, restore };

    static ConflictResolutionAction keepMine(std::string itemID, std::string keepVersion,
                                             std::string presentCheckpointName) {
        return {Case::keepMine, std::move(itemID), std::move(keepVersion), {}, std::move(presentCheckpointName)};
    }
    static ConflictResolutionAction takeTheirs(std::string itemID, std::string takeVersion,
                                               std::string presentCheckpointName) {
        return {Case::takeTheirs, std::move(itemID), std::move(takeVersion), {}, std::move(presentCheckpointName)};
    }
    static ConflictResolutionAction restore(std::string itemID, std::string targetSnapshotID, std::string targetLabel,
                                            std::string presentCheckpointName) {
        return {Case::restore, std::move(itemID), std::move(targetSnapshotID), std::move(targetLabel),
                std::move(presentCheckpointName)};
    }

    Case actionCase() const noexcept { return case_; }
    const std::string& itemID() const noexcept { return itemID_; }
    // The second value of every case: `keepVersion`, `takeVersion` or
    // `targetSnapshotID`.
    const std::string& version() const noexcept { return version_; }
    const std::string& keepVersion() const noexcept { return version_; }
    const std::string& takeVersion() const noexcept { return version_; }
    const std::string& targetSnapshotID() const noexcept { return version_; }
    // The restored milestone's label; empty for the other cases.
    const std::string& targetLabel() const noexcept { return targetLabel_; }
    const std::string& presentCheckpointName() const noexcept { return presentCheckpointName_; }

    // One line telling the user what happens and under which checkpoint the
    // present state is kept.
    std::string confirmationSentence() const;

    bool operator==(const ConflictResolutionAction&) const = default;

private:
    ConflictResolutionAction(Case c, std::string itemID, std::string version, std::string targetLabel,
                             std::string presentCheckpointName)
        : case_(c),
          itemID_(std::move(itemID)),
          version_(std::move(version)),
          targetLabel_(std::move(targetLabel)),
          presentCheckpointName_(std::move(presentCheckpointName)) {}

    Case case_;
    std::string itemID_;
    std::string version_;
    std::string targetLabel_;
    std::string presentCheckpointName_;
};

// The version an action would put in place.
struct ConflictResolutionTargetVersion {
    std::string itemID;
    std::string version;
    bool operator==(const ConflictResolutionTargetVersion&) const = default;
};

// The refusal to apply a resolution while no authorised workflow for
// applying a historical selection is active.
class ConflictResolutionApplicationError : public std::runtime_error {
public:
    enum class Case { authorizedHistoricalApplicationUnavailable };

    static ConflictResolutionApplicationError authorizedHistoricalApplicationUnavailable(std::string itemID,
                                                                                         std::string version);

    Case errorCase() const noexcept { return case_; }
    const std::string& itemID() const noexcept { return itemID_; }
    const std::string& version() const noexcept { return version_; }

    // "Cannot apply <item> at version <version>: no authorized ..."; also what().
    std::string errorDescription() const { return what(); }
    std::optional<std::string> failureReason() const { return std::nullopt; }
    std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
    std::optional<std::string> helpAnchor() const { return std::nullopt; }

    friend bool operator==(const ConflictResolutionApplicationError& a,
                           const ConflictResolutionApplicationError& b) noexcept {
        return a.case_ == b.case_ && a.itemID_ == b.itemID_ && a.version_ == b.version_;
    }

private:
    ConflictResolutionApplicationError(Case c, std::string itemID, std::string version);

    Case case_;
    std::string itemID_;
    std::string version_;
};

// Turns a chosen option into an action.
struct ConflictResolutionReducer {
    ConflictResolutionReducer() = delete;

    using CheckpointClock = std::function<UnixTime()>;
    using CheckpointNameFormatter = std::function<std::string(UnixTime)>;

    // Reads the clock once and formats the checkpoint name once, before the
    // option is looked at (also when no action results). A restore option
    // takes the first prior version with exactly its snapshot identifier and
    // that milestone's label; when none has it, there is no action.
    static std::optional<ConflictResolutionAction> action(const ConflictResolutionOption& option,
                                                          const ItemConflict& conflict,
                                                          const CheckpointClock& checkpointClock,
                                                          const CheckpointNameFormatter& nameFormatter);
};

// What applying an action would mean, and its refusal.
struct ConflictResolutionApplicationPolicy {
    ConflictResolutionApplicationPolicy() = delete;

    // The action's item with its second value as the version.
    static ConflictResolutionTargetVersion targetVersion(const ConflictResolutionAction& action);
    // The refusal naming the item and the version that would have been applied.
    static ConflictResolutionApplicationError unavailableWithoutAuthorizedHistoricalApplication(
        const ConflictResolutionAction& action);
};

}  // namespace orvel::sync_model

