#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string_view>

#include "OrvelSyncModel/Permissions/PermissionRow.hpp"
#include "OrvelSyncModel/Permissions/PermissionsReport.hpp"

class QLabel;
class QVBoxLayout;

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

    static constexpr std::string_view title = "Permissions";
    static constexpr std::string_view checkingText = "Checking permissions…";
    static constexpr std::string_view checkingAccessibilityLabel = "Permissions: checking";
    static constexpr std::string_view checkingSymbol = "hourglass.circle";
    // The width of the column the state symbols stand in.
    static constexpr int symbolColumnWidth = 22;

private:
    // Replaces the rows below the title with the ones for `report_`.
    void render();
    QWidget* makeCheckingRow(QWidget* parent) const;
    QWidget* makeReportRow(const sync_model::PermissionRow& row, QWidget* parent);
    void fix(const sync_model::PermissionRow::Fix& fix);

    OnFix onFix_;
    std::optional<sync_model::PermissionsReport> report_;

    QVBoxLayout* layout_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    // The rows of the current report (or the checking row), in one widget.
    QWidget* rows_ = nullptr;
    // A fix button's action is running: its row must outlive it.
    int fixesRunning_ = 0;
};

}  // namespace orvel::orvel_menu_bar
