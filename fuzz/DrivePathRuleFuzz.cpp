// Feeds arbitrary bytes to the two rules that decide what the dropdown may
// show in the file manager: the input up to its first line feed is the drive
// folder, the rest a path from the drive's listing. A drive path is either
// refused or, joined onto the folder, stays strictly below it after lexical
// normalisation, and it is refused exactly when it is empty, absolute, holds
// a NUL byte or has an empty, "." or ".." name (or the folder is not an
// absolute path). A project's folder as the worker reports it is shown only
// when absolute, free of NUL bytes and of "." and ".." names, and unchanged.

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

[[noreturn]] void drivePathFinding(const char* what, std::string_view folder, std::string_view path) {
    std::fprintf(stderr, "fuzz_drive_path_rule: %s\nfolder: %.*s\npath: %.*s\n", what,
                 static_cast<int>(folder.size()), folder.data(), static_cast<int>(path.size()), path.data());
    std::abort();
}

bool isAbsoluteText(std::string_view text) {
    return !text.empty() && text.front() == '/' && text.find('\0') == std::string_view::npos;
}

std::vector<std::string_view> splitNames(std::string_view text) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The names of an absolute path after the standard library's lexical
// normalisation, without the root and without empty names.
std::vector<std::string> normalNames(const std::filesystem::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path.lexically_normal().relative_path()) {
        if (!part.empty()) names.push_back(part.string());
    }
    return names;
}

void checkDriveItem(std::string_view folder, std::string_view path) {
    const std::filesystem::path folderPath{std::string(folder)};
    const auto item = orvel::orvel_menu_bar::driveItemPath(folderPath, path);
    bool expected = isAbsoluteText(folder) && !path.empty() && path.front() != '/' &&
                    path.find('\0') == std::string_view::npos;
    if (expected) {
        for (const auto name : splitNames(path)) {
            if (name.empty() || name == "." || name == "..") expected = false;
        }
    }
    if (item.has_value() != expected) drivePathFinding("drive path rule disagrees", folder, path);
    if (!item) return;
    if (item->native() != (folderPath / std::string(path)).native()) drivePathFinding("joined path changed", folder, path);
    const auto inside = normalNames(*item);
    const auto base = normalNames(folderPath);
    if (inside.size() <= base.size()) drivePathFinding("item not below the folder", folder, path);
    for (std::size_t index = 0; index < base.size(); ++index) {
        if (inside[index] != base[index]) drivePathFinding("item left the folder", folder, path);
    }
}

void checkProjectFolder(std::string_view path) {
    const auto accepted = orvel::orvel_menu_bar::revealablePath(path);
    bool expected = isAbsoluteText(path);
    if (expected) {
        for (const auto name : splitNames(path.substr(1))) {
            if (name == "." || name == "..") expected = false;
        }
    }
    if (accepted.has_value() != expected) drivePathFinding("project folder rule disagrees", {}, path);
    if (accepted && accepted->native() != path) drivePathFinding("project folder changed", {}, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const auto folder = input.substr(0, split);
    const auto path = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
    checkDriveItem(folder, path);
    checkDriveItem("/home/ada/Library/CloudStorage/Quillbank", input);
    checkProjectFolder(input);
    checkProjectFolder(folder);
    return 0;
}
