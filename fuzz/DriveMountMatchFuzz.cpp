// Feeds arbitrary text to the drive folder match: the input up to its first
// line feed is the product, the lines after it are folder names (the first
// 64 of them; the rest of a long input is not read). An empty product
// matches nothing; a product matches itself in any letter case and with a
// "-" suffix or prefix; firstMount gives the first name that isDriveMount
// accepts; plain ASCII is decided as the byte rule says.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Permissions/DriveMountMatch.hpp"

namespace {

using orvel::sync_model::DriveMountMatch;

constexpr std::size_t kMaximumFolders = 64;

[[noreturn]] void driveMountFinding(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_drive_mount_match: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

bool asciiReferenceMatch(std::string_view folderName, std::string_view product) {
    const auto f = asciiLower(folderName);
    const auto p = asciiLower(product);
    if (p.empty()) return false;
    return f == p || f.starts_with(p + "-") || f.find("-" + p) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = std::min(text.find('\n'), text.size());
    const std::string product(text.substr(0, lineEnd));
    std::vector<std::string> folders;
    for (std::size_t start = lineEnd + 1; start <= text.size() && folders.size() < kMaximumFolders;) {
        const auto end = std::min(text.find('\n', start), text.size());
        folders.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }

    std::optional<std::string> expectedFirst;
    for (const auto& folder : folders) {
        const bool mount = DriveMountMatch::isDriveMount(folder, product);
        if (product.empty() && mount) driveMountFinding("an empty product matched", text);
        if (isPlainAscii(folder) && isPlainAscii(product) && mount != asciiReferenceMatch(folder, product))
            driveMountFinding("ASCII name decided unlike the byte rule", text);
        if (mount && !expectedFirst) expectedFirst = folder;
    }
    if (DriveMountMatch::firstMount(folders, product) != expectedFirst)
        driveMountFinding("firstMount disagrees with isDriveMount", text);

    if (!product.empty() && product.find('\n') == std::string::npos) {
        if (!DriveMountMatch::isDriveMount(product, product)) driveMountFinding("a product does not match itself", text);
        if (isPlainAscii(product)) {
            std::string upper = product;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (!DriveMountMatch::isDriveMount(upper, product))
                driveMountFinding("a product does not match its upper case", text);
            if (!DriveMountMatch::isDriveMount(product + "-Drive", product) ||
                !DriveMountMatch::isDriveMount("Team-" + product, product))
                driveMountFinding("a product with a hyphenated suffix or prefix does not match", text);
        }
    }
    return 0;
}
