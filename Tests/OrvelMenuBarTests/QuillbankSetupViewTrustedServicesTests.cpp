// The setup window's trusted mode services section: its states, the rule
// that keeps a failure, and the registration request.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QLabel>
#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "TestSupport/SetupWindowFixture.hpp"

namespace quillbank_setup_view_trusted_services_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::QuillbankSetupView;
using orvel::test_support::SetupWindowFixture;
using State = orvel::sync_model::TrustedServiceHostState;

class SetupWindowTrustedServices : public ::testing::Test {
protected:
    void SetUp() override { OrvelMenuBarApp::reset(); }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    QWidget* part(const char* name) {
        auto* widget = view->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QPushButton* button(const char* name) { return static_cast<QPushButton*>(part(name)); }
    std::string rowName() {
        return QAccessible::queryAccessibleInterface(part("trusted-row"))->text(QAccessible::Name).toStdString();
    }

    SetupWindowFixture f;
    std::unique_ptr<QuillbankSetupView> view = f.makeView();
};

// Each state's symbol, status text and button, byte for byte.
TEST_F(SetupWindowTrustedServices, StateTable) {
    struct Case {
        State state;
        const char* symbol;
        const char* text;
        std::optional<std::string> action;
        bool approval;
    };
    const Case cases[] = {
        {State::enabled(), "checkmark.shield",
         "Protected core and native sync agent approved. Trusted drive activation remains blocked pending the "
         "native data plane.",
         "Refresh", false},
        {State::notFound(), "exclamationmark.shield",
         "A required packaged Trusted component could not be found. Reinstall this build.", std::nullopt, false},
        {State::notRegistered(), "shield.lefthalf.filled",
         "Protected core and native sync agent are packaged but not fully registered.", "Register", false},
        {State::requiresApproval(), "shield.lefthalf.filled",
         "Administrator approval is required in Login Items & Extensions.", std::nullopt, true},
        {State::failed("code 7"), "exclamationmark.shield", "Registration failed: code 7", "Retry", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        view->trustedServiceState = c.state;
        view->fieldsChanged();
        f.settle();
        EXPECT_EQ(view->trustedServiceSymbol(), c.symbol);
        EXPECT_EQ(view->trustedServiceStatusText(), c.text);
        EXPECT_EQ(view->trustedServiceActionTitle(), c.action);
        EXPECT_EQ(view->canRequestTrustedServiceRegistration(), c.action.has_value());
        EXPECT_FALSE(part("trusted-section")->isHidden());
        EXPECT_EQ(rowName(), std::string("Trusted mode services: ") + c.text);
        EXPECT_EQ(!button("trusted-action")->isHidden(), c.action.has_value());
        if (c.action) {
            EXPECT_EQ(button("trusted-action")->text().toStdString(), *c.action);
        }
        EXPECT_EQ(!button("trusted-approval")->isHidden(), c.approval);
    }
}

// A failure stays until a read shows the services enabled or waiting for
// approval; any other state is replaced by what the read answers.
TEST_F(SetupWindowTrustedServices, ReadKeepsAFailureUnlessEnabledOrAwaitingApproval) {
    struct Case {
        std::optional<State> current;
        std::optional<State> read;
        std::optional<State> result;
    };
    const auto failed = State::failed("denied");
    const Case cases[] = {
        {std::nullopt, State::notRegistered(), State::notRegistered()},
        {std::nullopt, std::nullopt, std::nullopt},
        {State::enabled(), std::nullopt, std::nullopt},
        {State::enabled(), State::notFound(), State::notFound()},
        {State::notRegistered(), State::failed("x"), State::failed("x")},
        {failed, State::notFound(), failed},
        {failed, State::notRegistered(), failed},
        {failed, State::failed("other"), failed},
        {failed, std::nullopt, failed},
        {failed, State::enabled(), State::enabled()},
        {failed, State::requiresApproval(), State::requiresApproval()},
    };
    for (const auto& c : cases) {
        view->trustedServiceState = c.current;
        OrvelMenuBarApp::trustedServiceState = [read = c.read] { return read; };
        view->refreshTrustedServiceState();
        EXPECT_EQ(view->trustedServiceState, c.result);
    }
}

// Without the state hook the section never appears.
TEST_F(SetupWindowTrustedServices, NoStateHookNoSection) {
    view->show();
    f.settle();
    EXPECT_FALSE(view->trustedServiceState);
    EXPECT_TRUE(part("trusted-section")->isHidden());
}

// Without the registration hook the request fails with a fixed text.
TEST_F(SetupWindowTrustedServices, RegistrationWithoutHookFails) {
    view->requestTrustedServiceRegistration();
    f.settle();
    EXPECT_EQ(view->trustedServiceState, State::failed("signed Trusted service registration is unavailable"));
    EXPECT_EQ(view->trustedServiceStatusText(),
              "Registration failed: signed Trusted service registration is unavailable");
    EXPECT_FALSE(view->trustedServiceRegistrationInFlight);
}

// One request at a time; while it runs no Refresh/Register/Retry button is
// offered (Open Settings stays); a failed answer stays and offers Retry; any
// other answer is replaced by a fresh read.
TEST_F(SetupWindowTrustedServices, RegistrationRequest) {
    struct Case {
        const char* name;
        State answer;
        State result;
    };
    const Case cases[] = {
        {"failed answer stays", State::failed("denied"), State::failed("denied")},
        {"answer replaced by the read", State::notRegistered(), State::enabled()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        std::vector<OrvelMenuBarApp::TrustedStateHandler> pending;
        int reads = 0;
        int approvals = 0;
        OrvelMenuBarApp::registerTrustedServices = [&](OrvelMenuBarApp::TrustedStateHandler handler) {
            pending.push_back(std::move(handler));
        };
        OrvelMenuBarApp::trustedServiceState = [&] {
            ++reads;
            return std::optional(State::enabled());
        };
        OrvelMenuBarApp::openTrustedServiceApproval = [&] { ++approvals; };
        view->trustedServiceState = State::requiresApproval();
        view->requestTrustedServiceRegistration();
        view->requestTrustedServiceRegistration();
        f.settle();
        ASSERT_EQ(pending.size(), 1u) << "a request while one runs is dropped";
        EXPECT_TRUE(view->trustedServiceRegistrationInFlight);
        EXPECT_TRUE(button("trusted-action")->isHidden());
        EXPECT_FALSE(button("trusted-approval")->isHidden());
        button("trusted-approval")->click();
        EXPECT_EQ(approvals, 1);

        pending[0](c.answer);
        f.settle();
        EXPECT_FALSE(view->trustedServiceRegistrationInFlight);
        EXPECT_EQ(view->trustedServiceState, c.result);
        EXPECT_EQ(reads, c.answer.hostCase() == State::Case::failed ? 0 : 1);
        if (c.result.hostCase() == State::Case::failed) {
            EXPECT_FALSE(button("trusted-action")->isHidden());
            EXPECT_EQ(button("trusted-action")->text().toStdString(), "Retry");
        }
    }
}

// The row's button runs the registration.
TEST_F(SetupWindowTrustedServices, RegisterButtonRequestsRegistration) {
    int requests = 0;
    OrvelMenuBarApp::registerTrustedServices = [&](OrvelMenuBarApp::TrustedStateHandler handler) {
        ++requests;
        handler(State::failed("later"));
    };
    view->trustedServiceState = State::notRegistered();
    view->fieldsChanged();
    f.settle();
    button("trusted-action")->click();
    f.settle();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(view->trustedServiceState, State::failed("later"));
}

}  // namespace quillbank_setup_view_trusted_services_tests
