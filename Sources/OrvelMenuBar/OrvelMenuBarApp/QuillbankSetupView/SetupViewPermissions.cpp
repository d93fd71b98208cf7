#include <cstdint>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"

namespace orvel::orvel_menu_bar {

void QuillbankSetupView::refreshPermissions(Completion done) {
    if (!env_.collectPermissionFacts || !env_.background) {
        if (done) done();
        return;
    }
    // A probe can take many seconds (the drive host's listing, the service
    // manager) on the pool the store's worker calls share: refreshes asked
    // while one runs (the timer's, a fix's) share one more probe after it
    // instead of piling up.
    if (permissionsProbeRunning_) {
        permissionsProbeAgain_ = true;
        if (done) permissionsProbeAgainDone_.push_back(std::move(done));
        return;
    }
    std::vector<Completion> completions;
    if (done) completions.push_back(std::move(done));
    startPermissionsProbe(std::move(completions));
}

void QuillbankSetupView::startPermissionsProbe(std::vector<Completion> done) {
    permissionsProbeRunning_ = true;
    // A report older than the one shown is dropped, so a slow probe from
    // before a fix never hides its effect.
    const std::uint64_t probe = ++permissionsProbesStarted_;
    env_.background->post([collect = env_.collectPermissionFacts, main = env_.main, weak = alive(), this, probe,
                           done = std::move(done)]() mutable {
        auto report = sync_model::PermissionsReport::from(collect());
        main->post([weak, this, probe, report = std::move(report), done = std::move(done)]() mutable {
            if (!weak.lock()) return;
            permissionsProbeRunning_ = false;
            if (probe > permissionsProbeShown_) {
                permissionsProbeShown_ = probe;
                permissionsReport = std::move(report);
                fieldsChanged();
            }
            // The next probe starts before the completions run, so a
            // refresh asked from one of them waits for it.
            if (permissionsProbeAgain_) {
                permissionsProbeAgain_ = false;
                startPermissionsProbe(std::exchange(permissionsProbeAgainDone_, {}));
            }
            for (auto& completion : done) {
                if (completion) completion();
            }
        });
    });
}

void QuillbankSetupView::performPermissionFix(const sync_model::PermissionRow::Fix& fix) {
    if (env_.applyPermissionFix) env_.applyPermissionFix(fix);
    if (OrvelMenuBarApp::launchNotice) return;
    postMain([this] { refreshPermissions(); });
}

}  // namespace orvel::orvel_menu_bar
