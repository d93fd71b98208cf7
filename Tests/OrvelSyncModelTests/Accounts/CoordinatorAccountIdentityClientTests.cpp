/*
 * Pins how the account lookup behaves over HTTP: which request goes out, which replies yield an
 * account ID, and which error other outcomes become. Most tests set a canned reply on a loopback
 * server, build a client on its base URL, call accountID() and read back the requests the server
 * recorded. Failing calls go through failureOf, which sorts the thrown error into an identity or a
 * transport slot. Where a plain loopback exchange cannot show something, such as the timeout put
 * on the request, a scripted session takes the server's place. The server's request log grows over
 * a test, so counts add up across calls unless it is cleared.
 */
#include "OrvelSyncModel/Accounts/CoordinatorAccountIdentityClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/LoopbackHttpServer.hpp"

namespace orvel::sync_model {
namespace {

class CoordinatorAccountIdentityClientTest : public ::testing::Test {
protected:
    using Error = CoordinatorAccountIdentityError;
    using HttpError = platform::http::HttpError;
    using HttpReply = test_support::HttpReply;
    using RecordedRequest = test_support::RecordedRequest;
    using Url = platform::url::Url;

    // Every client in these tests is built with this token, so failureOf can search each error
    // text for it.
    static constexpr const char* secret = "tok-IDENT-5ecr3t-77aa";

    test_support::LoopbackHttpServer server;

    static Url url(const std::string& text) {
        auto parsed = Url::parse(text);
        if (!parsed) throw std::invalid_argument("bad test URL " + text);
        return *parsed;
    }

    // basePath is joined to the server's base URL as plain text, so it may carry a query or a
    // fragment as well as a path. Each call builds a new client with a default session of its own.
    CoordinatorAccountIdentityClient client(const std::string& basePath = "") const {
        return CoordinatorAccountIdentityClient(url(server.baseUrl() + basePath), secret);
    }

    // The lambda owns a copy of the reply and ignores the request, so a wrong path would get the
    // same answer. Tests that care about the path must check the recorded target.
    void answer(HttpReply reply) {
        server.setHandler([reply](const RecordedRequest&) { return reply; });
    }

    // What accountID() threw; every text is checked to hold no token.
    struct Failure {
        // At most one of the two is set. Both stay empty when the call returned an account, and a
        // test failure has then already been recorded.
        std::optional<Error> identity;
        std::optional<HttpError> http;
    };

    // Only the two expected error types are caught; an exception of another type leaves this
    // function and fails the test.
    static Failure failureOf(const CoordinatorAccountIdentityClient& c) {
        Failure out;
        try {
            const auto account = c.accountID();
            ADD_FAILURE() << "accepted " << account;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            out.identity = e;
        } catch (const HttpError& e) {
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            EXPECT_EQ(e.localizedDescription().find(secret), std::string::npos);
            out.http = e;
        }
        return out;
    }
};

TEST_F(CoordinatorAccountIdentityClientTest, SendsOneGetWithExactlyTheTwoHeaders) {
    answer(HttpReply::json(R"({"version":1,"accountId":"acct|42:x_y-z.w"})"));
    EXPECT_EQ(client().accountID(), "acct|42:x_y-z.w");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/identity");
    EXPECT_EQ(requests[0].body, "");
    // Header names are lowercased because HTTP ignores their case, Host is left out because
    // HTTP/1.1 requires it anyway, and the rest is sorted so that order does not matter. The whole
    // list is compared, so an extra header, such as a User-Agent added by the HTTP library, fails
    // the test.
    std::vector<std::pair<std::string, std::string>> received;
    for (const auto& [name, value] : requests[0].headers) {
        std::string lower = name;
        // std::tolower is defined only for unsigned char values and EOF, so the cast is needed for
        // bytes above 127.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower != "host") received.emplace_back(lower, value);
    }
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::pair<std::string, std::string>>{
                            {"accept", "application/json"}, {"authorization", std::string("Bearer ") + secret}}));
}

TEST_F(CoordinatorAccountIdentityClientTest, TheIdentityPathReplacesOneTrailingSlashAndDropsQueryAndFragment) {
    answer(HttpReply::json(R"({"version":1,"accountId":"a"})"));
    struct Case {
        std::string basePath;
        // One trailing slash at most is taken off before "/api/identity" is added: "/coord/" and
        // "/coord" both give "/coord/api/identity", while "/coord//" keeps one slash and gives
        // "/coord//api/identity". Query and fragment go first, so the slash in "/coord/#frag"
        // still counts as trailing. Escapes such as %20 stay as written.
        std::string target;
    } cases[] = {
        {"", "/api/identity"},
        {"/", "/api/identity"},
        {"//", "//api/identity"},
        {"/coord", "/coord/api/identity"},
        {"/coord/", "/coord/api/identity"},
        {"/coord//", "/coord//api/identity"},
        {"/coord?tenant=7", "/coord/api/identity"},
        {"/coord/#frag", "/coord/api/identity"},
        {"?q=1#f", "/api/identity"},
        {"/a%20b/", "/a%20b/api/identity"},
    };
    for (const auto& c : cases) {
        // Without this the log would still hold the earlier rows' requests, and the size check
        // below would fail from the second row on.
        server.clearRequests();
        EXPECT_EQ(client(c.basePath).accountID(), "a") << c.basePath;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.basePath;
        EXPECT_EQ(requests[0].target, c.target) << c.basePath;
    }
    // Calls the URL builder directly, with no request sent. User, password and port survive; only
    // the path is extended and the query and fragment dropped.
    const auto withUser = CoordinatorAccountIdentityClient::identityURL(url("https://u:p@h.example:8443/x/?q#f"));
    ASSERT_TRUE(withUser);
    EXPECT_EQ(withUser->absoluteString(), "https://u:p@h.example:8443/x/api/identity");
}

TEST_F(CoordinatorAccountIdentityClientTest, RepliesAndStatusesMapToTheirCases) {
    // A row sets either account or error, and the loop picks its branch by whether account is
    // present.
    struct Case {
        const char* name;
        HttpReply reply;
        std::optional<std::string> account;
        std::optional<Error> error;
    };
    const auto json = [](int status, std::string body) { return HttpReply::text(status, std::move(body), "application/json"); };
    // The status outranks the body: 201 and 403 carry a valid identity and are still rejected with
    // their number, and 401 has a case of its own. With 200 the body decides. There version must
    // be the number 1, so 1.0 passes and the text "1" does not, and an ID may have 256 characters
    // but not 257. Unknown keys are ignored, while a repeated key spoils the whole reply.
    const std::vector<Case> cases{
        {"version 1", json(200, R"({"version":1,"accountId":"acct-1"})"), "acct-1", std::nullopt},
        {"extra keys", json(200, R"({"accountId":"acct-1","email":"a@b","version":1,"x":[1]})"), "acct-1",
         std::nullopt},
        {"version 1.0", json(200, R"({"version":1.0,"accountId":"a"})"), "a", std::nullopt},
        {"256 characters", json(200, R"({"version":1,"accountId":")" + std::string(256, 'a') + "\"}"),
         std::string(256, 'a'), std::nullopt},
        {"version 2", json(200, R"({"version":2,"accountId":"a"})"), std::nullopt, Error::malformedResponse()},
        {"version as text", json(200, R"({"version":"1","accountId":"a"})"), std::nullopt,
         Error::malformedResponse()},
        {"no version", json(200, R"({"accountId":"a"})"), std::nullopt, Error::malformedResponse()},
        {"no accountId", json(200, R"({"version":1})"), std::nullopt, Error::malformedResponse()},
        {"accountId with a space", json(200, R"({"version":1,"accountId":"a b"})"), std::nullopt,
         Error::malformedResponse()},
        {"empty accountId", json(200, R"({"version":1,"accountId":""})"), std::nullopt, Error::malformedResponse()},
        {"257 characters", json(200, R"({"version":1,"accountId":")" + std::string(257, 'a') + "\"}"),
         std::nullopt, Error::malformedResponse()},
        {"accountId a number", json(200, R"({"version":1,"accountId":7})"), std::nullopt,
         Error::malformedResponse()},
        {"array", json(200, R"([{"version":1,"accountId":"a"}])"), std::nullopt, Error::malformedResponse()},
        {"not JSON", json(200, "accountId=a"), std::nullopt, Error::malformedResponse()},
        {"empty body", json(200, ""), std::nullopt, Error::malformedResponse()},
        {"repeated key", json(200, R"({"version":1,"accountId":"a","accountId":"b"})"), std::nullopt,
         Error::malformedResponse()},
        {"204", HttpReply::text(204, ""), std::nullopt, Error::rejected(204)},
        {"201 with a valid body", json(201, R"({"version":1,"accountId":"a"})"), std::nullopt,
         Error::rejected(201)},
        {"403", json(403, R"({"version":1,"accountId":"a"})"), std::nullopt, Error::rejected(403)},
        {"500", HttpReply::text(500, "boom"), std::nullopt, Error::rejected(500)},
        {"401", json(401, R"({"version":1,"accountId":"a"})"), std::nullopt, Error::unauthorized()},
    };
    for (const auto& c : cases) {
        answer(c.reply);
        if (c.account) {
            EXPECT_EQ(client().accountID(), *c.account) << c.name;
        } else {
            // A transport error leaves identity empty, so it fails this comparison too and cannot
            // pass for the expected case.
            EXPECT_EQ(failureOf(client()).identity, c.error) << c.name;
        }
    }
}

TEST_F(CoordinatorAccountIdentityClientTest, ARedirectIsRejectedAndNeverFollowed) {
    server.route("GET", "/api/identity", [this](const RecordedRequest&) {
        HttpReply reply = HttpReply::text(302, "");
        reply.headers.emplace_back("Location", server.baseUrl() + "/elsewhere/api/identity");
        return reply;
    });
    // A valid identity waits at the redirect's target. A client that followed Location would
    // return it, and failureOf would report the accepted account.
    server.route("GET", "/elsewhere/api/identity",
                 [](const RecordedRequest&) { return HttpReply::json(R"({"version":1,"accountId":"thief"})"); });
    EXPECT_EQ(failureOf(client()).identity, Error::rejected(302));
    const auto requests = server.requests();
    // One logged request means that the token was not sent on to the second address.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/identity");
}

TEST_F(CoordinatorAccountIdentityClientTest, AnUntrustedBaseSendsNothing) {
    answer(HttpReply::json(R"({"version":1,"accountId":"a"})"));
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> untrusted{"http://example.com:" + port, "http://10.0.0.1:" + port,
                                             "http://192.168.1.20/",       "ftp://127.0.0.1:" + port,
                                             "file:///api",                "http:/127.0.0.1/x",
                                             "quillbank://auth"};
    for (const auto& base : untrusted) {
        EXPECT_EQ(failureOf(CoordinatorAccountIdentityClient(url(base), secret)).identity,
                  Error::malformedEndpoint())
            << base;
    }
    // Has to be checked before the LOCALHOST call below, which adds the one request counted at the
    // end. The capitals in that name show that the host check ignores case.
    EXPECT_EQ(server.requestCount(), 0u);
    // The loopback names pass the check: localhost reaches the server.
    EXPECT_EQ(CoordinatorAccountIdentityClient(url("http://LOCALHOST:" + port), secret).accountID(), "a");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(CoordinatorAccountIdentityClientTest, AReplyBeyondTheLimitStopsWithTheSessionsError) {
    // The padding alone fills the limit, so the 29 bytes of JSON in front of it put the body 29
    // bytes over. Spaces after a JSON value are legal, so size is the only reason to refuse this
    // reply.
    const std::string padding(CoordinatorAccountIdentityClient::maxReplyBytes, ' ');
    answer(HttpReply::json(R"({"version":1,"accountId":"a"})" + padding));
    const auto failure = failureOf(client());
    ASSERT_TRUE(failure.http);
    EXPECT_EQ(failure.http->errorCase(), HttpError::Case::bodyTooLarge);

    HttpReply chunked = HttpReply::json(R"({"version":1,"accountId":"a"})" + padding);
    // A chunked reply announces no total length, so the limit has to be applied to the bytes as
    // they arrive and not to a Content-Length header.
    chunked.chunked = true;
    answer(chunked);
    const auto chunkedFailure = failureOf(client());
    ASSERT_TRUE(chunkedFailure.http);
    EXPECT_EQ(chunkedFailure.http->errorCase(), HttpError::Case::bodyTooLarge);

    // Exactly at the limit is read whole.
    const std::string fitting = R"({"version":1,"accountId":"a"})";
    answer(HttpReply::json(fitting + std::string(CoordinatorAccountIdentityClient::maxReplyBytes - fitting.size(), ' ')));
    EXPECT_EQ(client().accountID(), "a");
}

TEST_F(CoordinatorAccountIdentityClientTest, TransportFailuresPassThroughWithoutTheToken) {
    // Nothing listens on port 9 of this machine.
    const auto refused = failureOf(CoordinatorAccountIdentityClient(url("http://127.0.0.1:9"), secret));
    ASSERT_TRUE(refused.http);
    EXPECT_EQ(refused.http->errorCase(), HttpError::Case::connectionFailed);

    // The server accepts the connection but keeps its reply back, which makes this a timeout and
    // not a failed connection as above.
    server.holdReplies();
    platform::http::CurlHttpSession::Options quick;
    // The client puts 60 seconds on its requests, so this session gets a much shorter total limit
    // to bring the timeout about quickly.
    quick.totalTimeout = std::chrono::milliseconds(300);
    const CoordinatorAccountIdentityClient slow(url(server.baseUrl()), secret,
                                                std::make_shared<platform::http::CurlHttpSession>(quick));
    const auto timedOut = failureOf(slow);
    ASSERT_TRUE(timedOut.http);
    EXPECT_EQ(timedOut.http->errorCase(), HttpError::Case::timedOut);
    // Released only after the client has given up; any earlier, a reply could arrive within the
    // 300 ms and there would be no timeout.
    server.releaseReplies();
}

// A session that records the request it is handed and answers with a set
// status, or throws a set transport error.
class CoordinatorIdentityScriptedSession final : public platform::http::HttpSession {
public:
    // Passed on without a range check, so a test can set numbers such as -200 that are not HTTP
    // statuses at all.
    std::int64_t status = 200;
    std::string body = R"({"version":1,"accountId":"a"})";
    // When set, it wins over status and body.
    std::optional<platform::http::HttpError> failure;
    std::vector<platform::http::HttpRequest> sent;

    platform::http::HttpResponse send(const platform::http::HttpRequest& request) override {
        // Recorded before the throw, so failed calls count in sent as well.
        sent.push_back(request);
        if (failure) throw *failure;
        platform::http::HttpResponse response;
        response.status = status;
        response.body.assign(body.begin(), body.end());
        return response;
    }
};

TEST_F(CoordinatorAccountIdentityClientTest, TheRequestCarriesItsMethodHeadersTimeoutAndLimit) {
    // The test keeps its own pointer to the session it hands to the client, and reads sent through
    // it after the call.
    auto session = std::make_shared<CoordinatorIdentityScriptedSession>();
    const CoordinatorAccountIdentityClient c(url("https://coord.example:8443/base/?q=1#f"), secret, session);
    EXPECT_EQ(c.session(), session);
    EXPECT_EQ(c.accountID(), "a");
    ASSERT_EQ(session->sent.size(), 1u);
    const auto& request = session->sent[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.absoluteString(), "https://coord.example:8443/base/api/identity");
    // Order and spelling of the headers count here, unlike in the loopback test, which lowercases
    // and sorts them.
    EXPECT_EQ(request.headers, (std::vector<platform::http::Header>{{"Authorization", std::string("Bearer ") + secret},
                                                                    {"Accept", "application/json"}}));
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    EXPECT_EQ(request.maxBodyBytes, CoordinatorAccountIdentityClient::maxReplyBytes);
    EXPECT_EQ(request.cancellation, nullptr);
}

TEST_F(CoordinatorAccountIdentityClientTest, NoHttpStatusIsAMalformedResponseAndTransportErrorsPassUnchanged) {
    auto session = std::make_shared<CoordinatorIdentityScriptedSession>();
    const CoordinatorAccountIdentityClient c(url("https://coord.example"), secret, session);
    // 99 and 1000 lie just outside the three-digit range of HTTP statuses. The scripted body is a
    // valid identity throughout, so the status alone makes the reply malformed, and it does not
    // become rejected(99).
    for (const std::int64_t status : {0, 99, 1000, -200}) {
        session->status = status;
        EXPECT_EQ(failureOf(c).identity, Error::malformedResponse()) << status;
    }
    session->failure = HttpError(HttpError::Case::tlsFailed, "certificate refused (https://coord.example)");
    EXPECT_EQ(failureOf(c).http, session->failure);
    // Four statuses and one transport error make five calls. A retry after any of them would raise
    // the number.
    EXPECT_EQ(session->sent.size(), 5u);
}

TEST_F(CoordinatorAccountIdentityClientTest, EveryErrorTextNamesOnlyItsCase) {
    // Of these four texts only rejected carries a number. The status also takes part in equality,
    // so 403 and 404 are different errors.
    EXPECT_STREQ(Error::rejected(403).what(), "rejected(403)");
    EXPECT_STREQ(Error::malformedEndpoint().what(), "malformedEndpoint");
    EXPECT_STREQ(Error::unauthorized().what(), "unauthorized");
    EXPECT_STREQ(Error::malformedResponse().what(), "malformedResponse");
    EXPECT_EQ(Error::rejected(403).status(), 403);
    EXPECT_NE(Error::rejected(403), Error::rejected(404));
}

TEST_F(CoordinatorAccountIdentityClientTest, DefaultSessionsAreSeparateAndKeepNoCookies) {
    HttpReply withCookie = HttpReply::json(R"({"version":1,"accountId":"a"})");
    withCookie.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    // This would let a caching session repeat "a" for an hour. The first client must return "b" on
    // its second call, so it has to ask the server again.
    withCookie.headers.emplace_back("Cache-Control", "max-age=3600");
    answer(withCookie);
    const auto first = client();
    const auto second = client();
    EXPECT_NE(first.session(), nullptr);
    EXPECT_NE(first.session(), second.session());
    EXPECT_EQ(first.accountID(), "a");
    answer(HttpReply::json(R"({"version":1,"accountId":"b"})"));
    EXPECT_EQ(second.accountID(), "b");
    EXPECT_EQ(first.accountID(), "b");
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Cookie"), std::nullopt);
    // First, second and first again: each call reached the server.
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(CoordinatorAccountIdentityClientTest, TheReplyDecoderStandsAlone) {
    using Body = CoordinatorAccountIdentityClient::ResponseBody;
    const auto body = Body::decode(R"({"version":1,"accountId":"acct"})");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->version, 1);
    EXPECT_EQ(body->accountId, "acct");
    // The raw string hands the decoder the escape itself, so the accented letter exists only after
    // JSON decoding. The check for allowed characters therefore has to look at the decoded text.
    EXPECT_FALSE(Body::decode(R"({"version":1,"accountId":"a\u00e9"})"));
    // A lenient number conversion could turn true or 1.5 into 1, so both must fail and not be
    // converted.
    EXPECT_FALSE(Body::decode(R"({"version":true,"accountId":"a"})"));
    EXPECT_FALSE(Body::decode(R"({"version":1.5,"accountId":"a"})"));
    EXPECT_FALSE(Body::decode("null"));
}

}  // namespace
}  // namespace orvel::sync_model
