/*
 * Puts the flow's recovery kit on the clipboard and arranges for it to be cleared later. A copy
 * passes through three collaborators: the pasteboard takes the items, the flow records the write
 * and hands out a generation, and the timer posts a check to the main executor. That check asks
 * the flow before it touches the clipboard.
 */
#include "OrvelMenuBar/EncryptDriveView/RecoveryKitClipboard.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "OrvelSyncModel/Recovery/EncryptDriveFlow.hpp"
#include "OrvelSyncModel/Recovery/RecoveryClipboardWatch.hpp"

namespace orvel::orvel_menu_bar {

using platform::workspace::Pasteboard;
using platform::workspace::PasteboardItem;
using sync_model::RecoveryClipboardWatch;

RecoveryKitClipboard::RecoveryKitClipboard(std::shared_ptr<Pasteboard> pasteboard,
                                           std::shared_ptr<sync_model::MainExecutor> main,
                                           std::shared_ptr<platform::system::Scheduler> timer)
    : pasteboard_(std::move(pasteboard)), main_(std::move(main)), timer_(std::move(timer)) {
    if (!pasteboard_ || !main_ || !timer_) throw std::invalid_argument("RecoveryKitClipboard needs its collaborators");
}

std::chrono::nanoseconds RecoveryKitClipboard::clearDelay() {
    // clearAfter is taken as seconds in floating point: 60 becomes 60,000,000,000 nanoseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(RecoveryClipboardWatch::clearAfter));
}

std::vector<PasteboardItem> RecoveryKitClipboard::items(std::string_view kit) {
    return {
        {std::string(Pasteboard::plainTextType), std::string(kit)},
        {std::string(RecoveryClipboardWatch::concealedType), std::string()},
        {std::string(RecoveryClipboardWatch::transientType), std::string()},
        {std::string(Pasteboard::passwordManagerHintType), std::string(Pasteboard::passwordManagerHintSecret)},
    };
}

std::optional<std::int64_t> RecoveryKitClipboard::copy(const std::shared_ptr<sync_model::EncryptDriveFlow>& flow) const {
    if (!flow) return std::nullopt;
    const std::optional<std::string>& kit = flow->kit().value();
    if (!kit) return std::nullopt;
    // The write comes first because the flow must record the count it produced; an earlier count
    // would make the check take this very write for someone else's.
    const std::int64_t changeCount = pasteboard_->setContents(items(*kit));
    const std::int64_t generation = flow->noteClipboardCopied(changeCount);
    // The tasks capture the collaborators, not this, so the check still runs after this object is
    // gone. With copies at 0 and 30 seconds, the check at 60 carries the older generation and
    // leaves the clipboard alone; the one at 90 may clear it.
    timer_->schedule(clearDelay(), [flow, pasteboard = pasteboard_, main = main_, generation] {
        main->post([flow, pasteboard, generation] {
            if (flow->clipboardShouldClear(generation, pasteboard->changeCount())) pasteboard->clearOwnContents();
        });
    });
    return generation;
}

}  // namespace orvel::orvel_menu_bar
