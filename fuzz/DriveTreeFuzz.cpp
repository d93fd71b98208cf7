// Feeds arbitrary bytes to the drive's tree and head reply readers; every
// failure must be a typed ContentCloudError. A tree that parses is then
// listed and looked up with the two tree rules, at the root, at every folder
// its paths name and at containers taken from the input (the lines after the
// last NUL byte), and the results are checked against the tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"

namespace {

using orvel::sync_model::ContentCloudError;
using orvel::sync_model::ContentItem;
using orvel::sync_model::DriveTreeReply;

void check(bool condition) {
    if (!condition) std::abort();
}

bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void checkListing(const DriveTreeReply& reply, const std::string& container) {
    const auto items = orvel::sync_model::driveTreeListing(container, reply.head, reply.tree);
    std::string prefix;
    if (!container.empty() && container != ContentItem::rootContainerIdentifier) {
        prefix = container.back() == '/' ? container : container + "/";
    }
    bool inFiles = false;
    std::set<std::string> folders;
    const ContentItem* previous = nullptr;
    for (const auto& item : items) {
        check(item.parent == container && item.version == reply.head && item.size == 0);
        check(item.filename == orvel::sync_model::drivePathLastComponent(item.identifier));
        check(item.identifier.compare(0, prefix.size(), prefix) == 0);
        const std::string_view rest = std::string_view(item.identifier).substr(prefix.size());
        if (item.isDirectory) {
            check(!inFiles && item.isDownloaded && !item.contentId);
            check(rest.find('/') == std::string_view::npos);
            check(folders.insert(item.identifier).second);
            // Some path lies below the folder.
            const auto below = reply.tree.lower_bound(item.identifier + "/");
            check(below != reply.tree.end() && below->first.compare(0, item.identifier.size() + 1,
                                                                    item.identifier + "/") == 0);
            check(orvel::sync_model::driveTreeItem(item.identifier, reply.head, reply.tree).has_value());
        } else {
            inFiles = true;
            check(!item.isDownloaded && !rest.empty() && rest.find('/') == std::string_view::npos);
            const auto entry = reply.tree.find(item.identifier);
            check(entry != reply.tree.end() && item.contentId == entry->second);
            const auto found = orvel::sync_model::driveTreeItem(item.identifier, reply.head, reply.tree);
            check(found && !found->isDirectory && found->contentId == entry->second);
        }
        // Order within each kind: byte order for ASCII identifiers.
        if (previous && previous->isDirectory == item.isDirectory && isAscii(previous->identifier) &&
            isAscii(item.identifier)) {
            check(previous->identifier < item.identifier);
        }
        previous = &item;
    }
    // Every direct child file of the prefix is listed.
    std::size_t files = 0;
    for (auto it = reply.tree.lower_bound(prefix); it != reply.tree.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        if (!rest.empty() && rest.find('/') == std::string_view::npos) ++files;
    }
    check(files == items.size() - folders.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.rfind('\0');
    const std::string_view body = nul == std::string_view::npos ? input : input.substr(0, nul);
    std::vector<std::string> containers{std::string(ContentItem::rootContainerIdentifier), ""};
    if (nul != std::string_view::npos) {
        std::string_view rest = input.substr(nul + 1);
        while (true) {
            const auto newline = rest.find('\n');
            containers.emplace_back(rest.substr(0, newline));
            if (newline == std::string_view::npos) break;
            rest.remove_prefix(newline + 1);
        }
    }

    try {
        (void)orvel::sync_model::parseDriveHeadReply(body);
    } catch (const ContentCloudError& e) {
        check(e.errorCase() == ContentCloudError::Case::malformedResponse);
    }

    DriveTreeReply reply;
    try {
        reply = orvel::sync_model::parseDriveTreeReply(body);
    } catch (const ContentCloudError& e) {
        check(e.errorCase() == ContentCloudError::Case::malformedResponse);
        return 0;
    }
    // Every folder that a path names, for the first paths.
    std::size_t taken = 0;
    for (const auto& [path, contentId] : reply.tree) {
        if (++taken > 16) break;
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            containers.push_back(path.substr(0, slash));
        }
        containers.push_back(path);
    }
    for (const auto& container : containers) {
        checkListing(reply, container);
        (void)orvel::sync_model::driveTreeItem(container, reply.head, reply.tree);
    }
    return 0;
}
