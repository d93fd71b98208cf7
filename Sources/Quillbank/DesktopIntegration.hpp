#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::quillbank {

// A desktop file could not be written for the values given.
class DesktopIntegrationError : public std::runtime_error {
public:
    enum class Case {
        // A value holds a control character (a line break would end the key).
        controlCharacter,
        // The bus name is not a well-formed, well-known session bus name.
        invalidBusName,
    };
    DesktopIntegrationError(Case c, const std::string& detail)
        : std::runtime_error(text(c) + ": " + detail), case_(c) {}
    Case errorCase() const noexcept { return case_; }
    static std::string text(Case c) {
        return c == Case::controlCharacter ? "desktop-file-control-character" : "desktop-file-invalid-bus-name";
    }

private:
    Case case_;
};

// How the desktop finds the application: a desktop entry named after the
// bus name ("<bus name>.desktop") that is D-Bus activatable and handles the
// sign-in callback scheme, and the session bus service file that lets the
// bus start the executable. Neither puts a URL on a command line: callback
// URLs reach the application only through the bus's Open call.
struct DesktopIntegration {
    DesktopIntegration() = delete;

    static constexpr std::string_view callbackScheme = "quillbank-auth";

    // Throws DesktopIntegrationError.
    static std::string desktopEntry(std::string_view busName, std::string_view displayName,
                                    const std::filesystem::path& executable);
    static std::string sessionBusService(std::string_view busName, const std::filesystem::path& executable);

    static bool isValidBusName(std::string_view busName);

    // Writes both files below `dataHome` ($XDG_DATA_HOME, normally
    // ~/.local/share): "applications/<bus name>.desktop" and
    // "dbus-1/services/<bus name>.service", each replaced atomically with mode
    // 0644, folders made as needed. Returns the two paths. Throws
    // DesktopIntegrationError before anything is written, or the file
    // layer's error.
    struct Installed {
        std::filesystem::path desktopEntry;
        std::filesystem::path sessionBusService;
    };
    static Installed install(std::string_view busName, std::string_view displayName,
                             const std::filesystem::path& executable, const std::filesystem::path& dataHome);
};

}  // namespace orvel::quillbank
