// Feeds arbitrary bytes to the path checks of the folder helpers: the input
// up to its first line feed is a path, the rest the home folder. The reveal
// check accepts exactly the absolute paths without a NUL byte and without "."
// or ".." components, and gives them back unchanged; the removal check
// agrees with the standard library's lexical normalisation on what is the
// root and what is the home folder or above it, and refuses everything but
// the relative and the root when no home folder is known.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"

namespace {

using orvel::orvel_menu_bar::DirectoryRemovalError;

[[noreturn]] void folderPathFinding(const char* what, std::string_view path, std::string_view home) {
    std::fprintf(stderr, "fuzz_folder_path_checks: %s\npath: %.*s\nhome: %.*s\n", what, static_cast<int>(path.size()),
                 path.data(), static_cast<int>(home.size()), home.data());
    std::abort();
}

bool isAbsoluteText(std::string_view text) {
    return !text.empty() && text.front() == '/' && text.find('\0') == std::string_view::npos;
}

std::vector<std::string> splitComponents(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The names of an absolute path after lexical normalisation, without the
// root and without a trailing empty name.
std::vector<std::string> normalNames(std::string_view text) {
    std::vector<std::string> names;
    for (const auto& part : std::filesystem::path(std::string(text)).lexically_normal().relative_path()) {
        if (!part.empty()) names.push_back(part.string());
    }
    return names;
}

void checkReveal(std::string_view path) {
    const auto accepted = orvel::orvel_menu_bar::revealablePath(path);
    bool expected = isAbsoluteText(path);
    if (expected) {
        for (const auto& component : splitComponents(path.substr(1))) {
            if (component == "." || component == "..") expected = false;
        }
    }
    if (accepted.has_value() != expected) folderPathFinding("reveal check disagrees", path, {});
    if (accepted && accepted->native() != path) folderPathFinding("revealed path changed", path, {});
}

void checkRemoval(std::string_view path, std::string_view home) {
    using Case = DirectoryRemovalError::Case;
    const auto refusal = orvel::orvel_menu_bar::removalRefusal(path, home);
    if (!isAbsoluteText(path)) {
        if (refusal != Case::relativePath) folderPathFinding("relative path not refused", path, home);
        return;
    }
    const auto names = normalNames(path);
    if (names.empty()) {
        if (refusal != Case::fileSystemRoot) folderPathFinding("root not refused", path, home);
        return;
    }
    // Without a home folder to keep, no folder is known to be safe.
    if (!isAbsoluteText(home)) {
        if (refusal != Case::homeFolderUnknown) folderPathFinding("unknown home not refused", path, home);
        return;
    }
    const auto homeNames = normalNames(home);
    bool aboveHome = names.size() <= homeNames.size();
    for (std::size_t i = 0; aboveHome && i < names.size(); ++i) aboveHome = names[i] == homeNames[i];
    if (aboveHome && refusal != Case::homeFolderOrAncestor) folderPathFinding("home not refused", path, home);
    if (!aboveHome && refusal.has_value()) folderPathFinding("ordinary folder refused", path, home);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const auto path = input.substr(0, split);
    const auto home = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
    checkReveal(input);
    checkReveal(path);
    checkRemoval(path, home);
    return 0;
}
