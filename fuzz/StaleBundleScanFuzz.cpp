// Feeds arbitrary text, one "/Applications" entry per line (the first 64
// lines; the rest of a long input is not read), to the leftover bundle scan.
// The result must be a sorted selection of the entries, given back
// unchanged, the same for any order of the entries, and exactly the entries
// whose last component starts with one of the two bundle names in any letter
// case (checked here for entries of plain ASCII).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Permissions/StaleBundleScan.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace {

using orvel::sync_model::StaleBundleScan;

constexpr std::size_t kMaximumEntries = 64;

[[noreturn]] void staleBundleFinding(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_stale_bundle_scan: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool asciiReferenceKeeps(std::string_view entry) {
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    const auto slash = entry.rfind('/');
    std::string name(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.starts_with("quillbank.app.old") || name.starts_with("orvel.app.old");
}

std::string sortKey(const std::string& entry) {
    return orvel::platform::unicode::toNFC(orvel::sync_model::repairUtf8(entry));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> entries;
    for (std::size_t start = 0; start <= text.size() && entries.size() < kMaximumEntries;) {
        const auto end = std::min(text.find('\n', start), text.size());
        entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto kept = StaleBundleScan::classify(entries);
    if (kept.size() > entries.size()) staleBundleFinding("more entries kept than given", text);

    auto remaining = entries;
    for (const auto& entry : kept) {
        const auto found = std::find(remaining.begin(), remaining.end(), entry);
        if (found == remaining.end()) staleBundleFinding("a kept entry was not given", text);
        remaining.erase(found);
    }
    for (std::size_t k = 1; k < kept.size(); ++k) {
        if (sortKey(kept[k]) < sortKey(kept[k - 1])) staleBundleFinding("result not sorted", text);
    }
    for (const auto& entry : entries) {
        if (!isAscii(entry)) continue;
        const bool isKept = std::find(kept.begin(), kept.end(), entry) != kept.end();
        if (isKept != asciiReferenceKeeps(entry)) staleBundleFinding("ASCII entry decided unlike the name rule", entry);
    }
    auto reversed = entries;
    std::reverse(reversed.begin(), reversed.end());
    if (StaleBundleScan::classify(reversed) != kept) staleBundleFinding("result depends on the entries' order", text);
    if (StaleBundleScan::classify(kept) != kept) staleBundleFinding("classifying the result changes it", text);
    return 0;
}
