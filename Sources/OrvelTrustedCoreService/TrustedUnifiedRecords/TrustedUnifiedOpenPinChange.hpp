/*
 * Records one pin or unpin of a node by an open handle, together with a copy of the node's binding
 * values. `nodeBinding()` rebuilds the binding from those values without looking anything up,
 * `unifiedFields()` names the members for the coding, and the enum specialisation gives `kind` its
 * text. Two modes are kept apart: how the handle is open, and the node's permission bits.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"

namespace orvel::trusted_core_service {

// An open file handle pinning, or no longer pinning, one node of a view.
struct TrustedUnifiedOpenPinChange {
    enum class Kind { pin, unpin };

    Kind kind = Kind::pin;
    std::string openID;
    std::string mountID;
    std::string leaseID;
    std::string viewHash;
    std::string logicalID;
    std::uint64_t inode = 0;
    std::string handleID;
    trusted_ipc::TrustedVolumeOpenMode mode = trusted_ipc::TrustedVolumeOpenMode::read;  // how the handle is open
    std::uint32_t nodeMode = 0;                                                           // the node's permission bits
    std::string itemVersion;
    std::optional<std::string> contentDigest;
    std::int64_t createdMilliseconds = 0;
    std::int64_t modifiedMilliseconds = 0;

    // The pinned node; its `mode` is the node's permission bits, not the open mode.
    TrustedUnifiedNodeBinding nodeBinding() const {
        // Filled by position, in the order the binding declares its members. `nodeMode` lands in
        // the binding's `mode`; the two identifiers, or the two times, could be swapped without a
        // compile error.
        return TrustedUnifiedNodeBinding{logicalID,           inode,                handleID,    nodeMode,
                                         createdMilliseconds, modifiedMilliseconds, itemVersion, contentDigest};
    }

    static constexpr auto unifiedFields() {
        using C = TrustedUnifiedOpenPinChange;
        // A member left out of this tuple would still count in the comparison below but would not
        // be named to the coding.
        return std::tuple{
            unifiedField("kind", &C::kind),
            unifiedField("openID", &C::openID),
            unifiedField("mountID", &C::mountID),
            unifiedField("leaseID", &C::leaseID),
            unifiedField("viewHash", &C::viewHash),
            unifiedField("logicalID", &C::logicalID),
            unifiedField("inode", &C::inode),
            unifiedField("handleID", &C::handleID),
            unifiedField("mode", &C::mode),
            unifiedField("nodeMode", &C::nodeMode),
            unifiedField("itemVersion", &C::itemVersion),
            unifiedField("contentDigest", &C::contentDigest),
            unifiedField("createdMilliseconds", &C::createdMilliseconds),
            unifiedField("modifiedMilliseconds", &C::modifiedMilliseconds),
        };
    }
    friend bool operator==(const TrustedUnifiedOpenPinChange&, const TrustedUnifiedOpenPinChange&) = default;
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedOpenPinChange::Kind> {
    using Kind = TrustedUnifiedOpenPinChange::Kind;
    static constexpr std::array<std::string_view, 2> names{"pin", "unpin"};
    // `pin` is 0 and `unpin` is 1, so the names must keep the enum's order; reversed, each change
    // would be written as its opposite.
    static std::string_view text(Kind kind) { return names[static_cast<std::size_t>(kind)]; }
    static std::optional<Kind> parse(std::string_view raw) { return parseUnifiedEnumeration<Kind>(names, raw); }
    static constexpr std::string_view expected = "\"pin\" or \"unpin\"";
};

}  // namespace orvel::trusted_core_service
