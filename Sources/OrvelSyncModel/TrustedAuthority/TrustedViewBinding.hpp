/*
 * Joins a lease and its mount with the leased view and the handle of its root, which is the
 * starting point for lookups below it.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedNodeHandle.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"

namespace orvel::sync_model {

// A view lease granted on a mount.
struct TrustedViewBinding {
    std::string leaseID;
    std::string mountID;
    TrustedViewReceipt view;
    // The handle repeats the lease ID and the view hash held by `leaseID` and `view`; nothing in
    // this struct compares the copies.
    TrustedNodeHandle rootHandle;

    bool operator==(const TrustedViewBinding&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedViewBinding;
        return std::make_tuple(field("leaseId", &R::leaseID), field("mountId", &R::mountID), field("view", &R::view),
                               field("rootHandle", &R::rootHandle));
    }
    static constexpr std::array<std::string_view, 4> codingWriteOrder = {"view", "rootHandle", "leaseId", "mountId"};
};

}  // namespace orvel::sync_model
