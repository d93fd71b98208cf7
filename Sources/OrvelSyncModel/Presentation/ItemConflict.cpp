/*
 * Models the choice a user makes for a conflicted item, from the two sides to a described action.
 * An ItemConflict checks its sides when built and lists the options; the reducer turns a chosen
 * option and that same conflict into an action, which carries the version to put in place and the
 * name of the checkpoint for the present state. The action words its own confirmation. The policy
 * then only names the target version or builds the refusal; nothing here changes an item or saves
 * a checkpoint.
 */
#include "OrvelSyncModel/Presentation/ItemConflict.hpp"

#include <utility>

namespace orvel::sync_model {

// An empty run identifier counts as absent, so the sentence never ends in "(run )". Device "Mac"
// with run "7" gives "Mac (run 7)".
std::string ConflictProvenance::provenanceSentence() const {
    if (runID.has_value() && !runID->empty()) {
        return deviceName + " (run " + *runID + ")";
    }
    return deviceName;
}

std::string_view ConflictSide::rawValue(Origin origin) noexcept {
    switch (origin) {
        case Origin::mine: return "mine";
        case Origin::theirs: return "theirs";
    }
    // Reached only by a value outside the enumerators, which therefore reads as "mine".
    return "mine";
}

std::optional<ConflictSide::Origin> ConflictSide::originFromRaw(std::string_view raw) noexcept {
    if (raw == "mine") return Origin::mine;
    if (raw == "theirs") return Origin::theirs;
    return std::nullopt;
}

// The base class is initialised before case_, so the text comes from a static function that takes
// the case as its argument.
ItemConflictError::ItemConflictError(Case c) : std::invalid_argument(text(c)), case_(c) {}

const char* ItemConflictError::text(Case c) noexcept {
    switch (c) {
        case Case::mineSideNotMine: return "the local side of a conflict must have the origin \"mine\"";
        case Case::theirsSideNotTheirs: return "the incoming side of a conflict must have the origin \"theirs\"";
    }
    return "conflict sides have the wrong origins";
}

std::string ConflictResolutionOption::title() const {
    switch (case_) {
        case Case::keepMine: return "Keep mine";
        case Case::takeTheirs: return "Take theirs";
        case Case::restorePriorVersion: return "Restore \u201C" + label_ + "\u201D";
    }
    return {};
}

std::string ConflictResolutionOption::symbolName() const {
    switch (case_) {
        case Case::keepMine: return "person.fill";
        case Case::takeTheirs: return "person.2.fill";
        case Case::restorePriorVersion: return "clock.arrow.circlepath";
    }
    return {};
}

ItemConflict::ItemConflict(std::string itemID, std::string filename, ConflictSide mine, ConflictSide theirs,
                           std::vector<TimelineMilestone> priorVersions)
    : itemID_(std::move(itemID)),
      filename_(std::move(filename)),
      mine_(std::move(mine)),
      theirs_(std::move(theirs)),
      priorVersions_(std::move(priorVersions)) {
    // The parameters have been moved from by now, so the checks read the members. This side is
    // tested first: when both origins are wrong, mineSideNotMine is the one reported.
    if (ConflictSide::rawValue(mine_.origin) != ConflictSide::rawValue(ConflictSide::Origin::mine)) {
        throw ItemConflictError(ItemConflictError::Case::mineSideNotMine);
    }
    if (ConflictSide::rawValue(theirs_.origin) != ConflictSide::rawValue(ConflictSide::Origin::theirs)) {
        throw ItemConflictError(ItemConflictError::Case::theirsSideNotTheirs);
    }
}

std::vector<ConflictResolutionOption> ItemConflict::options() const {
    std::vector<ConflictResolutionOption> out;
    out.reserve(2 + priorVersions_.size());
    out.push_back(ConflictResolutionOption::keepMine());
    out.push_back(ConflictResolutionOption::takeTheirs());
    // Walks backwards, so prior versions [A, B] give keep mine, take theirs, restore B, restore A.
    for (auto it = priorVersions_.rbegin(); it != priorVersions_.rend(); ++it) {
        out.push_back(ConflictResolutionOption::restorePriorVersion(it->snapshotID(), it->label()));
    }
    return out;
}

// The restore sentence shows the milestone's label, not its snapshot identifier; the other two
// cases leave the label empty and do not use it.
std::string ConflictResolutionAction::confirmationSentence() const {
    switch (case_) {
        case Case::keepMine:
            return "Keep your version. The incoming change is saved as checkpoint " + presentCheckpointName_ +
                   ", so this can be undone.";
        case Case::takeTheirs:
            return "Take the incoming version. Your version is saved as checkpoint " + presentCheckpointName_ +
                   ", so this can be undone.";
        case Case::restore:
            return "Restore " + targetLabel_ + ". Your current work is saved as checkpoint " + presentCheckpointName_ +
                   ", so this can be undone.";
    }
    return {};
}

// The message is built from itemID and version before they are moved into the members, since the
// base class is initialised first.
ConflictResolutionApplicationError::ConflictResolutionApplicationError(Case c, std::string itemID,
                                                                       std::string version)
    : std::runtime_error("Cannot apply " + itemID + " at version " + version +
                         ": no authorized historical-selection and recovery-safe application workflow is active."),
      case_(c),
      itemID_(std::move(itemID)),
      version_(std::move(version)) {}

ConflictResolutionApplicationError ConflictResolutionApplicationError::authorizedHistoricalApplicationUnavailable(
    std::string itemID, std::string version) {
    return {Case::authorizedHistoricalApplicationUnavailable, std::move(itemID), std::move(version)};
}

std::optional<ConflictResolutionAction> ConflictResolutionReducer::action(const ConflictResolutionOption& option,
                                                                          const ItemConflict& conflict,
                                                                          const CheckpointClock& checkpointClock,
                                                                          const CheckpointNameFormatter& nameFormatter) {
    // Runs before the switch, so both callables must be set even for an option that gives no
    // action; an empty std::function throws std::bad_function_call.
    std::string name = nameFormatter(checkpointClock());
    switch (option.optionCase()) {
        case ConflictResolutionOption::Case::keepMine:
            return ConflictResolutionAction::keepMine(conflict.itemID(), conflict.mine().provenance.version,
                                                      std::move(name));
        case ConflictResolutionOption::Case::takeTheirs:
            return ConflictResolutionAction::takeTheirs(conflict.itemID(), conflict.theirs().provenance.version,
                                                        std::move(name));
        case ConflictResolutionOption::Case::restorePriorVersion:
            // Looks the snapshot up in the conflict instead of relying on the option, so the label
            // comes from the milestone. If two milestones share an identifier, the earlier one in
            // the list supplies it.
            for (const TimelineMilestone& milestone : conflict.priorVersions()) {
                if (milestone.snapshotID() == option.snapshotID()) {
                    return ConflictResolutionAction::restore(conflict.itemID(), milestone.snapshotID(),
                                                             milestone.label(), std::move(name));
                }
            }
            // An option made for another conflict ends here when its snapshot is not among this
            // one's prior versions.
            return std::nullopt;
    }
    return std::nullopt;
}

// The version is a side's provenance version for keepMine and takeTheirs, but a snapshot
// identifier for restore; the result does not record which.
ConflictResolutionTargetVersion ConflictResolutionApplicationPolicy::targetVersion(
    const ConflictResolutionAction& action) {
    return ConflictResolutionTargetVersion{action.itemID(), action.version()};
}

// Returns the error without throwing it, so the caller decides whether to throw or show it.
ConflictResolutionApplicationError ConflictResolutionApplicationPolicy::unavailableWithoutAuthorizedHistoricalApplication(
    const ConflictResolutionAction& action) {
    return ConflictResolutionApplicationError::authorizedHistoricalApplicationUnavailable(action.itemID(),
                                                                                          action.version());
}

}  // namespace orvel::sync_model
