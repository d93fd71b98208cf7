/*
 * Runs the team management client against a real HTTP server on the loopback interface and checks
 * both directions of the traffic. A test usually sets a canned reply with `answer`, builds a
 * client with `client`, calls an operation and then inspects the recorded requests or the error
 * caught by `failureOf`. Covered are the request line, headers and body, the encoding of
 * identifiers, the refusals made before anything is sent, and the way statuses, malformed replies,
 * oversized replies and connection failures turn into errors. Throughout, the bearer token must
 * reach permitted addresses only and must stay out of error texts.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Teams/TeamManagementClient.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace orvel::sync_model {
namespace {

class TeamManagementClientTest : public ::testing::Test {
protected:
    using HttpReply = test_support::HttpReply;
    using Operation = std::function<void(TeamManagementClient&)>;

    // Contains the marker "SECRET", which the last test searches for in error texts. Changing this
    // value without that search would leave the test passing without checking anything.
    static constexpr const char* token = "tok-SECRET-7f3a9c";

    static platform::url::Url urlOf(const std::string& text) {
        auto parsed = platform::url::Url::parse(text);
        // Thrown rather than asserted, since gtest's fatal assertions work only in functions
        // returning void. The uncaught exception fails the test that passed the bad text.
        if (!parsed) throw std::invalid_argument("bad test URL " + text);
        return *parsed;
    }

    TeamManagementClient client(std::size_t limit = TeamManagementClient::replyByteLimit,
                                const std::string& bearer = token) {
        // The base address carries a path, a query and a fragment so that the target checks prove
        // all three are dropped: a request must arrive at `/api/teams`, not at
        // `/prefix/api/teams?q=1`.
        return TeamManagementClient(urlOf(server.baseUrl() + "/prefix/?q=1#frag"), bearer,
                                    std::make_shared<platform::http::CurlHttpSession>(), limit);
    }

    void answer(HttpReply reply) {
        // The reply is captured by value because the handler outlives this call. It serves each
        // request until the next `answer` replaces it.
        server.setHandler([reply](const test_support::RecordedRequest&) { return reply; });
    }

    // The error `operation` throws; a failure when it throws none.
    static std::optional<TeamManagementError> failureOf(TeamManagementClient& c, const Operation& operation) {
        try {
            // An exception of another type is not caught here and fails the test by itself, so a
            // returned value is always a TeamManagementError.
            operation(c);
        } catch (const TeamManagementError& e) {
            return e;
        }
        ADD_FAILURE() << "the operation succeeded";
        // The failure above does not stop the test, so callers must assert that the result is set
        // before they dereference it.
        return std::nullopt;
    }

    static std::string bytes(std::size_t count, char c) { return std::string(count, c); }

    // gtest builds a new fixture for each test, so request counts and handlers do not leak from
    // one test into the next.
    test_support::LoopbackHttpServer server;
};

TEST_F(TeamManagementClientTest, ListTeamsReplacesTheBasePathAndSendsTheTokenAndAccept) {
    answer(HttpReply::json(R"({"teams":[{"teamId":"t1","name":"Studio","role":"owner"}],)"
                           R"("folders":[{"folderId":"f1","teamId":"t1","name":"Plans","role":"viewer","memberCount":2}]})"));
    auto c = client();
    const auto overview = c.listTeams();
    EXPECT_EQ(overview.teams, (std::vector<TeamSummary>{{"t1", "Studio", "owner"}}));
    EXPECT_EQ(overview.folders, (std::vector<SharedFolderSummary>{{"f1", "t1", "Plans", "viewer", 2}}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/teams");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // A request without a body must not announce a content type; the table test below checks the
    // same for `members` and `revokeGrant`.
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(TeamManagementClientTest, EachOperationSendsItsMethodPathAndSortedCompactBody) {
    struct RequestCase {
        std::string name;
        std::string reply;
        Operation operation;
        std::string method;
        std::string target;
        // Empty means that the request must have neither a body nor a Content-Type header.
        std::optional<std::string> body;
    };
    // Bodies are compared as exact text, so key order and spacing count: `createFolder("t1", ...)`
    // takes the team first but sends "name" before "teamId". Names go out untrimmed, with the
    // newline in " Studio\n" escaped. On the way back, extra keys are ignored, an unknown member
    // role such as "x" is kept as text, and a missing email becomes an empty optional.
    const std::vector<RequestCase> cases = {
        {"createTeam", R"({"teamId":"t9"})",
         [](TeamManagementClient& c) { EXPECT_EQ(c.createTeam(" Studio\n"), "t9"); }, "POST", "/api/teams",
         "{\"name\":\" Studio\\n\"}"},
        {"createFolder", R"({"folderId":"f9","extra":true})",
         [](TeamManagementClient& c) { EXPECT_EQ(c.createFolder("t1", "Plans/2027"), "f9"); }, "POST", "/api/folders",
         R"({"name":"Plans/2027","teamId":"t1"})"},
        {"members", R"({"members":[{"accountId":"a1","role":"editor","email":"a@example.com"},{"accountId":"a2","role":"x"}]})",
         [](TeamManagementClient& c) {
             EXPECT_EQ(c.members("f1"), (std::vector<FolderMember>{{"a1", "editor", std::string("a@example.com")},
                                                                   {"a2", "x", std::nullopt}}));
         },
         "GET", "/api/folders/f1/members", std::nullopt},
        {"invite", R"({"token":"inv-1"})",
         [](TeamManagementClient& c) { EXPECT_EQ(c.invite("f1", "a@example.com", FolderRole::manager), "inv-1"); },
         "POST", "/api/folders/f1/invites", R"({"email":"a@example.com","role":"manager"})"},
        {"changeRole", R"({"ok":true})",
         [](TeamManagementClient& c) { c.changeRole("f1", "a1", FolderRole::editor); }, "PATCH",
         "/api/folders/f1/grants/a1", R"({"role":"editor"})"},
        {"revokeGrant", R"({"ok":true,"note":"x"})", [](TeamManagementClient& c) { c.revokeGrant("f1", "a1"); },
         "DELETE", "/api/folders/f1/grants/a1", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Without this, `requests[0]` would still be the first row's request and the size check
        // would fail from the second row on.
        server.clearRequests();
        answer(HttpReply::json(row.reply));
        auto c = client();
        row.operation(c);
        const auto requests = server.requests();
        // Fatal, because `requests[0]` is read next. A count of one also shows that the operation
        // makes no extra call.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, row.method);
        EXPECT_EQ(requests[0].target, row.target);
        EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + token);
        EXPECT_EQ(requests[0].header("Accept"), "application/json");
        if (row.body) {
            EXPECT_EQ(requests[0].body, *row.body);
            EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(requests[0].body, "");
            EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
        }
    }
}

TEST_F(TeamManagementClientTest, IdentifiersArePercentEncodedIntoOnePathSegment) {
    struct EncodingCase {
        std::string folderId;
        std::string accountId;
        std::string target;
    };
    // Letters, digits and "-._~" stay as they are, while other bytes are escaped one by one: "é"
    // is the two bytes C3 A9 and becomes `%C3%A9`. A '/' turns into `%2F` and so cannot open a new
    // segment. The text is not normalized, so "e" with a combining accent stays `e%CC%81`. "..."
    // is no dot segment and passes, and "./" passes because its slash is escaped.
    const std::vector<EncodingCase> cases = {
        {"a/b", "c d", "/api/folders/a%2Fb/grants/c%20d"},
        {"Az09-._~", "x.y", "/api/folders/Az09-._~/grants/x.y"},
        {"caf\xC3\xA9", "\xE6\x96\x87", "/api/folders/caf%C3%A9/grants/%E6%96%87"},
        {"a?b#c", "100%", "/api/folders/a%3Fb%23c/grants/100%25"},
        {"...", "./", "/api/folders/.../grants/.%2F"},
        {"e\xCC\x81", "\xE2\x82\xAC", "/api/folders/e%CC%81/grants/%E2%82%AC"},
    };
    // One reply serves the whole loop, since revokeGrant needs nothing more than `ok: true`.
    answer(HttpReply::json(R"({"ok":true})"));
    auto c = client();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.target);
        server.clearRequests();
        c.revokeGrant(row.folderId, row.accountId);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, row.target);
    }
}

TEST_F(TeamManagementClientTest, NoOperationSendsTheTokenInTheClearToAnAddressOffThisMachine) {
    // 0.0.0.0 reaches this machine's listeners, yet is no loopback name:
    // plain http there may carry no token, whatever the operation.
    struct UntrustedCase {
        Operation operation;
        std::string path;
    };
    const std::vector<UntrustedCase> cases = {
        {[](TeamManagementClient& c) { c.listTeams(); }, "/api/teams"},
        {[](TeamManagementClient& c) { c.createTeam("Studio"); }, "/api/teams"},
        {[](TeamManagementClient& c) { c.createFolder("t1", "Plans"); }, "/api/folders"},
        {[](TeamManagementClient& c) { c.members("f1"); }, "/api/folders/f1/members"},
        {[](TeamManagementClient& c) { c.invite("f1", "a@example.com", FolderRole::viewer); },
         "/api/folders/f1/invites"},
        {[](TeamManagementClient& c) { c.changeRole("f1", "a1", FolderRole::editor); }, "/api/folders/f1/grants/a1"},
        {[](TeamManagementClient& c) { c.revokeGrant("f1", "a1"); }, "/api/folders/f1/grants/a1"},
    };
    answer(HttpReply::json(R"({"ok":true})"));
    const std::string port = std::to_string(server.port());
    // The port is that of the running server, so a request let through by mistake would arrive and
    // be counted. With an unreachable address, a zero count would prove nothing.
    TeamManagementClient offMachine(urlOf("http://0.0.0.0:" + port + "/prefix/"), token,
                                    std::make_shared<platform::http::CurlHttpSession>());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        const auto error = failureOf(offMachine, row.operation);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, TeamManagementError::malformedResponse("bad url for path " + row.path));
    }
    // Counted once after the loop: no row may have reached the listener, not even one that
    // reported the expected error.
    EXPECT_EQ(server.requestCount(), 0u);

    // The same listener under a loopback name in any case receives it.
    TeamManagementClient loopback(urlOf("HTTP://LocalHost:" + port), token,
                                  std::make_shared<platform::http::CurlHttpSession>());
    // A counter-check for the zero above: the same port does answer, so the refusals come from the
    // host name and not from a dead server.
    loopback.revokeGrant("f1", "a1");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TeamManagementClientTest, EmptyOrDotIdentifiersAreRefusedBeforeAnythingIsSent) {
    struct RefusedCase {
        Operation operation;
        std::string message;
    };
    // "." and ".." need no percent-encoding, yet URL resolution would remove them as dot segments
    // and the request would hit a different path; an empty identifier would leave an empty
    // segment. The message shows the path with the identifier as given, except that the byte 0xFF
    // appears as U+FFFD (EF BF BD).
    const std::vector<RefusedCase> cases = {
        {[](TeamManagementClient& c) { c.members(".."); }, "bad url for path /api/folders/../members"},
        {[](TeamManagementClient& c) { c.members("."); }, "bad url for path /api/folders/./members"},
        {[](TeamManagementClient& c) { c.members(""); }, "bad url for path /api/folders//members"},
        {[](TeamManagementClient& c) { c.invite("..", "a@example.com", FolderRole::viewer); },
         "bad url for path /api/folders/../invites"},
        {[](TeamManagementClient& c) { c.revokeGrant("F", ".."); }, "bad url for path /api/folders/F/grants/.."},
        {[](TeamManagementClient& c) { c.revokeGrant("F", "."); }, "bad url for path /api/folders/F/grants/."},
        {[](TeamManagementClient& c) { c.revokeGrant("F", ""); }, "bad url for path /api/folders/F/grants/"},
        {[](TeamManagementClient& c) { c.revokeGrant("..", "A"); }, "bad url for path /api/folders/../grants/A"},
        {[](TeamManagementClient& c) { c.changeRole("F", "..", FolderRole::viewer); },
         "bad url for path /api/folders/F/grants/.."},
        {[](TeamManagementClient& c) { c.changeRole("", "A", FolderRole::viewer); },
         "bad url for path /api/folders//grants/A"},
        // Not UTF-8: used unencoded, so no URL can be formed.
        {[](TeamManagementClient& c) { c.members("a\xFF"); }, "bad url for path /api/folders/a\xEF\xBF\xBD/members"},
    };
    // This reply would satisfy members, changeRole and revokeGrant alike. If one of those calls
    // were sent after all, it would succeed and `failureOf` would report it.
    answer(HttpReply::json(R"({"ok":true,"members":[]})"));
    auto c = client();
    for (const auto& row : cases) {
        const auto error = failureOf(c, row.operation);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, TeamManagementError::malformedResponse(row.message));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TeamManagementClientTest, BodyTextThatIsNoUtf8IsRefusedUnsent) {
    auto c = client();
    const auto team = failureOf(c, [](TeamManagementClient& client) { client.createTeam("Studio\xFF"); });
    ASSERT_TRUE(team);
    // The error names the path and not the offending text. The identifier checks speak of a "bad
    // url", so the two kinds of refusal can be told apart.
    EXPECT_EQ(*team, TeamManagementError::malformedResponse("bad body for path /api/teams"));
    // 0xC3 starts a two-byte sequence and needs a continuation byte, which '@' is not.
    const auto invite =
        failureOf(c, [](TeamManagementClient& client) { client.invite("f1", "a\xC3@example.com", FolderRole::viewer); });
    ASSERT_TRUE(invite);
    EXPECT_EQ(*invite, TeamManagementError::malformedResponse("bad body for path /api/folders/f1/invites"));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TeamManagementClientTest, RefusedStatusesBecomeTheirErrors) {
    // A multi-byte character cut at byte 256 becomes U+FFFD.
    const std::string html = bytes(255, 'h') + "\xC3\xA9" + bytes(400, 'x');
    struct StatusCase {
        int status;
        std::string body;
        TeamManagementError expected;
    };
    // 401 and 403 have their own errors, which carry no body. The other statuses keep the number
    // and the start of the body, which may be empty.
    const std::vector<StatusCase> cases = {
        {401, "expired", TeamManagementError::notAuthorized()},
        {403, "no", TeamManagementError::notPermitted()},
        {404, html, TeamManagementError::httpError(404, bytes(255, 'h') + "\xEF\xBF\xBD")},
        {404, bytes(300, 'n'), TeamManagementError::httpError(404, bytes(256, 'n'))},
        {409, "conflict", TeamManagementError::httpError(409, "conflict")},
        {500, "", TeamManagementError::httpError(500, "")},
        {302, "moved", TeamManagementError::httpError(302, "moved")},
    };
    auto c = client();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.status);
        auto reply = HttpReply::text(row.status, row.body, "text/html");
        // The redirect points back at this server, so following it would show up as a second
        // request in the count below.
        if (row.status == 302) reply.headers.emplace_back("Location", server.baseUrl() + "/api/teams");
        answer(reply);
        server.clearRequests();
        const auto error = failureOf(c, [](TeamManagementClient& client) { client.listTeams(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, row.expected);
        EXPECT_EQ(server.requestCount(), 1u);  // a redirect is never followed
    }
}

TEST_F(TeamManagementClientTest, EveryReaderRefusesItsMalformedReplies) {
    struct ReaderCase {
        std::string body;
        Operation operation;
        std::string message;
    };
    const Operation createTeam = [](TeamManagementClient& c) { c.createTeam("Studio"); };
    const Operation createFolder = [](TeamManagementClient& c) { c.createFolder("t1", "Plans"); };
    const Operation invite = [](TeamManagementClient& c) { c.invite("f1", "a@example.com", FolderRole::viewer); };
    const Operation changeRole = [](TeamManagementClient& c) { c.changeRole("f1", "a1", FolderRole::viewer); };
    const Operation revoke = [](TeamManagementClient& c) { c.revokeGrant("f1", "a1"); };
    const Operation list = [](TeamManagementClient& c) { c.listTeams(); };
    const Operation members = [](TeamManagementClient& c) { c.members("f1"); };
    // The readers are strict about types: `teamId` must be a non-empty string, so 7 is refused,
    // and `ok` must be the boolean true, so 1 and "true" are refused. Replies that are no JSON
    // object are reported before a missing key is. For the two list readers the message also gives
    // the place, as in `$.folders[0].memberCount`.
    const std::vector<ReaderCase> cases = {
        {"[]", createTeam, "teamId response is not a JSON object"},
        {"", createTeam, "teamId response is not a JSON object"},
        {"not json", createTeam, "teamId response is not a JSON object"},
        {R"({"teamId":""})", createTeam, "teamId response missing a non-empty 'teamId'"},
        {R"({"teamId":7})", createTeam, "teamId response missing a non-empty 'teamId'"},
        {R"({"id":"t1"})", createTeam, "teamId response missing a non-empty 'teamId'"},
        {R"("f1")", createFolder, "folderId response is not a JSON object"},
        {R"({"folderId":null})", createFolder, "folderId response missing a non-empty 'folderId'"},
        {R"({"token":["x"]})", invite, "token response missing a non-empty 'token'"},
        {"", changeRole, "ack response is not a JSON object"},
        {"[true]", changeRole, "ack response is not a JSON object"},
        {R"({"ok":false})", changeRole, "ack response missing 'ok: true'"},
        {R"({})", changeRole, "ack response missing 'ok: true'"},
        {R"({"ok":"true"})", revoke, "ack response missing 'ok: true'"},
        {R"({"ok":1})", revoke, "ack response missing 'ok: true'"},
        {R"({"teams":[]})", list, "teams overview: missing-key at $.folders: required key is absent"},
        {R"({"teams":[],"folders":[{"folderId":"f","teamId":"t","name":"n","role":"viewer","memberCount":"2"}]})", list,
         "teams overview: wrong-type at $.folders[0].memberCount: expected an integer, found a string"},
        {"", list, "teams overview: "},
        {R"({"members":[{"accountId":"a1"}]})", members, "members list: missing-key at $.members[0].role: required key is absent"},
        {R"({"members":{}})", members, "members list: wrong-type at $.members: expected an array, found an object"},
    };
    auto c = client();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.body);
        answer(HttpReply::json(row.body));
        const auto error = failureOf(c, row.operation);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), TeamManagementError::Case::malformedResponse);
        // A message ending in ": " stands for a prefix, used where the JSON parser's own wording
        // follows. Some further text must then be present, but its content is left open.
        if (row.message.ends_with(": ")) {
            EXPECT_TRUE(error->message().starts_with(row.message)) << error->message();
            EXPECT_GT(error->message().size(), row.message.size());
        } else {
            EXPECT_EQ(error->message(), row.message);
        }
    }
}

TEST_F(TeamManagementClientTest, RepliesPastTheLimitFailAsTransport) {
    // JSON allows trailing blanks, so padding changes the size and not the meaning. The object
    // takes 25 bytes, which makes 1025 in total.
    const std::string fits = R"({"teams":[],"folders":[]})" + bytes(1000, ' ');
    // The limit is inclusive: 1025 bytes pass here, and one more blank must fail below.
    auto c = client(fits.size());
    answer(HttpReply::json(fits));
    EXPECT_EQ(c.listTeams(), TeamsOverview{});

    const std::string tooLarge = fits + " ";
    for (const bool chunked : {false, true}) {
        // The size limit takes precedence over the status: an oversized 404 is a transport error,
        // not an httpError with a shortened body.
        for (const int status : {200, 404}) {
            SCOPED_TRACE(std::to_string(status) + (chunked ? " chunked" : ""));
            auto reply = HttpReply::text(status, tooLarge, "application/json");
            // A chunked reply announces no length in advance, so its excess shows only while the
            // body arrives. Both forms must end in the same error.
            reply.chunked = chunked;
            answer(reply);
            const auto error = failureOf(c, [](TeamManagementClient& client) { client.listTeams(); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), TeamManagementError::Case::transport);
            EXPECT_EQ(error->message(), "The server's reply was too large.");
        }
    }
}

TEST_F(TeamManagementClientTest, TheNamedLimitHoldsForTheDefaultClient) {
    auto reply = HttpReply::text(200, "", "application/json");
    // The body is one byte over the default limit. Holding it by shared pointer means that copying
    // the reply into the handler does not copy the bytes.
    reply.sharedBody = std::make_shared<const std::string>(bytes(TeamManagementClient::replyByteLimit + 1, ' '));
    answer(reply);
    auto c = client();
    const auto error = failureOf(c, [](TeamManagementClient& client) { client.listTeams(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), TeamManagementError::Case::transport);
}

TEST_F(TeamManagementClientTest, TransportFailuresCarryTheSessionsDescription) {
    // A port on 127.0.0.1 that nothing listens on: bound, then closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialized, so the port is 0 and bind picks a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // getsockname reads this as the size of the buffer and writes back the size used, so it must
    // be set before the call. The call is what reveals the port chosen by bind.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    // sin_port is in network byte order and must be converted before it is printed into the URL.
    TeamManagementClient c(urlOf("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))), token,
                           std::make_shared<platform::http::CurlHttpSession>());
    const auto error = failureOf(c, [](TeamManagementClient& client) { client.listTeams(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TeamManagementError::transport("Could not connect to the server."));
}

TEST_F(TeamManagementClientTest, TheTokenAppearsInNoErrorText) {
    std::vector<TeamManagementError> errors;
    // Unlike `failureOf`, this records nothing when an operation succeeds. The exact count of
    // errors checked further down is what exposes a missing one.
    const auto collect = [&errors](TeamManagementClient& c, const Operation& operation) {
        try {
            operation(c);
        } catch (const TeamManagementError& e) {
            errors.push_back(e);
        }
    };
    auto c = client(64);
    // Each reply fails all three operations by a different route: 401, another refused status,
    // JSON that is no object, and 65 bytes against the limit of 64.
    for (const auto& reply : {HttpReply::text(401, "x"), HttpReply::text(404, "gone"), HttpReply::json("[]"),
                              HttpReply::json(bytes(65, ' '))}) {
        answer(reply);
        collect(c, [](TeamManagementClient& client) { client.listTeams(); });
        collect(c, [](TeamManagementClient& client) { client.createTeam("n"); });
        collect(c, [](TeamManagementClient& client) { client.revokeGrant("f", "a"); });
    }
    collect(c, [](TeamManagementClient& client) { client.members(".."); });
    // A token the HTTP layer cannot put in a header: refused unsent, unquoted.
    const std::string badToken = std::string(token) + "\r\nX-Evil: 1";
    auto bad = client(64, badToken);
    collect(bad, [](TeamManagementClient& client) { client.listTeams(); });
    // Four replies times three operations give 12 errors, the ".." identifier adds one and the
    // token with the line break another. A lower count would mean that some path was not searched
    // for the token.
    ASSERT_EQ(errors.size(), 14u);
    EXPECT_EQ(errors.back(), TeamManagementError::transport("The request could not be sent."));
    for (const auto& error : errors) {
        // An error can carry text in three places, and `body` may hold what the server replied, so
        // each is searched.
        for (const std::string& text : {std::string(error.what()), error.message(), error.body()}) {
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        }
    }
    // Only the 12 calls from the loop reach the server; the last two are refused before sending.
    EXPECT_EQ(server.requestCount(), 12u);
}

}  // namespace
}  // namespace orvel::sync_model
