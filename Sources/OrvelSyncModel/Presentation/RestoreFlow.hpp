#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

namespace orvel::sync_model {

// Everything the user reads about a restore: button and confirmation texts,
// success sentences and the outcomes that are not plain failures.
struct RestoreCopy {
    RestoreCopy() = delete;

    static constexpr std::string_view buttonTitle = "Restore everything to this point";
    static constexpr std::string_view restoreFile = "Restore this file";
    static constexpr std::string_view restoreFolder = "Restore this folder";
    static constexpr std::string_view restoreDeleted = "Restore";
    static constexpr std::string_view notSynced =
        "Restored on this Mac, but it hasn't synced to your other Macs yet. Your files on this Mac are restored; "
        "check sync status in the menu bar.";
    static constexpr std::string_view singleFileUnavailable =
        "Restoring a single deleted file isn't available yet. You can restore the whole project to a point before it "
        "was deleted.";
    static constexpr std::string_view editedDuringRestore =
        "Your files were edited while the restore ran, so nothing was restored. Try again.";
    static constexpr std::string_view filesUnchanged = "Your files were not changed.";
    static constexpr std::string_view nothingRestored = "Nothing was restored and your files were not changed.";
    static constexpr std::string_view mayAlreadyBeRestored =
        "Files on this Mac may already be restored. If they were, your previous work was saved first, so you can "
        "undo from the timeline.";
    static constexpr std::string_view writtenNotPublished =
        "Your files on this Mac are restored, but the restore wasn't published yet. Your previous work was saved "
        "first, so you can undo from the timeline.";
    static constexpr std::string_view mergedWithConcurrentChange =
        "Restored, but another Mac changed the project at the same time, so the result includes their change. Check "
        "your files.";

    static std::string confirmationTitle(std::string_view time);
    static std::string confirmationBody(std::string_view time);
    // Worded by the intent's selection; the name is the intent's
    // confirmation name, else the selection's name.
    static std::string confirmationTitle(const RestoreIntent& intent, std::string_view time);
    static std::string confirmationBody(const RestoreIntent& intent, std::string_view time);

    static std::string success(std::string_view time, std::string_view checkpointLabel);
    static std::string pathSuccess(std::string_view name, std::string_view time, std::string_view checkpointLabel);
    // Names the product (Brand::productName).
    static std::string restoredWholeProjectInstead(std::string_view time,
                                                   const std::optional<std::string>& checkpointLabel);
    static std::string deletedFileSuccess(std::string_view name, const std::optional<std::string>& checkpointLabel);
    // "Removed a.txt, old (they didn't exist then)".
    static std::string removedClause(const std::vector<std::string>& paths);
    static std::string undoTitle(std::string_view checkpointLabel);
};

// Paths of the system's own that a restore never offers.
struct RestorePathPolicy {
    RestorePathPolicy() = delete;

    static const std::vector<std::string>& reservedPaths();
    // One trailing "/" ignored; the entry itself or anything below it.
    static bool isReserved(std::string_view path);
};

struct RestoreAvailability {
    RestoreAvailability() = delete;

    // A deleted file can be restored when it was deleted or renamed away,
    // its last live commit is known and its path is not reserved.
    static bool canRestoreDeletedFile(std::string_view reason, const std::optional<std::string>& lastLiveCommit,
                                      const std::optional<std::string>& path = std::nullopt);
    static bool showsPathRestore(bool pathRestore) noexcept { return pathRestore; }
};

// A restore the worker carried out.
struct RestoreSuccess {
    std::string repoID;
    std::string restored;
    std::optional<std::string> head;
    std::optional<std::string> checkpointID;
    std::optional<std::string> checkpointLabel;
    std::string timeLabel;
    RestoreSelection selection = RestoreSelection::project();
    std::optional<std::vector<std::string>> echoedPaths;
    std::vector<std::string> removed;

    // The success banner's sentence.
    std::string message() const;
    // A whole-project restore back to the checkpoint saved before this
    // restore; absent without a checkpoint.
    std::optional<RestoreIntent> undoIntent() const;

    bool operator==(const RestoreSuccess&) const = default;
};

// The banner shown after a restore.
struct RestoreFeedback {
    struct Success {
        std::optional<RestoreIntent> undo;
        std::string checkpointLabel;
        bool operator==(const Success&) const = default;
    };
    struct NotSynced {
        bool operator==(const NotSynced&) const = default;
    };
    struct Failure {
        bool operator==(const Failure&) const = default;
    };
    using Style = std::variant<Success, NotSynced, Failure>;

    std::string message;
    Style style;

    bool operator==(const RestoreFeedback&) const = default;
};

// Where the restore conversation stands. The caller keeps one, starting at
// `idle`, and changes it only through RestoreFlowReducer::reduce.
struct RestorePhase {
    struct Confirming {
        RestoreIntent intent;
        std::string timeLabel;
        bool operator==(const Confirming&) const = default;
    };
    struct Running {
        RestoreIntent intent;
        std::string timeLabel;
        bool operator==(const Running&) const = default;
    };
    struct Succeeded {
        RestoreSuccess success;
        bool operator==(const Succeeded&) const = default;
    };
    struct NotSynced {
        std::string message;
        bool operator==(const NotSynced&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };

    std::variant<Confirming, Running, Succeeded, NotSynced, Failed, Idle> value = Idle{};

    static RestorePhase confirming(RestoreIntent intent, std::string timeLabel) {
        return {Confirming{std::move(intent), std::move(timeLabel)}};
    }
    static RestorePhase running(RestoreIntent intent, std::string timeLabel) {
        return {Running{std::move(intent), std::move(timeLabel)}};
    }
    static RestorePhase succeeded(RestoreSuccess success) { return {Succeeded{std::move(success)}}; }
    static RestorePhase notSynced(std::string message) { return {NotSynced{std::move(message)}}; }
    static RestorePhase failed(std::string message) { return {Failed{std::move(message)}}; }
    static RestorePhase idle() { return {Idle{}}; }

    bool isRunning() const noexcept { return std::holds_alternative<Running>(value); }
    std::optional<std::string> confirmingTime() const;
    std::optional<RestoreIntent> confirmingIntent() const;
    // The banner to show; absent while confirming, running or idle.
    std::optional<RestoreFeedback> feedback() const;

    bool operator==(const RestorePhase&) const = default;
};

// What the user or the worker did.
struct RestoreFlowEvent {
    struct Propose {
        RestoreIntent intent;
        std::string timeLabel;
        bool operator==(const Propose&) const = default;
    };
    struct Begin {
        RestoreIntent intent;
        std::string timeLabel;
        bool operator==(const Begin&) const = default;
    };
    struct Succeeded {
        RestoreResult result;
        std::string repoID;
        std::string timeLabel;
        bool operator==(const Succeeded&) const = default;
    };
    // The worker's error text as received, or the client's user text.
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Confirm {
        bool operator==(const Confirm&) const = default;
    };
    struct Cancel {
        bool operator==(const Cancel&) const = default;
    };
    struct Undo {
        bool operator==(const Undo&) const = default;
    };

    std::variant<Propose, Begin, Succeeded, Failed, Confirm, Cancel, Undo> value;

    static RestoreFlowEvent propose(RestoreIntent intent, std::string timeLabel) {
        return {Propose{std::move(intent), std::move(timeLabel)}};
    }
    static RestoreFlowEvent begin(RestoreIntent intent, std::string timeLabel) {
        return {Begin{std::move(intent), std::move(timeLabel)}};
    }
    static RestoreFlowEvent succeeded(RestoreResult result, std::string repoID, std::string timeLabel) {
        return {Succeeded{std::move(result), std::move(repoID), std::move(timeLabel)}};
    }
    static RestoreFlowEvent failed(std::string message) { return {Failed{std::move(message)}}; }
    static RestoreFlowEvent confirm() { return {Confirm{}}; }
    static RestoreFlowEvent cancel() { return {Cancel{}}; }
    static RestoreFlowEvent undo() { return {Undo{}}; }

    bool operator==(const RestoreFlowEvent&) const = default;
};

// What the caller must do: run this restore now.
struct RestoreFlowEffect {
    RestoreIntent intent;
    std::string timeLabel;

    static RestoreFlowEffect perform(RestoreIntent intent, std::string timeLabel) {
        return {std::move(intent), std::move(timeLabel)};
    }
    bool operator==(const RestoreFlowEffect&) const = default;
};

struct RestoreFlowStep {
    RestorePhase phase;
    std::optional<RestoreFlowEffect> effect;
    bool operator==(const RestoreFlowStep&) const = default;
};

// The restore conversation as a pure state machine.
struct RestoreFlowReducer {
    RestoreFlowReducer() = delete;

    static RestoreFlowStep reduce(const RestorePhase& phase, const RestoreFlowEvent& event);
};

// The user's sentence for a restore that did not simply succeed, chosen by
// the machine code at the start of the worker's error text.
struct RestoreOutcome {
    RestoreOutcome() = delete;

    static bool isNotSynced(std::string_view errorText);
    static std::string failureMessage(std::string_view errorText);
    static RestorePhase phaseForDaemonError(std::string_view errorText);
    // Whether the user's files are known to be untouched after this error.
    static bool filesUnchanged(std::string_view errorText);
};

}  // namespace orvel::sync_model
