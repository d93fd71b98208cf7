/*
 * Checks how coordinator credentials are read from env-style text and files, and which addresses
 * may receive the bearer token. The fixture gives each test its own temporary folder, into which
 * `write` puts files byte for byte. Parsing is checked on strings, then loading from disk, then a
 * client built from a file that talks to a loopback server. The last two tests cover refusal:
 * unusable files give notConfigured, and a client built by hand still sends no token over plain
 * http to a remote host.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"
#include "OrvelSyncModel/Teams/TeamManagementClient.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace orvel::sync_model {
namespace {

class CoordinatorCredentialsTest : public ::testing::Test {
protected:
    // `url` and `token` must be both set or both empty in a row: the loop tests `url` alone and
    // then reads `*row.token` as well.
    struct CredentialsCase {
        std::string text;
        std::optional<std::string> url;  // the base URL's text when accepted
        std::optional<std::string> token;
    };

    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array, and
        // `folder` can be taken from it only after the call.
        char pattern[] = "/tmp/orvel-team-credentials-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const auto path = folder / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a reader gets the path. Binary mode keeps bytes such as 0xE9 as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path folder;
};

TEST_F(CoordinatorCredentialsTest, ParseTakesTheFirstAddressAndTokenOfATrustedCoordinator) {
    const std::vector<CredentialsCase> cases = {
        {"ORVEL_COORDINATOR_URL=https://coordinator.example/prefix/\nORVEL_COORDINATOR_TOKEN=tok\n",
         "https://coordinator.example/prefix/", "tok"},
        {"# comment\n\n  export ORVEL_COORDINATOR_URL = https://c.example  \nexport ORVEL_COORDINATOR_TOKEN=t=1\n"
         "ORVEL_ACCOUNT_ID=acct\nOTHER=x\n",
         "https://c.example", "t=1"},
        {"ORVEL_COORDINATOR_URL=HTTPS://Coordinator.Example:8443\nORVEL_COORDINATOR_TOKEN=tok",
         "https://Coordinator.Example:8443", "tok"},
        {"ORVEL_COORDINATOR_URL=http://localhost:8080\nORVEL_COORDINATOR_TOKEN=tok", "http://localhost:8080", "tok"},
        {"ORVEL_COORDINATOR_URL=http://127.0.0.1\nORVEL_COORDINATOR_TOKEN=tok", "http://127.0.0.1", "tok"},
        {"ORVEL_COORDINATOR_URL=http://[::1]:9000/\nORVEL_COORDINATOR_TOKEN=tok", "http://[::1]:9000/", "tok"},
        {"ORVEL_COORDINATOR_URL=https://first.example\nORVEL_COORDINATOR_URL=https://second.example\n"
         "ORVEL_COORDINATOR_TOKEN=one\nORVEL_COORDINATOR_TOKEN=two",
         "https://first.example", "one"},
        // Refused.
        {"ORVEL_COORDINATOR_URL=ftp://coordinator.example\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_URL=https:///no-host\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_URL=http://coordinator.example\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_URL=http://192.168.1.20\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_URL=coordinator.example\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_URL=https://c.example/a b\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_URL=https://c.example", std::nullopt, std::nullopt},
        {"ORVEL_COORDINATOR_URL=https://c.example\nORVEL_COORDINATOR_TOKEN=\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt,
         std::nullopt},
        {"orvel_coordinator_url=https://c.example\nORVEL_COORDINATOR_TOKEN=tok", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        const auto credentials = CoordinatorCredentials::parse(row.text);
        // Fatal on a mismatch: a text accepted against its row would otherwise reach `*row.url`
        // with nothing in it.
        ASSERT_EQ(credentials.has_value(), row.url.has_value());
        if (!credentials) continue;
        EXPECT_EQ(credentials->baseURL.absoluteString(), *row.url);
        EXPECT_EQ(credentials->token, *row.token);
    }
}

TEST_F(CoordinatorCredentialsTest, LoadReadsTheFileAndRefusesWhatCannotBeRead) {
    const auto good = write("good.env", "ORVEL_COORDINATOR_URL=https://c.example\nORVEL_COORDINATOR_TOKEN=tok\n");
    const auto credentials = CoordinatorCredentials::load(good);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(*credentials, *CoordinatorCredentials::parse("ORVEL_COORDINATOR_URL=https://c.example\n"
                                                           "ORVEL_COORDINATOR_TOKEN=tok"));
    EXPECT_EQ(CoordinatorCredentials::load(folder / "missing.env"), std::nullopt);
    // 0xE9 opens a three-byte UTF-8 sequence, but a newline follows, so the text is not valid
    // UTF-8 and the whole file is refused.
    EXPECT_EQ(CoordinatorCredentials::load(write("latin1.env", "ORVEL_COORDINATOR_URL=https://c.example\n"
                                                               "ORVEL_COORDINATOR_TOKEN=t\xE9\n")),
              std::nullopt);
    EXPECT_EQ(CoordinatorCredentials::load(folder), std::nullopt);
    const platform::system::SystemRoots roots("/home/someone", "/");
    EXPECT_EQ(CoordinatorCredentials::defaultEnvFileURL(roots),
              std::filesystem::path("/home/someone/Library/Application Support/Quillbank/coordinator.env"));
}

TEST_F(CoordinatorCredentialsTest, TheClientFromTheFileSendsItsTokenToItsCoordinator) {
    test_support::LoopbackHttpServer server;
    server.setHandler([](const test_support::RecordedRequest&) {
        return test_support::HttpReply::json(R"({"teams":[],"folders":[]})");
    });
    // The `/prefix/` path is there to be dropped: the request below must arrive at `/api/teams`.
    const auto file = write("coordinator.env", "export ORVEL_COORDINATOR_URL=" + server.baseUrl() +
                                                   "/prefix/\nORVEL_COORDINATOR_TOKEN=file-token\n");
    const auto client = TeamManagementClient::fromCoordinatorEnv(file);
    EXPECT_EQ(client->listTeams(), TeamsOverview{});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/teams");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer file-token");
}

TEST_F(CoordinatorCredentialsTest, AClientIsNotConfiguredWithoutUsableCredentials) {
    // An empty first token hides the later one, and 0xFF never occurs in UTF-8. The caller cannot
    // tell these causes apart, since each file ends in the same notConfigured error.
    const std::vector<std::filesystem::path> files = {
        folder / "missing.env",
        write("ftp.env", "ORVEL_COORDINATOR_URL=ftp://c.example\nORVEL_COORDINATOR_TOKEN=tok\n"),
        write("empty-token.env", "ORVEL_COORDINATOR_URL=https://c.example\nORVEL_COORDINATOR_TOKEN=\n"
                                 "ORVEL_COORDINATOR_TOKEN=later\n"),
        write("not-utf8.env", "ORVEL_COORDINATOR_URL=https://c.example\nORVEL_COORDINATOR_TOKEN=\xFF\n"),
    };
    for (const auto& file : files) {
        try {
            (void)TeamManagementClient::fromCoordinatorEnv(file);
            ADD_FAILURE() << file << " gave a client";
        } catch (const TeamManagementError& e) {
            EXPECT_EQ(e, TeamManagementError::notConfigured()) << file;
        }
    }
}

TEST_F(CoordinatorCredentialsTest, NoTokenIsSentToACoordinatorThatMayNotReceiveIt) {
    // Built directly with an address the credentials file would refuse.
    TeamManagementClient client(*platform::url::Url::parse("http://coordinator.invalid"), "tok-SECRET");
    try {
        client.listTeams();
        ADD_FAILURE() << "the request was sent";
    } catch (const TeamManagementError& e) {
        // The exact error matters: "bad url" shows that the call was refused while its URL was
        // being formed. The reserved `.invalid` domain does not resolve, so a request that was
        // really tried would fail too, but with a different error.
        EXPECT_EQ(e, TeamManagementError::malformedResponse("bad url for path /api/teams"));
    }
}

}  // namespace
}  // namespace orvel::sync_model
