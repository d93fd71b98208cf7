#pragma once

// What the end-to-end cases check the system with: the drive's sample
// files, reading the drive through the kernel, the worker's request lines,
// the dropdown's accessibility tree and the tray icon's spoken states, and
// the user's click that opens the dropdown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QMenu>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "SystemEndToEndTests/EndToEndProcess.hpp"
#include "SystemEndToEndTests/TrayApplication.hpp"
#include "SystemEndToEndTests/VirtualDesktop.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/PrivateSecretService.hpp"

namespace orvel::system_end_to_end::checks {

namespace fs = std::filesystem;
using test_support::AccessibleElement;
using Elements = std::vector<AccessibleElement>;

// The drive's files: a short text, and a binary file longer than one read
// of the kernel (128 KiB) holding every byte value.
inline std::string figureBytes() {
    std::string bytes(200'003, '\0');
    std::uint32_t state = 0x2545F491u;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(i < 256 ? i : state >> 24);
    }
    return bytes;
}

inline std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The request's JSON object, or null when the line is not one.
inline platform::json::Json requestObject(const std::string& line) {
    try {
        auto parsed = platform::json::parseStrict(line);
        if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    return nullptr;
}

inline bool isRequest(const std::string& line, std::string_view method, std::string_view filename) {
    const auto request = requestObject(line);
    return request.is_object() && request.value("method", "") == method &&
           (filename.empty() || request.value("filename", "") == filename);
}

inline std::string decodedBytes(const std::string& base64) {
    const auto bytes = platform::encoding::base64Decode(base64);
    return std::string(bytes.begin(), bytes.end());
}

// A text as the worker request line writes it inside a string: "/" and the
// two characters JSON escapes always, preceded by a backslash.
inline std::string asLineText(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '/' || c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The three elements a project's row starts with: the row, its name and its
// state's short text.
inline Elements projectRow(const std::string& name, const std::string& description, const std::string& shortText) {
    return {{QAccessible::Grouping, name + ": " + description},
            {QAccessible::StaticText, name},
            {QAccessible::StaticText, shortText}};
}

inline bool holdsInOrder(const Elements& all, const Elements& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

inline std::string describe(const Elements& elements) {
    std::string text;
    for (const auto& element : elements) text += "\n  " + std::to_string(element.role) + " " + element.name;
    return text;
}

// The dropdown's accessible elements, as a screen reader walks them.
inline Elements dropdownElements() {
    QWidget* dropdown = TrayApplication::dropdownWindow();
    return dropdown != nullptr ? test_support::accessibleElements(*dropdown) : Elements{};
}

// The tray icon's spoken state for each icon state the cases reach.
inline const std::string idleIcon = "Quillbank: Synced. Nothing is transferring.";
inline const std::string conflictIcon = "Quillbank: Needs attention: conflict needs resolution.";
inline const std::string sendingIcon = "Quillbank: Sending changes, 25 percent of files done.";

// The open() and read() of a file's first byte through the kernel: 0, or the
// errno the drive answered.
inline int firstReadErrno(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    const int error = got < 0 ? errno : 0;
    ::close(fd);
    return error;
}

// Writes a new file through the kernel, fsync(2)s and closes it: 0, or the
// first errno the drive answered.
inline int writeAndSync(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    for (std::size_t written = 0; written < bytes.size() && error == 0;) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno != EINTR) error = errno;
        if (put > 0) written += static_cast<std::size_t>(put);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// The first line of the tray's context menu: the product name and the
// projects' summary.
inline std::string contextMenuHeader() {
    const QMenu* menu = TrayApplication::contextMenu();
    return menu != nullptr && !menu->actions().isEmpty() ? menu->actions().front()->text().toStdString()
                                                          : std::string();
}

// Opens the dropdown as the user does, with a left click on the tray icon
// (a real X input event), once the icon sits in the tray. A click given
// before the tray has put the icon in its place finds nothing there: the
// icon is clicked again until the dropdown opens.
inline void openDropdown(TrayApplication& tray) {
    ASSERT_TRUE(tray.waitUntil([] {
        const QWidget* icon = TrayApplication::trayIconWindow();
        return icon != nullptr && icon->isVisible();
    })) << "the tray icon never docked in the tray";
    const unsigned long icon =
        tray.onMain([] { return static_cast<unsigned long>(TrayApplication::trayIconWindow()->winId()); });
    const auto opened = [] {
        const QWidget* dropdown = TrayApplication::dropdownWindow();
        return dropdown != nullptr && dropdown->isVisible() && TrayApplication::store() != nullptr;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool open = false;
    while (!open && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(EndToEndProcess::desktop->click(icon, 1)) << "the click on the tray icon could not be given";
        open = tray.waitUntil(opened, std::chrono::seconds(5));
    }
    ASSERT_TRUE(open) << "no click on the tray icon opened the dropdown";
}

}  // namespace orvel::system_end_to_end::checks

// A system case skips where the system cannot run here, saying why; under
// continuous integration, where scripts/setup has installed everything, it
// fails instead.
#define ORVEL_E2E_REQUIRE_RUNNABLE(unavailable)                                                     \
    do {                                                                                           \
        if (!(unavailable).empty()) {                                                              \
            if (::orvel::test_support::runningInContinuousIntegration()) FAIL() << (unavailable);  \
            GTEST_SKIP() << (unavailable);                                                         \
        }                                                                                          \
    } while (false)

// A part of the system that cannot run here (the drive without root or
// FUSE, the trusted core without root or user namespaces) skips its case,
// saying why; under continuous integration as root, where every part runs,
// it fails instead.
#define ORVEL_E2E_REQUIRE_PART(unavailable)                                                         \
    do {                                                                                           \
        if (!(unavailable).empty()) {                                                              \
            if (::orvel::test_support::runningInContinuousIntegration() && ::geteuid() == 0) {     \
                FAIL() << (unavailable);                                                           \
            }                                                                                      \
            GTEST_SKIP() << (unavailable);                                                         \
        }                                                                                          \
    } while (false)
