#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNodeKind.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// One file or directory as the daemon reports it. A plain value: building
// one checks nothing.
struct TrustedVolumeNode {
    std::uint64_t inode = 0;
    std::string sessionID;
    std::string mountID;
    std::string handleID;
    std::string leaseID;
    std::string viewHash;
    std::string generationID;
    std::uint64_t parentInode = 0;
    std::optional<std::string> parentHandleID;
    std::string name;
    TrustedVolumeNodeKind kind = TrustedVolumeNodeKind::file;
    std::uint64_t size = 0;
    std::string itemVersion;
    std::optional<std::string> contentDigest;
    std::uint32_t mode = 0;
    std::int64_t createdMilliseconds = 0;
    std::int64_t modifiedMilliseconds = 0;

    // Keyed form: one member per field, named as the field; an absent
    // optional has no member. Numbers as numbers, the kind as its text.
    nlohmann::json toJson() const;
    // A missing or null optional member reads as absent; every other member is
    // required. Throws platform::json::JsonError for a missing member, a wrong
    // type, a number out of its field's range or an unknown kind text.
    static TrustedVolumeNode fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedVolumeNode&, const TrustedVolumeNode&) = default;
};

}  // namespace orvel::trusted_ipc
