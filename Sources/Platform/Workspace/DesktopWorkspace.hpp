#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::workspace {

// The desktop's own actions on behalf of the user: open an address in its
// handler, show items selected in the file manager, move items to the trash
// and ask the user for one folder. Every call is made on the main thread.
class DesktopWorkspace {
public:
    virtual ~DesktopWorkspace() = default;

    // Hands the address (a URL text) to the desktop's handler for its scheme.
    // False when the address does not parse or no handler took it.
    virtual bool openURL(std::string_view url) = 0;

    // Shows the items selected in a file manager window. An item itself is
    // never opened or launched: when the file manager cannot select it, its
    // parent folder is opened instead, when that is a folder. Items that are
    // not absolute paths are left out. False when nothing could be shown.
    virtual bool revealItems(const std::vector<std::filesystem::path>& items) = 0;

    // Moves every item to the user's trash, one after another; an item that
    // cannot be moved stays where it is and the others are still moved. True
    // when all of them were moved.
    virtual bool moveToTrash(const std::vector<std::filesystem::path>& items) = 0;

    // Asks the user for one folder in a modal dialog whose confirm button is
    // titled `prompt` and which shows `message`. The chosen folder's path, or
    // none when the user cancels or the dialog gives no folder.
    virtual std::optional<std::string> chooseDirectory(std::string_view prompt, std::string_view message) = 0;
};

}  // namespace orvel::platform::workspace
