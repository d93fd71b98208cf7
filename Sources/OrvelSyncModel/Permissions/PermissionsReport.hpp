#pragma once

#include <vector>

#include "OrvelSyncModel/Permissions/PermissionFacts.hpp"
#include "OrvelSyncModel/Permissions/PermissionRow.hpp"

namespace orvel::sync_model {

// The permission checklist: four rows built from the gathered facts, in the
// order drive extension, background sync, drive in Finder, old app copies.
struct PermissionsReport {
    std::vector<PermissionRow> rows;

    // The four rows for `facts`; the texts name Brand::productName() as of now.
    static PermissionsReport from(const PermissionFacts& facts);

    // At least one row needs action (a pending row does not count).
    bool needsAttention() const noexcept;

    friend bool operator==(const PermissionsReport&, const PermissionsReport&) = default;
};

}  // namespace orvel::sync_model
