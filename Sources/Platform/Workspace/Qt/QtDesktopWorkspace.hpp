#pragma once

#include <QDBusConnection>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Workspace/DesktopWorkspace.hpp"

namespace orvel::platform::workspace {

// The desktop actions over Qt: web addresses ("http", "https") through the
// desktop portal's org.freedesktop.portal.OpenURI on the session bus, so an
// address (a sign-in's state nonce with it) never goes on a command line
// that every local user can read, and through QDesktopServices (the desktop's
// opener) only when no portal takes it; other addresses through
// QDesktopServices (except the "x-apple." schemes of another system's
// settings, reported unopened); reveal
// through the file manager's org.freedesktop.FileManager1.ShowItems on the
// session bus (opening the parent folders when no file manager answers),
// the freedesktop trash through QFile::moveToTrash and parentless modal
// QFileDialogs for one folder, a PDF's save location and one image file. A
// dialog closes the dropdown popup under it, as Qt closes every popup when
// another window shows; the popup is shown again when the dialog ends. Needs
// a QApplication and the main thread (the trash: any thread; it only moves
// files, into the desktop's shared trash folder that file managers read).
class QtDesktopWorkspace final : public DesktopWorkspace {
public:
    // `bus` is where the file manager is asked. Reveal does not wait for its
    // answer: when the file manager refuses, or gives no answer within
    // `showItemsDeadline`, the parent folders are opened from the event loop.
    // `bus` is also where the portal is asked: a web address is handed to
    // the opener when the portal refuses or gives no answer within
    // `openURIDeadline`, from the event loop.
    explicit QtDesktopWorkspace(QDBusConnection bus = QDBusConnection::sessionBus(),
                                std::chrono::milliseconds showItemsDeadline = std::chrono::seconds(2),
                                std::chrono::milliseconds openURIDeadline = std::chrono::seconds(10));

    bool openURL(std::string_view url) override;
    bool revealItems(const std::vector<std::filesystem::path>& items) override;
    bool moveToTrash(const std::vector<std::filesystem::path>& items) override;
    std::optional<std::string> chooseDirectory(std::string_view prompt, std::string_view message) override;
    std::optional<std::string> choosePdfSaveLocation(std::string_view proposedName, std::string_view prompt) override;
    std::optional<std::string> chooseImageFile(std::string_view prompt) override;

    // Addresses of these schemes are never opened (openURL answers false).
    static constexpr const char* foreignSettingsSchemePrefix = "x-apple.";

    // The one type the save dialog offers.
    static constexpr const char* pdfMimeType = "application/pdf";

    static constexpr const char* fileManagerService = "org.freedesktop.FileManager1";
    static constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";
    static constexpr const char* fileManagerInterface = "org.freedesktop.FileManager1";

    static constexpr const char* portalService = "org.freedesktop.portal.Desktop";
    static constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* openURIInterface = "org.freedesktop.portal.OpenURI";

private:
    QDBusConnection bus_;
    std::chrono::milliseconds showItemsDeadline_;
    std::chrono::milliseconds openURIDeadline_;
};

}  // namespace orvel::platform::workspace
