#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "OrvelSyncModel/Permissions/PermissionRow.hpp"
#include "OrvelSyncModel/Permissions/PermissionsReport.hpp"

namespace orvel::orvel_menu_bar {

// The setup window's permission checklist: "Checking permissions…" until
// the first report, then one row per permission with its fix button.
class PermissionsSectionView : public QWidget {
public:
    using OnFix = std::function<void(const sync_model::PermissionRow::Fix&)>;

    explicit PermissionsSectionView(OnFix onFix, QWidget* parent = nullptr);
    ~PermissionsSectionView() override;

    // Redraws the section for the report (none: still checking).
    void setReport(const std::optional<sync_model::PermissionsReport>& report);
    const std::optional<sync_model::PermissionsReport>& report() const { return report_; }

private:
    OnFix onFix_;
    std::optional<sync_model::PermissionsReport> report_;
};

}  // namespace orvel::orvel_menu_bar
