#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::workspace {

// The desktop's own actions on behalf of the user: open an address in its
// handler, show items selected in the file manager, move items to the trash
// and ask the user for one folder, for where to save a PDF document or for
// one image file. Every call is made on the main thread, except moveToTrash,
// which touches no window and may be called from any thread. The dialogs are
// modal and run an event loop of their own until the user answers.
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
    // when all of them were moved. An item is moved as it is: a symbolic link
    // goes to the trash as a link, what it points to stays in place. Any
    // thread.
    virtual bool moveToTrash(const std::vector<std::filesystem::path>& items) = 0;

    // Asks the user for one folder in a modal dialog whose confirm button is
    // titled `prompt` and which shows `message`. The chosen folder's path, or
    // none when the user cancels or the dialog gives no folder.
    virtual std::optional<std::string> chooseDirectory(std::string_view prompt, std::string_view message) = 0;

    // Asks the user where to save a PDF document, in a modal save dialog
    // that offers only PDF files, proposes the file name `proposedName` and
    // whose confirm button is titled `prompt`; the dialog itself asks before
    // an existing file is replaced. The chosen file's path, or none when the
    // user cancels or the dialog gives no file.
    virtual std::optional<std::string> choosePdfSaveLocation(std::string_view proposedName,
                                                             std::string_view prompt) = 0;

    // Asks the user for one existing file, in a modal open dialog that
    // offers only the image types the image reader decodes and whose confirm
    // button is titled `prompt`. The chosen file's path, or none when the
    // user cancels or the dialog gives no file.
    virtual std::optional<std::string> chooseImageFile(std::string_view prompt) = 0;
};

}  // namespace orvel::platform::workspace
