/*
 * Holds the values of one open pin: the mount and lease it belongs to, the view and node it pins,
 * and that node's binding values. It is plain data with a key list for the coding and a memberwise
 * comparison, and has no methods that change it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"

namespace orvel::trusted_core_service {

// One open pin of the `openPins` table, keyed by `openID`: the fields of the
// pin change that made it, without the kind.
struct TrustedUnifiedOpenPinState {
    std::string openID;
    std::string mountID;
    std::string leaseID;
    std::string viewHash;
    std::string logicalID;
    std::uint64_t inode = 0;
    std::string handleID;
    // How the handle is open. `nodeMode` below is the node's permission bits, a separate value
    // that is not derived from this one.
    trusted_ipc::TrustedVolumeOpenMode mode = trusted_ipc::TrustedVolumeOpenMode::read;
    std::uint32_t nodeMode = 0;
    std::string itemVersion;
    std::optional<std::string> contentDigest;
    std::int64_t createdMilliseconds = 0;
    std::int64_t modifiedMilliseconds = 0;

    // These thirteen keys match the pin change's, in the same order, once its `kind` is left out;
    // a field added to one record needs adding to the other for that to hold.
    static constexpr auto unifiedFields() {
        using P = TrustedUnifiedOpenPinState;
        return std::tuple{
            unifiedField("openID", &P::openID),
            unifiedField("mountID", &P::mountID),
            unifiedField("leaseID", &P::leaseID),
            unifiedField("viewHash", &P::viewHash),
            unifiedField("logicalID", &P::logicalID),
            unifiedField("inode", &P::inode),
            unifiedField("handleID", &P::handleID),
            unifiedField("mode", &P::mode),
            unifiedField("nodeMode", &P::nodeMode),
            unifiedField("itemVersion", &P::itemVersion),
            unifiedField("contentDigest", &P::contentDigest),
            unifiedField("createdMilliseconds", &P::createdMilliseconds),
            unifiedField("modifiedMilliseconds", &P::modifiedMilliseconds),
        };
    }
    friend bool operator==(const TrustedUnifiedOpenPinState&, const TrustedUnifiedOpenPinState&) = default;
};

}  // namespace orvel::trusted_core_service
