#pragma once

#include <string>
#include <string_view>

namespace orvel::sync_model {

// The state of one checklist row with its explanatory text.
// Equality compares the case and the detail.
class PermissionState {
public:
    enum class Case { satisfied, pending, actionNeeded };

    static PermissionState satisfied(std::string detail) { return PermissionState(Case::satisfied, std::move(detail)); }
    static PermissionState pending(std::string detail) { return PermissionState(Case::pending, std::move(detail)); }
    static PermissionState actionNeeded(std::string detail) {
        return PermissionState(Case::actionNeeded, std::move(detail));
    }

    Case stateCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    // "checkmark.circle.fill", "hourglass.circle" or "exclamationmark.triangle.fill".
    std::string_view symbolName() const noexcept;
    // "granted", "waiting" or "needs your attention".
    std::string_view spokenState() const noexcept;

    friend bool operator==(const PermissionState&, const PermissionState&) = default;

private:
    PermissionState(Case c, std::string detail) : case_(c), detail_(std::move(detail)) {}

    Case case_;
    std::string detail_;
};

}  // namespace orvel::sync_model
