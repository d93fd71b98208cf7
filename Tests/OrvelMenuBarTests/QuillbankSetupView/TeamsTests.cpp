// The teams client: configured from the credentials file while signed in.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// The teams client is attached from the credentials file while signed in
// with usable credentials, loaded on every run, and detached when a run
// finds this computer signed out.
TEST_F(SetupWindow, ConfigureTeamsFollowsTheCredentialsFile) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool signedIn;
        bool attached;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, false},
        {"signed in", "ORVEL_COORDINATOR_URL=https://c.example.com\nORVEL_COORDINATOR_TOKEN=t\n", true, true},
        {"no token", "ORVEL_COORDINATOR_URL=https://c.example.com\n", false, false},
        // Signed in, but the address may not receive the token.
        {"plain http", "ORVEL_COORDINATOR_URL=http://c.example.com\nORVEL_COORDINATOR_TOKEN=t\n", true, false},
        {"not UTF-8", "ORVEL_COORDINATOR_URL=https://c.example.com\nORVEL_COORDINATOR_TOKEN=\xff\xfe\n", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWindowFixture g;
        if (c.file) {
            const auto file = sm::CoordinatorCredentials::defaultEnvFileURL(g.environment().roots);
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << *c.file;
        }
        auto view = g.makeView();
        EXPECT_EQ(view->authStatus.isSignedIn, c.signedIn);
        view->configureTeams();
        g.settle();
        EXPECT_EQ(view->teamsModel->isConfigured(), c.attached);
        EXPECT_EQ(g.teamsClients.size(), c.attached ? 1u : 0u);
        if (!c.attached) continue;
        EXPECT_EQ(g.teamsCredentials[0].token, "t");
        EXPECT_EQ(g.teamsClients[0]->listings, 1u);

        view->configureTeams();
        g.settle();
        EXPECT_EQ(g.teamsClients.size(), 1u) << "an attached client stays";
        EXPECT_EQ(g.teamsClients[0]->listings, 2u) << "and is loaded again";

        g.signOut();
        view->readSignInState();
        view->configureTeams();
        g.settle();
        EXPECT_FALSE(view->teamsModel->isConfigured());
    }
}

}  // namespace quillbank_setup_view_tests
