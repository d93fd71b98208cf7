/*
 * Words the prompts and results of a restore and moves the restore flow from phase to phase. The
 * reducer takes a phase and an event and returns the next phase, with an effect when a restore is
 * to be performed; it does not perform one itself. A finished restore is kept as data in its
 * phase, and its message and undo are derived from that data on request. A failed one arrives as
 * error text, which is matched against known beginnings to choose a sentence and a clause on the
 * state of the files. Those beginnings are spread over several functions that have to agree.
 */
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DirectionalIsolation.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {
namespace {

constexpr std::string_view separator = " \u00B7 ";

// Copies the view, because std::string has no operator+ for a string_view before C++26.
std::string str(std::string_view text) { return std::string(text); }

// Whitespace alone counts as text here, so labels that may be blank go through trimmedLabel first.
bool hasText(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// The trimmed label when it is not empty.
std::optional<std::string> trimmedLabel(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    std::string trimmed(trimWhitespaceAndNewlines(*label));
    // A label of only whitespace becomes none, which lets the callers' fallback wording take over.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A name from outside inside a sentence: set apart when it could reorder the
// sentence around it.
std::string outside(std::string_view name) { return DirectionalIsolation::isolated(name); }

// An explicit confirmation name wins over the selection's own name, even when it is empty.
std::string intentName(const RestoreIntent& intent) {
    return outside(intent.confirmationName ? *intent.confirmationName : intent.selection.name());
}

// Removes one slash at most: "src/" becomes "src", "src//" becomes "src/" and "/" becomes empty.
// The result still points into the caller's text.
std::string_view withoutOneTrailingSlash(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::string RestoreCopy::confirmationTitle(std::string_view time) { return "Restore files to " + str(time) + "?"; }

std::string RestoreCopy::confirmationBody(std::string_view time) {
    return "Your files will be set to how they were at " + str(time) +
           ". Your current work is saved first as a checkpoint, so you can undo this.";
}

// Words the title by what is selected. willRemove matters only for a file; a file that is to be
// kept falls through to the folder wording. A whole project leaves the switch and gets the title
// that names only the time.
std::string RestoreCopy::confirmationTitle(const RestoreIntent& intent, std::string_view time) {
    const std::string name = intentName(intent);
    switch (intent.selection.selectionCase()) {
    case RestoreSelection::Case::file:
        if (intent.willRemove) return "Remove " + name + "?";
        [[fallthrough]];
    case RestoreSelection::Case::folder:
        return "Restore " + name + " to how it was at " + str(time) + "?";
    case RestoreSelection::Case::deletedFile:
        return "Restore " + name + " as it was before it was deleted?";
    case RestoreSelection::Case::project:
        break;
    }
    return confirmationTitle(time);
}

// Follows the same cases as the title, except that a deleted file shares the folder's wording
// here, since neither text names a time.
std::string RestoreCopy::confirmationBody(const RestoreIntent& intent, std::string_view time) {
    switch (intent.selection.selectionCase()) {
    case RestoreSelection::Case::file:
        if (intent.willRemove) {
            return "It didn't exist at " + str(time) + ". Your current work is saved first, so you can undo.";
        }
        [[fallthrough]];
    case RestoreSelection::Case::folder:
    case RestoreSelection::Case::deletedFile:
        return "Everything else stays as it is now. Your current work is saved first, so you can undo.";
    case RestoreSelection::Case::project:
        break;
    }
    return confirmationBody(time);
}

std::string RestoreCopy::success(std::string_view time, std::string_view checkpointLabel) {
    return "Restored to " + str(time) + str(separator) + "your previous work is saved as " + str(checkpointLabel);
}

std::string RestoreCopy::pathSuccess(std::string_view name, std::string_view time, std::string_view checkpointLabel) {
    return "Restored " + outside(name) + " to " + str(time) + str(separator) + "previous work saved as " +
           str(checkpointLabel);
}

// With a label the sentence ends in the checkpoint clause and has no full stop; without one it
// ends in a full stop. The other success texts follow the same pattern.
std::string RestoreCopy::restoredWholeProjectInstead(std::string_view time,
                                                     const std::optional<std::string>& checkpointLabel) {
    std::string text = "This version of " + Brand::productName() + " restored the whole project to " + str(time);
    if (hasText(checkpointLabel)) return text + str(separator) + "previous work saved as " + *checkpointLabel;
    return text + ".";
}

std::string RestoreCopy::deletedFileSuccess(std::string_view name, const std::optional<std::string>& checkpointLabel) {
    const std::string text = "Restored " + outside(name) + " as it was before it was deleted";
    if (hasText(checkpointLabel)) return text + str(separator) + "previous work saved as " + *checkpointLabel;
    return text + ".";
}

// Lists the last component of each path, joined by commas. The caller passes at least one path;
// the closing words turn plural for any count other than 1.
std::string RestoreCopy::removedClause(const std::vector<std::string>& paths) {
    std::string names;
    for (const std::string& original : paths) {
        const std::string_view path = withoutOneTrailingSlash(original);
        std::string_view last = path;
        std::string_view rest = path;
        bool found = false;
        // Walks the pieces between slashes and remembers the last one that is not empty.
        // "src/lib/" first loses its slash, then yields "src" and "lib", so "lib" is shown.
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const std::string_view piece = rest.substr(0, slash);
            if (!piece.empty()) {
                last = piece;
                found = true;
            }
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        // A path made only of slashes has no component, so what remains of it is shown as it is.
        if (!found) last = path;
        if (!names.empty()) names += ", ";
        names += outside(last);
    }
    return "Removed " + names + " (" + (paths.size() == 1 ? "it didn't exist then" : "they didn't exist then") + ")";
}

std::string RestoreCopy::undoTitle(std::string_view checkpointLabel) {
    return "Undo (back to " + str(checkpointLabel) + ")";
}

// Write entries without a trailing slash: isReserved strips one from the path it checks but not
// from the entry, so an entry ending in a slash would match nothing.
const std::vector<std::string>& RestorePathPolicy::reservedPaths() {
    static const std::vector<std::string> paths{".quillbank-identities-v1.json"};
    return paths;
}

bool RestorePathPolicy::isReserved(std::string_view path) {
    path = withoutOneTrailingSlash(path);
    for (const std::string& entry : reservedPaths()) {
        if (path == entry) return true;
        // The size test comes first because it keeps the index in range. The slash test limits the
        // match to paths below the entry: the entry followed by "/x" is reserved, the entry
        // followed by ".bak" is not.
        if (path.size() > entry.size() && path.substr(0, entry.size()) == entry && path[entry.size()] == '/') {
            return true;
        }
    }
    return false;
}

bool RestoreAvailability::canRestoreDeletedFile(std::string_view reason,
                                                const std::optional<std::string>& lastLiveCommit,
                                                const std::optional<std::string>& path) {
    // A reserved path is refused before the reason is looked at; with no path given, the reason
    // and the commit alone decide. The reason has to match one of the two words exactly.
    if (path && RestorePathPolicy::isReserved(*path)) return false;
    return (reason == "delete" || reason == "rename-away") && hasText(lastLiveCommit);
}

std::string RestoreSuccess::message() const {
    std::optional<std::string> label = trimmedLabel(checkpointLabel);
    // A checkpoint that exists but has a blank label is still mentioned, as "a checkpoint". With
    // neither label nor ID the message says nothing of one.
    if (!label && hasText(checkpointID)) label = "a checkpoint";
    const std::string& time = timeLabel;
    const std::string name = selection.name();
    const std::string shownName = outside(name);

    // The project case has to come before the test of echoedPaths: for a project, missing paths do
    // not mean that more was restored than asked for.
    if (selection.selectionCase() == RestoreSelection::Case::project) {
        return label ? RestoreCopy::success(time, *label) : "Restored to " + time + ".";
    }
    // A file or folder was selected but no paths came back, which is reported as a restore of the
    // whole project.
    if (!echoedPaths || echoedPaths->empty()) return RestoreCopy::restoredWholeProjectInstead(time, label);
    if (removed.empty()) {
        if (selection.selectionCase() == RestoreSelection::Case::deletedFile) {
            return RestoreCopy::deletedFileSuccess(name, label);
        }
        return label ? RestoreCopy::pathSuccess(name, time, *label) : "Restored " + shownName + " to " + time + ".";
    }
    // Reached for any path selection once something was removed, a deleted file included. For
    // "a.txt" the result reads "Restored a.txt to 10:42. Removed b.txt (it didn't exist then)",
    // then the checkpoint clause or a full stop.
    const std::string clause = RestoreCopy::removedClause(removed);
    const std::string head = "Restored " + shownName + " to " + time + ". " + clause;
    return label ? head + str(separator) + "previous work saved as " + *label : head + ".";
}

// Builds the restore that leads back to the checkpoint, or none without a checkpoint ID. Both
// feedback and the reducer's Undo use it, so an undo is offered exactly when it can be started.
std::optional<RestoreIntent> RestoreSuccess::undoIntent() const {
    if (!hasText(checkpointID)) return std::nullopt;
    RestoreIntent intent;
    intent.repoID = repoID;
    intent.targetSnapshotID = *checkpointID;
    intent.targetLabel = trimmedLabel(checkpointLabel).value_or("saved checkpoint");
    intent.presentCheckpointName = "Before undo";
    // An undo covers the whole project, even when the finished restore was of a single file.
    intent.selection = RestoreSelection::project();
    intent.willRemove = false;
    intent.confirmationName = std::nullopt;
    return intent;
}

std::optional<std::string> RestorePhase::confirmingTime() const {
    if (const auto* confirming = std::get_if<Confirming>(&value)) return confirming->timeLabel;
    return std::nullopt;
}

std::optional<RestoreIntent> RestorePhase::confirmingIntent() const {
    if (const auto* confirming = std::get_if<Confirming>(&value)) return confirming->intent;
    return std::nullopt;
}

// Only the three finished phases give feedback; idle, confirming and running give none. The
// success carries an undo intent that may itself be empty.
std::optional<RestoreFeedback> RestorePhase::feedback() const {
    if (const auto* succeeded = std::get_if<Succeeded>(&value)) {
        const RestoreSuccess& s = succeeded->success;
        return RestoreFeedback{s.message(), RestoreFeedback::Success{s.undoIntent(),
                                                                     trimmedLabel(s.checkpointLabel).value_or("a checkpoint")}};
    }
    if (const auto* notSynced = std::get_if<NotSynced>(&value)) {
        return RestoreFeedback{notSynced->message, RestoreFeedback::NotSynced{}};
    }
    if (const auto* failed = std::get_if<Failed>(&value)) return RestoreFeedback{failed->message, RestoreFeedback::Failure{}};
    return std::nullopt;
}

// The order of the checks decides what is accepted. A running restore is handled first and returns
// in every case, so no event below can start a second restore beside it.
RestoreFlowStep RestoreFlowReducer::reduce(const RestorePhase& phase, const RestoreFlowEvent& event) {
    const RestoreFlowStep unchanged{phase, std::nullopt};

    // While a restore runs only its outcome counts.
    if (const auto* running = std::get_if<RestorePhase::Running>(&phase.value)) {
        if (const auto* done = std::get_if<RestoreFlowEvent::Succeeded>(&event.value)) {
            // The values are matched to the fields by position, so their order must follow the
            // struct's. The selection comes from the intent that was started, not from the event.
            // An empty time falls back to the one the restore started with, and a missing list of
            // removed paths counts as none removed.
            RestoreSuccess success{done->repoID,
                                   done->result.restored,
                                   done->result.head,
                                   done->result.checkpoint,
                                   done->result.checkpointLabel,
                                   done->timeLabel.empty() ? running->timeLabel : done->timeLabel,
                                   running->intent.selection,
                                   done->result.paths,
                                   done->result.removed.value_or(std::vector<std::string>{})};
            return {RestorePhase::succeeded(std::move(success)), std::nullopt};
        }
        if (const auto* failed = std::get_if<RestoreFlowEvent::Failed>(&event.value)) {
            return {RestoreOutcome::phaseForDaemonError(failed->message), std::nullopt};
        }
        return unchanged;
    }

    // Accepted in every phase but running. A new proposal replaces a confirmation already open or
    // a result still showing.
    if (const auto* propose = std::get_if<RestoreFlowEvent::Propose>(&event.value)) {
        return {RestorePhase::confirming(propose->intent, propose->timeLabel), std::nullopt};
    }
    // Starts without asking. The running phase and the effect carry the same intent and are
    // returned together; the phase then waits for the outcome of that effect.
    if (const auto* begin = std::get_if<RestoreFlowEvent::Begin>(&event.value)) {
        return {RestorePhase::running(begin->intent, begin->timeLabel),
                RestoreFlowEffect::perform(begin->intent, begin->timeLabel)};
    }
    if (const auto* confirming = std::get_if<RestorePhase::Confirming>(&phase.value)) {
        if (std::holds_alternative<RestoreFlowEvent::Confirm>(event.value)) {
            // Performs the very intent that was shown for confirmation, with the same time label.
            return {RestorePhase::running(confirming->intent, confirming->timeLabel),
                    RestoreFlowEffect::perform(confirming->intent, confirming->timeLabel)};
        }
        if (std::holds_alternative<RestoreFlowEvent::Cancel>(event.value)) return {RestorePhase::idle(), std::nullopt};
        return unchanged;
    }
    if (const auto* succeeded = std::get_if<RestorePhase::Succeeded>(&phase.value)) {
        if (std::holds_alternative<RestoreFlowEvent::Undo>(event.value)) {
            // An undo starts at once, without a confirmation. The target's label stands in for the
            // time, so a result that brings no time of its own reads "Restored to saved
            // checkpoint" when the label was blank. With no checkpoint to return to, the phase
            // stays as it is.
            if (auto undo = succeeded->success.undoIntent()) {
                const std::string label = undo->targetLabel;
                return {RestorePhase::running(*undo, label), RestoreFlowEffect::perform(*undo, label)};
            }
        }
    }
    return unchanged;
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Searched for anywhere in the error text, unlike the codes below, which must stand at its start.
constexpr std::string_view notSyncedMarker = "restored on this Mac but not synced yet";

// The text must already be known to start with the prefix: substr throws when the text is shorter.
// "retryable: disk busy" with "retryable:" gives "disk busy".
std::string restAfter(std::string_view text, std::string_view prefix) {
    return std::string(trimWhitespaceAndNewlines(text.substr(prefix.size())));
}

// Turns an error code into a sentence; the first match wins. Expects text already trimmed, as
// failureMessage passes it, since a leading space would defeat the prefix tests.
std::string describeFailure(std::string_view t) {
    if (std::string_view(t).starts_with("unknown_commit:")) {
        const std::string rest = restAfter(t, "unknown_commit:");
        return rest.empty() ? "That point isn't in this project's history."
                            : "That point isn't in this project's history. " + rest + ".";
    }
    if (std::string_view(t).starts_with("authoritative_head_unavailable")) {
        return "The current project head couldn't be read before restore.";
    }
    if (std::string_view(t).starts_with("restore_bytes_unavailable:")) {
        return "The files from that point couldn't be read, so the restore didn't start.";
    }
    if (std::string_view(t).starts_with("encryption_required:")) return "Managed writes are locked on this Mac, so the restore didn't start.";
    if (std::string_view(t).starts_with("retryable:")) {
        const std::string rest = restAfter(t, "retryable:");
        return rest.empty() ? "The restore couldn't finish." : "The restore couldn't finish (" + rest + ").";
    }
    // This longer prefix has to be tested before the plain "tripwire_held:" below, which would
    // match it too and give the wrong sentence.
    if (std::string_view(t).starts_with("tripwire_held: present checkpoint held a secret and was NOT committed")) {
        return "A secret in the current project was held, so the restore didn't start.";
    }
    if (std::string_view(t).starts_with("tripwire_held:")) return "A secret was held while saving the restore, so it was not published.";
    if (std::string_view(t).starts_with("checkpoint_not_adopted:")) return "The restore didn't finish publishing the restored files.";
    if (std::string_view(t).starts_with("checkpoint_not_durable:")) return "The restore didn't make a durable checkpoint.";
    if (std::string_view(t).starts_with("pin_failed:") || std::string_view(t).starts_with("pin_label_failed:")) {
        return "The restore didn't finish saving the current work as a checkpoint.";
    }
    if (std::string_view(t).starts_with("daemon_stopping")) {
        return "The restore stopped because " + Brand::productName() + " is shutting down.";
    }
    if (std::string_view(t).starts_with("no_coordinator:")) {
        return "The restore didn't start because this Mac has no coordinator to publish to.";
    }
    if (std::string_view(t).starts_with("bad_request:")) {
        const std::string rest = restAfter(t, "bad_request:");
        return rest.empty() ? "The restore request was rejected." : "The restore request was rejected. " + rest + ".";
    }
    if (std::string_view(t).starts_with("path_not_found:")) {
        return "That file or folder isn't in the project now or at that point, so the restore didn't start.";
    }
    // Both the straight and the typographic apostrophe are tried, because the phrase is matched
    // literally.
    if (std::string_view(t).starts_with("unsupported:") || contains(t, "doesn't support that action") ||
        contains(t, "doesn\u2019t support that action")) {
        return "This daemon doesn't support restore yet.";
    }
    // An unknown error is shown in its own words.
    return t.empty() ? "The restore failed." : std::string(t);
}

// Asked only after filesUnchanged has said yes, so a prefix listed here has no effect unless that
// function accepts it too.
bool restoredNothing(std::string_view t) {
    if (t == "daemon_stopping") return true;
    for (std::string_view prefix : {"no_coordinator:", "bad_request:", "path_not_found:", "checkpoint_not_durable: present",
                                    "pin_failed:", "pin_label_failed:", "retryable: working-set "}) {
        if (std::string_view(t).starts_with(prefix)) return true;
    }
    return false;
}

// Joins two sentences with one full stop between them by dropping the one at the end of the first.
// The blank case is replaced before back() is called, which needs a string that is not empty.
std::string joinedSentence(std::string_view sentence, std::string_view clause) {
    std::string s(trimWhitespaceAndNewlines(sentence));
    if (s.empty()) s = "The restore failed.";
    if (s.back() == '.') s.pop_back();
    return s + ". " + std::string(clause);
}

}  // namespace

bool RestoreOutcome::isNotSynced(std::string_view errorText) { return contains(errorText, notSyncedMarker); }

std::string RestoreOutcome::failureMessage(std::string_view errorText) {
    const std::string_view t = trimWhitespaceAndNewlines(errorText);
    if (contains(t, notSyncedMarker)) return str(RestoreCopy::notSynced);
    if (std::string_view(t).starts_with("restore_merged_with_concurrent_change:")) return str(RestoreCopy::mergedWithConcurrentChange);
    if (std::string_view(t).starts_with("restore_written_not_published:")) return str(RestoreCopy::writtenNotPublished);
    // These two must be caught before describeFailure, whose general "retryable:" case would
    // otherwise take them. The first has to match in full, the second only at its start.
    if (t == "retryable: files changed during restore" ||
        std::string_view(t).starts_with("retryable: restore could not apply because the working tree changed during materialization")) {
        return str(RestoreCopy::editedDuringRestore);
    }
    const std::string described = describeFailure(t);
    // The cautious clause is the default, and only an error known to leave the files alone
    // replaces it. "pin_failed: x" gets nothingRestored, "unknown_commit: x" gets filesUnchanged,
    // and an unknown text keeps the default.
    std::string_view clause = RestoreCopy::mayAlreadyBeRestored;
    if (filesUnchanged(t)) clause = restoredNothing(t) ? RestoreCopy::nothingRestored : RestoreCopy::filesUnchanged;
    return joinedSentence(described, clause);
}

RestorePhase RestoreOutcome::phaseForDaemonError(std::string_view errorText) {
    // Tested first so that this outcome gets a phase of its own; failureMessage would return the
    // same text, but as a failure.
    if (isNotSynced(errorText)) return RestorePhase::notSynced(str(RestoreCopy::notSynced));
    return RestorePhase::failed(failureMessage(errorText));
}

// Trims for itself, so it can be called with raw text. Several entries are deliberately longer
// than the matching ones in describeFailure: "retryable: working-set busy" counts as unchanged,
// any other "retryable:" text does not unless it is listed here. "daemon_stopping" has to match in
// full, although describeFailure accepts it as a prefix.
bool RestoreOutcome::filesUnchanged(std::string_view errorText) {
    const std::string_view t = trimWhitespaceAndNewlines(errorText);
    if (t == "retryable: files changed during restore" || t == "daemon_stopping") return true;
    for (std::string_view prefix :
         {"unknown_commit:", "authoritative_head_unavailable", "restore_bytes_unavailable:", "path_not_found:",
          "tripwire_held: present checkpoint held a secret and was NOT committed",
          "encryption_required: managed repo has no unlocked scope (scopeState=",
          "retryable: restore could not apply because the working tree changed during materialization",
          "no_coordinator:", "bad_request:", "checkpoint_not_durable: present", "pin_failed:", "pin_label_failed:",
          "retryable: working-set "}) {
        if (std::string_view(t).starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace orvel::sync_model
