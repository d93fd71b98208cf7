/*
 * Keeps the last known state of the Trusted services in one optional and derives the symbol,
 * status text and button title of the setup row from it. While that optional is empty, the symbol
 * and text are empty and no action is offered. A registration goes through an application hook in
 * a later main task, and its answer is stored before a passive read may replace it. The in-flight
 * flag spans that whole path and blocks a second request.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::TrustedServiceHostState;

void QuillbankSetupView::refreshTrustedServiceState() {
    std::optional<TrustedServiceHostState> probe;
    // An empty hook leaves the probe empty too; calling it unchecked would throw
    // std::bad_function_call.
    if (OrvelMenuBarApp::trustedServiceState) probe = OrvelMenuBarApp::trustedServiceState();
    // A failed registration keeps its text until a read shows the services
    // enabled or waiting for approval.
    trustedServiceState = trustedServiceState ? trustedServiceState->reconcilingPassiveProbe(probe) : probe;
    fieldsChanged();
}

void QuillbankSetupView::requestTrustedServiceRegistration() {
    if (trustedServiceRegistrationInFlight) return;
    if (!OrvelMenuBarApp::registerTrustedServices) {
        trustedServiceState = TrustedServiceHostState::failed("signed Trusted service registration is unavailable");
        fieldsChanged();
        return;
    }
    // Set before the task is posted, so a second click that arrives before the hook runs returns
    // at the guard above.
    trustedServiceRegistrationInFlight = true;
    fieldsChanged();
    // A copy, so the task calls the hook that was just checked even if the static one is replaced
    // before it runs.
    const auto hook = OrvelMenuBarApp::registerTrustedServices;
    postMain([this, hook] {
        hook([weak = alive(), this](TrustedServiceHostState answer) {
            // The answer may arrive after the view is gone, so this check must come before the
            // first use of a member.
            if (!weak.lock()) return;
            const bool failed = answer.hostCase() == TrustedServiceHostState::Case::failed;
            trustedServiceState = std::move(answer);
            // The live status replaces a successful answer; a failure stays.
            if (!failed) refreshTrustedServiceState();
            // Cleared after the refresh, whose own fieldsChanged() therefore still sees a
            // registration in flight; the call below announces that the action is available again.
            trustedServiceRegistrationInFlight = false;
            fieldsChanged();
        });
    });
}

// The views returned point at string literals, so they stay valid after the state changes.
std::string_view QuillbankSetupView::trustedServiceSymbol() const {
    if (!trustedServiceState) return {};
    switch (trustedServiceState->hostCase()) {
        case TrustedServiceHostState::Case::enabled:
            return "checkmark.shield";
        case TrustedServiceHostState::Case::notFound:
        case TrustedServiceHostState::Case::failed:
            return "exclamationmark.shield";
        case TrustedServiceHostState::Case::notRegistered:
        case TrustedServiceHostState::Case::requiresApproval:
            return "shield.lefthalf.filled";
    }
    return {};
}

std::string QuillbankSetupView::trustedServiceStatusText() const {
    if (!trustedServiceState) return {};
    switch (trustedServiceState->hostCase()) {
        case TrustedServiceHostState::Case::enabled:
            return "Protected core and native sync agent approved. Trusted drive activation remains blocked pending "
                   "the native data plane.";
        case TrustedServiceHostState::Case::notFound:
            return "A required packaged Trusted component could not be found. Reinstall this build.";
        case TrustedServiceHostState::Case::notRegistered:
            return "Protected core and native sync agent are packaged but not fully registered.";
        case TrustedServiceHostState::Case::requiresApproval:
            return "Administrator approval is required in Login Items & Extensions.";
        case TrustedServiceHostState::Case::failed:
            return "Registration failed: " + trustedServiceState->message();
    }
    return {};
}

std::optional<std::string> QuillbankSetupView::trustedServiceActionTitle() const {
    if (!trustedServiceState) return std::nullopt;
    switch (trustedServiceState->hostCase()) {
        case TrustedServiceHostState::Case::enabled:
            return "Refresh";
        case TrustedServiceHostState::Case::notRegistered:
            return "Register";
        case TrustedServiceHostState::Case::failed:
            return "Retry";
        case TrustedServiceHostState::Case::notFound:
        case TrustedServiceHostState::Case::requiresApproval:
            return std::nullopt;
    }
    return std::nullopt;
}

// The title decides as well as the flag: requiresApproval has no title, so this is false even with
// nothing in flight, while enabled ("Refresh") gives true.
bool QuillbankSetupView::canRequestTrustedServiceRegistration() const {
    return !trustedServiceRegistrationInFlight && trustedServiceActionTitle().has_value();
}

}  // namespace orvel::orvel_menu_bar
