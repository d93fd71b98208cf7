/*
 * Turns the drive's flat map of path to content id into files and folders, and parses the JSON
 * replies that carry the tree and the head. Folders have no entry of their own: one exists only
 * because some path lies below it, so both driveTreeListing and driveTreeItem find folders by
 * searching the ordered map for a prefix. The head passed in becomes the version of the items they
 * build. The parsers throw malformedResponse when a required part is missing or has the wrong
 * type.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

constexpr std::string_view rootId = ContentItem::rootContainerIdentifier;

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Identifiers in the ordinary string order: Unicode scalar values of the NFC
// forms. UTF-8 byte order is scalar order, so ASCII identifiers (and text
// already in NFC) compare as they are; equal NFC forms keep byte order.
void sortByIdentifier(std::vector<ContentItem>& items) {
    const bool allAscii =
        std::all_of(items.begin(), items.end(), [](const ContentItem& i) { return isAscii(i.identifier); });
    if (allAscii) {
        std::sort(items.begin(), items.end(),
                  [](const ContentItem& a, const ContentItem& b) { return a.identifier < b.identifier; });
        return;
    }
    // Each NFC key is computed once, not at every comparison, and paired with the index of its
    // item. The form matters: "e" plus a combining accent is 65 CC 81 and would sort before "f"
    // (66), but its NFC form C3 A9 sorts after it.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& id = items[i].identifier;
        keys.emplace_back(isAscii(id) || !platform::unicode::isValidUtf8(id) ? id : platform::unicode::toNFC(id), i);
    }
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return items[a.second].identifier < items[b.second].identifier;
    });
    std::vector<ContentItem> sorted;
    sorted.reserve(items.size());
    // Each index occurs once in keys, so no item is moved from twice.
    for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
    items = std::move(sorted);
}

// Parent of an identifier: the text before its last "/", or the root.
std::string parentOf(std::string_view id) {
    const auto slash = id.rfind('/');
    if (slash == std::string_view::npos) return std::string(rootId);
    return std::string(id.substr(0, slash));
}


}  // namespace

bool driveNoteIsEncryptedLocked(const std::optional<std::string>& note) {
    if (!note) return false;
    std::string lower = *note;
    // The search words are in lower case, so the note is lowered first. The lambda takes unsigned
    // char because std::tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view word : {"encrypted", "key-holder", "not projectable", "locked"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

bool ContentCloudDirectoryListing::isEncryptedLocked() const { return driveNoteIsEncryptedLocked(note); }

std::string drivePathLastComponent(std::string_view path) {
    // Trailing slashes are dropped before the search: for "a/b/" end becomes 3, the slash is found
    // at 1 and the result is "b". A path of slashes alone comes back whole, and an empty one stays
    // empty.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::string(path);
    const auto slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end - start));
}

std::vector<ContentItem> driveTreeListing(std::string_view container, std::string_view head,
                                          const std::map<std::string, std::string>& tree) {
    std::string prefix;
    if (!container.empty() && container != rootId) {
        prefix = std::string(container);
        // The closing slash keeps siblings out: "a/" matches "a/x" but not "ab/x". The root leaves
        // the prefix empty, which matches the whole tree.
        if (prefix.back() != '/') prefix += '/';
    }
    std::vector<ContentItem> folders;
    std::vector<ContentItem> files;
    // The keys are in byte order, so every path below one child folder forms
    // one run: after the first of them the whole run is skipped.
    auto it = tree.lower_bound(prefix);
    while (it != tree.end() && std::string_view(it->first).starts_with(prefix)) {
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        if (rest.empty()) {
            ++it;
            continue;
        }
        const auto slash = rest.find('/');
        if (slash != std::string_view::npos) {
            std::string folderId = prefix;
            folderId.append(rest.substr(0, slash));
            // With prefix "a/" and key "a/b/x", folderId is "a/b" and runEnd is "a/b0". Every
            // "a/b/..." key sorts below that, so lower_bound lands on the first key after the run,
            // say "a/c". It is always past the current key, so the loop advances.
            std::string runEnd = folderId + '0';  // '0' follows '/'
            ContentItem folder;
            folder.filename = drivePathLastComponent(folderId);
            folder.identifier = std::move(folderId);
            folder.parent = std::string(container);
            folder.version = std::string(head);
            folder.isDownloaded = true;
            folder.isDirectory = true;
            folders.push_back(std::move(folder));
            it = tree.lower_bound(runEnd);
            continue;
        }
        ContentItem file;
        file.identifier = it->first;
        file.parent = std::string(container);
        file.filename = drivePathLastComponent(it->first);
        file.contentId = it->second;
        file.version = std::string(head);
        files.push_back(std::move(file));
        ++it;
    }
    // Map order is not yet folder order, even in ASCII: '-' sorts before '/', so "a-b/x" is met
    // before "a/x", while folder "a" belongs before "a-b". Folders and files are sorted apart, and
    // the folders come first in the result.
    sortByIdentifier(folders);
    sortByIdentifier(files);
    folders.reserve(folders.size() + files.size());
    std::move(files.begin(), files.end(), std::back_inserter(folders));
    return folders;
}

std::optional<ContentItem> driveTreeItem(std::string_view id, std::string_view head,
                                         const std::map<std::string, std::string>& tree) {
    if (auto found = tree.find(std::string(id)); found != tree.end()) {
        ContentItem file;
        file.identifier = std::string(id);
        file.parent = parentOf(id);
        file.filename = drivePathLastComponent(id);
        file.contentId = found->second;
        file.version = std::string(head);
        return file;
    }
    // No file has this exact id, so it can only name a folder. The first key at or after the
    // prefix decides: if that one does not start with it, no key does.
    std::string prefix(id);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const auto below = tree.lower_bound(prefix);
    if (below == tree.end() || !std::string_view(below->first).starts_with(prefix)) return std::nullopt;
    std::string_view identifier = id;
    // The slash must go before parentOf runs: "a/b/" would otherwise name "a/b" as its parent
    // instead of "a".
    if (!identifier.empty() && identifier.back() == '/') identifier.remove_suffix(1);
    ContentItem folder;
    folder.identifier = std::string(identifier);
    folder.parent = parentOf(identifier);
    folder.filename = drivePathLastComponent(identifier);
    folder.version = std::string(head);
    folder.isDownloaded = true;
    folder.isDirectory = true;
    return folder;
}

DriveTreeReply parseDriveTreeReply(std::string_view body) {
    platform::json::Json document;
    try {
        document = platform::json::parseStrict(body);
    } catch (const platform::json::JsonError&) {
        throw ContentCloudError::malformedResponse("tree is not a JSON object");
    }
    if (!document.is_object()) throw ContentCloudError::malformedResponse("tree is not a JSON object");
    DriveTreeReply reply;
    auto& members = document.get_ref<platform::json::Json::object_t&>();
    // head and note are optional: if missing or not a string they keep their defaults, whereas a
    // missing tree below rejects the reply.
    if (auto head = members.find("head"); head != members.end() && head->second.is_string()) {
        reply.head = std::move(head->second.get_ref<std::string&>());
    }
    if (auto note = members.find("note"); note != members.end() && note->second.is_string()) {
        reply.note = std::move(note->second.get_ref<std::string&>());
    }
    auto tree = members.find("tree");
    if (tree == members.end() || !tree->second.is_object()) {
        throw ContentCloudError::malformedResponse("tree missing 'tree' map");
    }
    auto& entries = tree->second.get_ref<platform::json::Json::object_t&>();
    // Both maps keep their keys in byte order: every insertion goes at the end.
    while (!entries.empty()) {
        // Taking the node out lets both key and value be moved instead of copied, and frees each
        // entry as the loop goes, so a large tree is not held twice. One value that is not a
        // string rejects the whole reply.
        auto node = entries.extract(entries.begin());
        if (!node.mapped().is_string()) {
            throw ContentCloudError::malformedResponse("tree entry '" + node.key() +
                                                       "' is not a contentId string");
        }
        reply.tree.emplace_hint(reply.tree.end(), std::move(node.key()),
                                std::move(node.mapped().get_ref<std::string&>()));
    }
    return reply;
}

std::pair<std::string, std::int64_t> parseDriveHeadReply(std::string_view body) {
    platform::json::Json document;
    try {
        document = platform::json::parseStrict(body);
    } catch (const platform::json::JsonError&) {
        throw ContentCloudError::malformedResponse("head is not a JSON object");
    }
    if (!document.is_object()) throw ContentCloudError::malformedResponse("head is not a JSON object");
    const auto head = document.find("head");
    if (head == document.end() || !head->is_string()) {
        throw ContentCloudError::malformedResponse("head missing 'head'");
    }
    std::int64_t epoch = 0;
    // An epoch that is missing, not a number or out of range stays 0 and is not an error. A
    // fraction is cut toward zero, so 7.9 gives 7 and -7.9 gives -7; the unsigned value
    // 9223372036854775808 is one too large and gives 0.
    if (const auto value = document.find("epoch"); value != document.end()) {
        if (value->is_number_integer() && !value->is_number_unsigned()) {
            epoch = value->get<std::int64_t>();
        } else if (value->is_number_unsigned()) {
            const auto u = value->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                epoch = static_cast<std::int64_t>(u);
            }
        } else if (value->is_number_float()) {
            const double truncated = std::trunc(value->get<double>());
            // 2^63 itself is out of range; every double below it converts exactly.
            if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
                epoch = static_cast<std::int64_t>(truncated);
            }
        }
    }
    return {head->get<std::string>(), epoch};
}

}  // namespace orvel::sync_model
