/*
 * Converts a node to and from a flat JSON object. The two functions list the same members, so a
 * field added to one needs its counterpart in the other. The kind goes through its own text
 * coding, and the two optional fields are handled apart from the required ones.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedVolumeNode::toJson() const {
    nlohmann::json object{{"inode", inode},
                          {"sessionID", sessionID},
                          {"mountID", mountID},
                          {"handleID", handleID},
                          {"leaseID", leaseID},
                          {"viewHash", viewHash},
                          {"generationID", generationID},
                          {"parentInode", parentInode},
                          {"name", name},
                          {"kind", encodeKeyed(kind)},
                          {"size", size},
                          {"itemVersion", itemVersion},
                          {"mode", mode},
                          {"createdMilliseconds", createdMilliseconds},
                          {"modifiedMilliseconds", modifiedMilliseconds}};
    // Added after the fixed members so that an absent value leaves the key out instead of writing
    // a null.
    if (parentHandleID) object["parentHandleID"] = *parentHandleID;
    if (contentDigest) object["contentDigest"] = *contentDigest;
    return object;
}

TrustedVolumeNode TrustedVolumeNode::fromJson(const platform::json::JsonView& view) {
    TrustedVolumeNode node;
    node.inode = view.uint64("inode");
    node.sessionID = view.string("sessionID");
    node.mountID = view.string("mountID");
    node.handleID = view.string("handleID");
    node.leaseID = view.string("leaseID");
    node.viewHash = view.string("viewHash");
    node.generationID = view.string("generationID");
    node.parentInode = view.uint64("parentInode");
    // The parent's handle may be missing although parentInode is required.
    node.parentHandleID = view.optionalString("parentHandleID");
    node.name = view.string("name");
    node.kind = decodeTrustedVolumeNodeKind(view.at("kind"));
    node.size = view.uint64("size");
    node.itemVersion = view.string("itemVersion");
    node.contentDigest = view.optionalString("contentDigest");
    // The upper bound makes the narrowing cast lossless: 4294967295 is accepted and 4294967296 is
    // refused.
    node.mode = static_cast<std::uint32_t>(view.uint64("mode", UINT32_MAX));
    // Both times are signed, unlike the size and inodes, so negative values can be read.
    node.createdMilliseconds = view.int64("createdMilliseconds");
    node.modifiedMilliseconds = view.int64("modifiedMilliseconds");
    return node;
}

}  // namespace orvel::trusted_ipc
