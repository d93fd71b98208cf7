/*
 * Words the prompts and results of a restore, decides which paths may be restored, and derives the
 * intent that undoes a restore. RestoreSuccess::message picks a sentence from the selection, the
 * echoed and removed paths and the checkpoint label, mostly through RestoreCopy.
 * RestoreAvailability consults RestorePathPolicy before it looks at the deletion reason. These
 * functions only compute values; none of them carries out a restore.
 */
#include "OrvelSyncModel/RestoreFlow.hpp"

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {
namespace {

// The blanks are part of the separator, so the text on either side adds none.
constexpr std::string_view separator = " \u00B7 ";

std::string str(std::string_view text) { return std::string(text); }

bool hasText(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// The trimmed label when it is not empty.
std::optional<std::string> trimmedLabel(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    std::string trimmed(trimWhitespaceAndNewlines(*label));
    // A label of nothing but white space counts as no label, which lets callers fall back to their
    // own wording.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Only the presence of confirmationName is tested, so an empty one still wins over the selection's
// name.
std::string intentName(const RestoreIntent& intent) {
    return intent.confirmationName ? *intent.confirmationName : intent.selection.name();
}

std::string_view withoutOneTrailingSlash(std::string_view path) {
    // Takes off one slash at most: "src//" becomes "src/".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::string RestoreCopy::confirmationTitle(std::string_view time) { return "Restore files to " + str(time) + "?"; }

std::string RestoreCopy::confirmationBody(std::string_view time) {
    return "Your files will be set to how they were at " + str(time) +
           ". Your current work is saved first as a checkpoint, so you can undo this.";
}

// Words the question by selection. A file due for removal gets its own question, and any other
// file falls through to the folder wording. A project leaves the switch for the title that names
// only the time. willRemove has no effect outside the file case.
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

// Branches on the same conditions as the title for an intent, so a change to one usually needs the
// other to follow, or the prompt's two halves would disagree.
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
    return "Restored " + str(name) + " to " + str(time) + str(separator) + "previous work saved as " +
           str(checkpointLabel);
}

std::string RestoreCopy::restoredWholeProjectInstead(std::string_view time,
                                                     const std::optional<std::string>& checkpointLabel) {
    std::string text = "This version of " + Brand::productName() + " restored the whole project to " + str(time);
    // An empty label is treated like a missing one, and the sentence then simply ends with a full
    // stop.
    if (hasText(checkpointLabel)) return text + str(separator) + "previous work saved as " + *checkpointLabel;
    return text + ".";
}

std::string RestoreCopy::deletedFileSuccess(std::string_view name, const std::optional<std::string>& checkpointLabel) {
    const std::string text = "Restored " + str(name) + " as it was before it was deleted";
    if (hasText(checkpointLabel)) return text + str(separator) + "previous work saved as " + *checkpointLabel;
    return text + ".";
}

std::string RestoreCopy::removedClause(const std::vector<std::string>& paths) {
    std::string names;
    for (const std::string& original : paths) {
        const std::string_view path = withoutOneTrailingSlash(original);
        std::string_view last = path;
        std::string_view rest = path;
        bool found = false;
        // Keeps the last piece between slashes that is not empty: "docs/a.txt" gives "a.txt", and
        // "src//", already cut to "src/", gives "src". A path with no such piece is shown as it
        // stands after the cut.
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
        if (!found) last = path;
        if (!names.empty()) names += ", ";
        names += last;
    }
    return "Removed " + names + " (" + (paths.size() == 1 ? "it didn't exist then" : "they didn't exist then") + ")";
}

std::string RestoreCopy::undoTitle(std::string_view checkpointLabel) {
    return "Undo (back to " + str(checkpointLabel) + ")";
}

const std::vector<std::string>& RestorePathPolicy::reservedPaths() {
    // Built once, on first use, so the returned reference stays valid between calls.
    static const std::vector<std::string> paths{".quillbank-identities-v1.json"};
    return paths;
}

bool RestorePathPolicy::isReserved(std::string_view path) {
    path = withoutOneTrailingSlash(path);
    for (const std::string& entry : reservedPaths()) {
        if (path == entry) return true;
        // Requiring a slash after the entry limits the match to whole path components: an entry
        // "a.json" would cover "a.json/x" but not "a.json.bak". The size test has to come first,
        // since it keeps path[entry.size()] in range.
        if (path.size() > entry.size() && path.substr(0, entry.size()) == entry && path[entry.size()] == '/') {
            return true;
        }
    }
    return false;
}

bool RestoreAvailability::canRestoreDeletedFile(std::string_view reason,
                                                const std::optional<std::string>& lastLiveCommit,
                                                const std::optional<std::string>& path) {
    // A reserved path is refused whatever the reason. With no path this test is skipped, and the
    // answer rests on the reason and the last live commit.
    if (path && RestorePathPolicy::isReserved(*path)) return false;
    return (reason == "delete" || reason == "rename-away") && hasText(lastLiveCommit);
}

std::string RestoreSuccess::message() const {
    std::optional<std::string> label = trimmedLabel(checkpointLabel);
    // A checkpoint ID without a usable label is still enough to mention the saved work, under a
    // general name. With neither, label stays empty and the branches below leave that clause out.
    if (!label && hasText(checkpointID)) label = "a checkpoint";
    const std::string& time = timeLabel;
    const std::string name = selection.name();

    if (selection.selectionCase() == RestoreSelection::Case::project) {
        return label ? RestoreCopy::success(time, *label) : "Restored to " + time + ".";
    }
    // Without echoed paths the result is worded as a whole-project restore, even though a single
    // item was selected. This comes before the test of removed, so removals go unmentioned in that
    // case.
    if (!echoedPaths || echoedPaths->empty()) return RestoreCopy::restoredWholeProjectInstead(time, label);
    if (removed.empty()) {
        if (selection.selectionCase() == RestoreSelection::Case::deletedFile) {
            return RestoreCopy::deletedFileSuccess(name, label);
        }
        return label ? RestoreCopy::pathSuccess(name, time, *label) : "Restored " + name + " to " + time + ".";
    }
    // For the name "src", the time "9:00", one removed path "src/a.txt" and no label, the message
    // is "Restored src to 9:00. Removed a.txt (it didn't exist then)."
    const std::string clause = RestoreCopy::removedClause(removed);
    const std::string head = "Restored " + name + " to " + time + ". " + clause;
    return label ? head + str(separator) + "previous work saved as " + *label : head + ".";
}

std::optional<RestoreIntent> RestoreSuccess::undoIntent() const {
    // The checkpoint is the snapshot that undo goes back to, so without its ID there is nothing to
    // offer.
    if (!hasText(checkpointID)) return std::nullopt;
    RestoreIntent intent;
    intent.repoID = repoID;
    intent.targetSnapshotID = *checkpointID;
    intent.targetLabel = trimmedLabel(checkpointLabel).value_or("saved checkpoint");
    intent.presentCheckpointName = "Before undo";
    // Undo covers the whole project even when the restore was of one file or folder, so willRemove
    // and confirmationName, which concern single items, are cleared.
    intent.selection = RestoreSelection::project();
    intent.willRemove = false;
    intent.confirmationName = std::nullopt;
    return intent;
}

}  // namespace orvel::sync_model
