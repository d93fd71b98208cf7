#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Workspace/Pasteboard.hpp"

namespace orvel::sync_model {
class EncryptDriveFlow;
}

namespace orvel::orvel_menu_bar {

// The clipboard work of the encrypt-drive view's "Copy kit": the kit goes to
// the clipboard as plain text marked concealed and transient (and as a secret
// for KDE's clipboard manager and clipboard sharing), so clipboard managers
// keep it out of their history and nothing sends it to other devices; 60
// seconds later it is cleared, unless a newer copy of the kit or anything
// else was copied meanwhile.
class RecoveryKitClipboard {
public:
    // `timer` waits the delay, then the check runs as a task of `main`, the
    // main thread that owns the flow and the clipboard.
    RecoveryKitClipboard(std::shared_ptr<platform::workspace::Pasteboard> pasteboard,
                         std::shared_ptr<sync_model::MainExecutor> main,
                         std::shared_ptr<platform::system::Scheduler> timer);

    // How long a copied kit stays on the clipboard.
    static std::chrono::nanoseconds clearDelay();

    // What is written for `kit`, in this order: the kit as plain text, an
    // empty entry of each marker type, and KDE's password-manager hint.
    static std::vector<platform::workspace::PasteboardItem> items(std::string_view kit);

    // On the main thread. Without a kit in the flow nothing happens (none is
    // returned). Otherwise writes the kit, arms the flow's watch with the
    // clipboard's change count after the write and returns the copy's
    // generation; clearDelay() later, on the main executor, the clipboard is
    // emptied when the flow answers that this copy is still the last one and
    // the change count is unchanged, and only while the clipboard still
    // holds this write (a desktop may keep another program's copy from an
    // unfocused one). The check holds the flow until it has run.
    std::optional<std::int64_t> copy(const std::shared_ptr<sync_model::EncryptDriveFlow>& flow) const;

private:
    std::shared_ptr<platform::workspace::Pasteboard> pasteboard_;
    std::shared_ptr<sync_model::MainExecutor> main_;
    std::shared_ptr<platform::system::Scheduler> timer_;
};

}  // namespace orvel::orvel_menu_bar
