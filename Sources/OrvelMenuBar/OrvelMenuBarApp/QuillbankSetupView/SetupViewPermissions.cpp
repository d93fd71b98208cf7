#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"

namespace orvel::orvel_menu_bar {

void QuillbankSetupView::refreshPermissions(Completion done) {
    if (!env_.collectPermissionFacts || !env_.background) {
        if (done) done();
        return;
    }
    // Each call probes afresh; an earlier probe still running is not waited
    // for, and whichever ends last sets the checklist.
    env_.background->post([collect = env_.collectPermissionFacts, main = env_.main, weak = alive(), this,
                           done = std::move(done)]() mutable {
        auto report = sync_model::PermissionsReport::from(collect());
        main->post([weak, this, report = std::move(report), done = std::move(done)]() mutable {
            if (!weak.lock()) return;
            permissionsReport = std::move(report);
            fieldsChanged();
            if (done) done();
        });
    });
}

void QuillbankSetupView::performPermissionFix(const sync_model::PermissionRow::Fix& fix) {
    if (env_.applyPermissionFix) env_.applyPermissionFix(fix);
    if (OrvelMenuBarApp::launchNotice) return;
    postMain([this] { refreshPermissions(); });
}

}  // namespace orvel::orvel_menu_bar
