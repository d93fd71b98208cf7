#include "OrvelMenuBar/PermissionsView/PermissionsSectionView.hpp"

namespace orvel::orvel_menu_bar {

PermissionsSectionView::PermissionsSectionView(OnFix onFix, QWidget* parent)
    : QWidget(parent), onFix_(std::move(onFix)) {}

PermissionsSectionView::~PermissionsSectionView() = default;

void PermissionsSectionView::setReport(const std::optional<sync_model::PermissionsReport>& report) {
    report_ = report;
}

}  // namespace orvel::orvel_menu_bar
