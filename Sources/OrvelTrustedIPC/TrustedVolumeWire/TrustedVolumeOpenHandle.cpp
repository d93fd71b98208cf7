/*
 * Converts an open handle to and from JSON, leaving the nested access and the mode to their own
 * codings.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedVolumeOpenHandle::toJson() const {
    return nlohmann::json{{"openID", openID},
                          {"access", access.toJson()},
                          {"inode", inode},
                          {"handleID", handleID},
                          {"mode", encodeKeyed(mode)}};
}

TrustedVolumeOpenHandle TrustedVolumeOpenHandle::fromJson(const platform::json::JsonView& view) {
    TrustedVolumeOpenHandle handle;
    handle.openID = view.string("openID");
    // Read through the nested member's own view, so the access coordinates stay under "access" and
    // apart from the handle's members.
    handle.access = TrustedVolumeAccess::fromJson(view.at("access"));
    handle.inode = view.uint64("inode");
    handle.handleID = view.string("handleID");
    handle.mode = decodeTrustedVolumeOpenMode(view.at("mode"));
    return handle;
}

}  // namespace orvel::trusted_ipc
