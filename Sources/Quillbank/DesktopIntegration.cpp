/*
 * Builds the text of a desktop entry and of a session bus service file, then writes both below a
 * data folder. Values pass two gates before they enter a text: the bus name must be well formed,
 * and the display name and executable path must hold no control character. Each value is then
 * quoted for the syntax that will read it. Both texts exist before the first write, so a refused
 * value leaves the disk untouched.
 */
#include "Quillbank/DesktopIntegration.hpp"

#include <algorithm>
#include <cctype>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"

namespace orvel::quillbank {

namespace {

void refuseControlCharacters(std::string_view value) {
    // The cast to unsigned char keeps bytes of 0x80 and above, as in UTF-8 names, from comparing
    // as negative and being refused as below 0x20.
    if (std::any_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        })) {
        throw DesktopIntegrationError(DesktopIntegrationError::Case::controlCharacter, std::string(value));
    }
}

// A desktop entry string value: backslash escapes its own backslash.
std::string entryValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// One quoted argument of a desktop entry's Exec key: inside double quotes
// '"', '`', '$' and '\' take a backslash; '%' is written "%%" as field codes
// begin with it. The string value escaping comes on top.
std::string execArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        // The backslash goes in before the character it protects, while '%' is simply doubled: a$b
        // becomes "a\$b" and 50% becomes "50%%", quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The second pass doubles the backslashes the first one added, so $ ends up as \\$ in the file
    // and a single backslash in the path as four.
    return entryValue(quoted);
}

// One argument of a bus service's Exec line, single-quoted as the bus
// daemon's shell-like parser reads it.
std::string serviceArgument(std::string_view argument) {
    std::string quoted = "'";
    for (char c : argument) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote is
        // written and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += '\'';
    return quoted;
}

void requireBusName(std::string_view busName) {
    if (!DesktopIntegration::isValidBusName(busName)) {
        throw DesktopIntegrationError(DesktopIntegrationError::Case::invalidBusName, std::string(busName));
    }
}

}  // namespace

bool DesktopIntegration::isValidBusName(std::string_view busName) {
    // Two or more dot-separated elements of [A-Za-z0-9_-], none empty or
    // starting with a digit, 255 bytes at most.
    if (busName.empty() || busName.size() > 255) return false;
    std::size_t elements = 0;
    std::size_t start = 0;
    // The bound is <= so that a trailing dot yields one more, empty element: for "a." start
    // reaches 2, the size, and the name is refused.
    while (start <= busName.size()) {
        const std::size_t dot = std::min(busName.find('.', start), busName.size());
        const std::string_view element = busName.substr(start, dot - start);
        if (element.empty() || std::isdigit(static_cast<unsigned char>(element.front()))) return false;
        for (char c : element) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
        }
        ++elements;
        start = dot + 1;
    }
    // "a.b" counts 2 and passes; "a" counts 1 and fails.
    return elements >= 2;
}

std::string DesktopIntegration::desktopEntry(std::string_view busName, std::string_view displayName,
                                             const std::filesystem::path& executable) {
    requireBusName(busName);
    refuseControlCharacters(displayName);
    refuseControlCharacters(executable.native());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + entryValue(displayName) + "\n"
           "Exec=" + execArgument(executable.native()) + "\n"
           "DBusActivatable=true\n"
           "MimeType=x-scheme-handler/" + std::string(callbackScheme) + ";\n"
           "NoDisplay=true\n";
}

std::string DesktopIntegration::sessionBusService(std::string_view busName, const std::filesystem::path& executable) {
    requireBusName(busName);
    refuseControlCharacters(executable.native());
    return "[D-BUS Service]\n"
           "Name=" + std::string(busName) + "\n"
           "Exec=" + serviceArgument(executable.native()) + "\n";
}

DesktopIntegration::Installed DesktopIntegration::install(std::string_view busName, std::string_view displayName,
                                                          const std::filesystem::path& executable,
                                                          const std::filesystem::path& dataHome) {
    const std::string entry = desktopEntry(busName, displayName, executable);
    const std::string service = sessionBusService(busName, executable);
    // The bus name serves as a file name as it stands, since the check made while building the
    // texts admits no slash and no empty element.
    const Installed installed{dataHome / "applications" / (std::string(busName) + ".desktop"),
                              dataHome / "dbus-1/services" / (std::string(busName) + ".service")};
    for (const auto& [path, bytes] : {std::pair{installed.desktopEntry, entry},
                                      std::pair{installed.sessionBusService, service}}) {
        // The folder comes first because the write needs it to exist.
        sync_model::DurableAtomicFile::ensureDirectory(path.parent_path(), 0755);
        sync_model::DurableAtomicFile::write(bytes, path, 0644);
    }
    return installed;
}

}  // namespace orvel::quillbank
