/*
 * Converts one directory entry to and from JSON, leaving the node's members to TrustedVolumeNode;
 * both directions must use the same two keys.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryEntry.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedDirectoryEntry::toJson() const {
    return nlohmann::json{{"node", node.toJson()}, {"nextCookie", nextCookie}};
}

TrustedDirectoryEntry TrustedDirectoryEntry::fromJson(const platform::json::JsonView& view) {
    TrustedDirectoryEntry entry;
    entry.node = TrustedVolumeNode::fromJson(view.at("node"));
    entry.nextCookie = view.uint64("nextCookie");
    return entry;
}

}  // namespace orvel::trusted_ipc
