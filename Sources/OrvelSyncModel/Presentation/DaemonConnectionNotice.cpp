/*
 * Chooses which notice to show about the background sync connection and supplies its texts. The
 * reducer turns two flags into a notice; presentation() and headerSummary() then derive the banner
 * and the header line from that notice's case. The update prompt's text is separate and depends on
 * the version alone.
 */
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"

namespace orvel::sync_model {

const DaemonConnectionNoticePresentation& DaemonConnectionNotice::daemonDownPresentation() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The third text repeats the first two as one, so a wording change must be made in both
    // places.
    static const DaemonConnectionNoticePresentation value{
        "Background sync is not running",
        "The drive may be stale until it restarts.",
        "Background sync is not running. The drive may be stale until it restarts.",
        "exclamationmark.triangle.fill",
        true,
        true,
    };
    return value;
}

const DaemonConnectionNoticePresentation& DaemonConnectionNotice::restartToFinishUpdatePresentation() {
    // The product word here is fixed text: it names the installed application.
    static const DaemonConnectionNoticePresentation value{
        "Restart your Mac to finish updating",
        "Quillbank was updated. Sync is paused until you restart, and your files are safe.",
        "Restart your Mac to finish updating. Quillbank was updated. Sync is paused until you restart, and your "
        "files are safe.",
        "info.circle",
        false,
        false,
    };
    return value;
}

// Healthy has nothing to show, hence nullopt; the other cases return a copy of the shared value.
std::optional<DaemonConnectionNoticePresentation> DaemonConnectionNotice::presentation() const {
    switch (case_) {
        case Case::healthy: return std::nullopt;
        case Case::daemonDown: return daemonDownPresentation();
        case Case::restartToFinishUpdate: return restartToFinishUpdatePresentation();
    }
    return std::nullopt;
}

// The restart notice replaces the aggregate summary; daemonDown and healthy pass it through
// unchanged.
std::string DaemonConnectionNotice::headerSummary(std::string_view aggregateSummary) const {
    if (case_ == Case::restartToFinishUpdate) return "restart to finish updating";
    return std::string(aggregateSummary);
}

// Reachability is tested first, so a pending restart matters just while the daemon can't be
// reached: (false, true) is healthy, (true, true) asks for a restart and (true, false) reports the
// daemon as down.
DaemonConnectionNotice DaemonConnectionNoticeReducer::notice(bool daemonUnreachable,
                                                             bool pendingUpgradeRestart) noexcept {
    if (!daemonUnreachable) return DaemonConnectionNotice::healthy();
    return pendingUpgradeRestart ? DaemonConnectionNotice::restartToFinishUpdate() : DaemonConnectionNotice::daemonDown();
}

// The version is inserted as given, without checks: "2.1" starts the text with "Version 2.1 is
// available."
std::string QuillbankUpdatePromptCopy::message(std::string_view displayVersion) {
    std::string text = "Version ";
    text += displayVersion;
    text +=
        " is available. Download the new DMG, replace Quillbank in Applications, then open it again. If Quillbank "
        "asks you to restart your Mac, do that to finish the update.";
    return text;
}

}  // namespace orvel::sync_model
