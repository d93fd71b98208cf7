#include <cstdint>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"

namespace orvel::orvel_menu_bar {

void QuillbankSetupView::refreshPermissions(Completion done) {
    if (!env_.collectPermissionFacts || !env_.background) {
        if (done) done();
        return;
    }
    // Each call probes afresh without waiting for an earlier probe still
    // running. Probes may end in any order: a report older than the one shown
    // is dropped, so a slow probe from before a fix never hides its effect.
    const std::uint64_t probe = ++permissionsProbesStarted_;
    env_.background->post([collect = env_.collectPermissionFacts, main = env_.main, weak = alive(), this, probe,
                           done = std::move(done)]() mutable {
        auto report = sync_model::PermissionsReport::from(collect());
        main->post([weak, this, probe, report = std::move(report), done = std::move(done)]() mutable {
            if (!weak.lock()) return;
            if (probe > permissionsProbeShown_) {
                permissionsProbeShown_ = probe;
                permissionsReport = std::move(report);
                fieldsChanged();
            }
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
