#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // Redraws the section for the report (none: still checking). The same
    // report again leaves every row as it is; a changed one updates the rows
    // it keeps (by `id`) in place, so a fix button under the pointer or
    // holding the focus stays the same button.
    void setReport(const std::optional<sync_model::PermissionsReport>& report);
    const std::optional<sync_model::PermissionsReport>& report() const { return report_; }

    static constexpr std::string_view title = "Permissions";
    static constexpr std::string_view checkingText = "Checking permissions…";
    static constexpr std::string_view checkingAccessibilityLabel = "Permissions: checking";
    static constexpr std::string_view checkingSymbol = "hourglass.circle";
    // The width of the column the state symbols stand in.
    static constexpr int symbolColumnWidth = 22;

protected:
    // A new palette (a theme change) redraws the symbols in its text colour.
    void changeEvent(QEvent* event) override;

private:
    class ReportRow;

    // Brings the rows below the title to `report_`.
    void render();
    QWidget* makeCheckingRow();
    // Carries out the fix of the current report's row `id`.
    void fixRow(const std::string& id);
    void fix(const sync_model::PermissionRow::Fix& fix);
    // Takes a row or button away; one whose click is still running goes
    // once the event loop is back.
    void discard(QWidget* widget) const;

    OnFix onFix_;
    std::optional<sync_model::PermissionsReport> report_;

    QVBoxLayout* layout_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    // Below the title: the checking row while there is no report, else one
    // row per permission of the report, in its order.
    QWidget* checkingRow_ = nullptr;
    std::vector<ReportRow*> rows_;
    // A fix button's action is running: its row must outlive it.
    int fixesRunning_ = 0;
};

}  // namespace orvel::orvel_menu_bar
