#include "Platform/Http/HttpSession.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/LoopbackHttpServer.hpp"

namespace orvel::platform::http {
namespace {

using test_support::HttpReply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

url::Url urlOf(const std::string& text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) throw std::invalid_argument("bad test URL " + text);
    return *parsed;
}

HttpRequest get(const std::string& url, std::vector<Header> headers = {}) {
    return HttpRequest{.method = "GET", .url = urlOf(url), .headers = std::move(headers)};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

HttpError::Case failureOf(HttpSession& session, const HttpRequest& request) {
    try {
        session.send(request);
    } catch (const HttpError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "the request succeeded";
    return HttpError::Case::transport;
}

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(CurlHttpSession, SendsExactlyTheRequestHeadersAndReturnsStatusHeadersAndBody) {
    LoopbackHttpServer server;
    server.route("GET", "/api/drive/r/tree", [](const RecordedRequest&) {
        HttpReply reply = HttpReply::json(R"({"ok":true})");
        reply.status = 201;
        reply.headers.emplace_back("X-Reply-Tag", "seven");
        return reply;
    });
    CurlHttpSession session;
    const auto response = session.send(get(server.baseUrl() + "/api/drive/r/tree?depth=1",
                                           {{"Authorization", "Bearer abc"}, {"X-Orvel-Client", "drive 1.0"}}));

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(text(response.body), R"({"ok":true})");
    EXPECT_EQ(response.header("X-REPLY-TAG"), "seven");
    EXPECT_EQ(response.header("content-type"), "application/json");
    for (const auto& [name, value] : response.headers) EXPECT_EQ(name, lower(name));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/drive/r/tree?depth=1");
    std::vector<std::pair<std::string, std::string>> received;
    for (const auto& [name, value] : requests[0].headers) {
        if (lower(name) != "host") received.emplace_back(lower(name), value);
    }
    std::sort(received.begin(), received.end());
    const std::vector<std::pair<std::string, std::string>> sent = {{"authorization", "Bearer abc"},
                                                                   {"x-orvel-client", "drive 1.0"}};
    EXPECT_EQ(received, sent);
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(CurlHttpSession, SendsThePathAsWrittenWithoutDecodingOrDotRemoval) {
    LoopbackHttpServer server;
    CurlHttpSession session;
    const auto response = session.send(get(server.baseUrl() + "/api/drive/%2E%2E/a%2Fb"));
    EXPECT_EQ(response.status, 404);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/drive/%2E%2E/a%2Fb");

    // The request goes to the very path its URL holds, dot segments and
    // empty segments included: what a caller checked is what is sent.
    for (const std::string target : {"/api/folders/../members", "/a/./b", "/a/..", "//api/identity", "/x/.%2E/y"}) {
        server.clearRequests();
        session.send(get(server.baseUrl() + target));
        ASSERT_EQ(server.requestCount(), 1u) << target;
        EXPECT_EQ(server.requests()[0].target, target);
    }
}

TEST(CurlHttpSession, SendsTheMethodAndBodyOfAWrite) {
    LoopbackHttpServer server;
    server.setHandler([](const RecordedRequest& request) { return HttpReply::text(200, request.body); });
    CurlHttpSession session;
    HttpRequest request = get(server.baseUrl() + "/objects/1", {{"Content-Type", "application/octet-stream"}});
    request.method = "PUT";
    request.body = {'a', 'b', 0, 'c'};
    const auto response = session.send(request);
    EXPECT_EQ(response.body, request.body);
    const auto recorded = server.requests().at(0);
    EXPECT_EQ(recorded.method, "PUT");
    EXPECT_EQ(recorded.header("Content-Length"), "4");
    EXPECT_FALSE(recorded.header("Expect"));
}

TEST(CurlHttpSession, ReturnsARedirectWithoutFollowingIt) {
    LoopbackHttpServer server;
    server.route("GET", "/start", [&server](const RecordedRequest&) {
        HttpReply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", server.baseUrl() + "/elsewhere");
        return reply;
    });
    CurlHttpSession session;
    const auto response = session.send(get(server.baseUrl() + "/start"));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("location"), server.baseUrl() + "/elsewhere");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/start");
}

TEST(CurlHttpSession, AHeldReplyPastTheTimeoutIsTimedOut) {
    LoopbackHttpServer server;
    server.holdReplies();
    CurlHttpSession session;
    HttpRequest request = get(server.baseUrl() + "/slow");
    request.timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(failureOf(session, request), HttpError::Case::timedOut);
    server.releaseReplies();
}

HttpError httpFailureOf(HttpSession& session, const HttpRequest& request) {
    try {
        session.send(request);
    } catch (const HttpError& error) {
        return error;
    }
    ADD_FAILURE() << "the request succeeded";
    return HttpError(HttpError::Case::transport, "none");
}

TEST(CurlHttpSession, ARequestWaitingPastItsIdleLimitIsTimedOut) {
    LoopbackHttpServer server;
    server.holdReplies();
    CurlHttpSession session;
    HttpRequest request = get(server.baseUrl() + "/idle");
    request.timeout = std::chrono::minutes(5);
    request.idleTimeout = std::chrono::milliseconds(300);
    const auto error = httpFailureOf(session, request);
    EXPECT_EQ(error.errorCase(), HttpError::Case::timedOut);
    EXPECT_NE(error.detail().find("idle for more than 300 ms"), std::string::npos) << error.detail();
    server.releaseReplies();
}

TEST(CurlHttpSession, TheSessionsLimitsApplyWhenShorterThanTheRequests) {
    LoopbackHttpServer server;
    server.holdReplies();
    CurlHttpSession::Options idleOptions;
    idleOptions.idleTimeout = std::chrono::milliseconds(300);
    CurlHttpSession idle(idleOptions);
    HttpRequest request = get(server.baseUrl() + "/idle");
    request.timeout = std::chrono::minutes(5);
    request.idleTimeout = std::chrono::minutes(5);
    const auto idleError = httpFailureOf(idle, request);
    EXPECT_EQ(idleError.errorCase(), HttpError::Case::timedOut);
    EXPECT_NE(idleError.detail().find("idle for more than 300 ms"), std::string::npos) << idleError.detail();

    CurlHttpSession::Options totalOptions;
    totalOptions.totalTimeout = std::chrono::milliseconds(300);
    CurlHttpSession total(totalOptions);
    request.idleTimeout.reset();
    EXPECT_EQ(failureOf(total, request), HttpError::Case::timedOut);
    server.releaseReplies();
}

TEST(CurlHttpSession, CancellingStopsATransferUnderWay) {
    LoopbackHttpServer server;
    server.holdReplies();
    CurlHttpSession session;
    auto cancellation = std::make_shared<HttpCancellation>();
    HttpRequest request = get(server.baseUrl() + "/held");
    request.timeout = std::chrono::minutes(5);
    request.cancellation = cancellation;
    std::optional<HttpError::Case> failure;
    std::thread sender([&] { failure = failureOf(session, request); });
    ASSERT_TRUE(server.waitForRequests(1));
    cancellation->cancel();
    sender.join();
    EXPECT_EQ(failure, HttpError::Case::cancelled);
    server.releaseReplies();
}

TEST(CurlHttpSession, ACancelledRequestIsNeverSent) {
    LoopbackHttpServer server;
    CurlHttpSession session;
    auto cancellation = std::make_shared<HttpCancellation>();
    cancellation->cancel();
    HttpRequest request = get(server.baseUrl() + "/never");
    request.cancellation = cancellation;
    EXPECT_EQ(failureOf(session, request), HttpError::Case::cancelled);
    EXPECT_EQ(server.requestCount(), 0u);
}

struct BodyLimitCase {
    const char* name;
    std::size_t bodyBytes;
    bool chunked;
    std::optional<std::size_t> announced;
    std::optional<HttpError::Case> failure;  // none: the body arrives whole
};

void PrintTo(const BodyLimitCase& c, std::ostream* os) { *os << c.name; }

class BodyLimit : public ::testing::TestWithParam<BodyLimitCase> {};

TEST_P(BodyLimit, AcceptsUpToTheLimitAndAbandonsBeyond) {
    const auto& c = GetParam();
    constexpr std::size_t kLimit = 100000;
    LoopbackHttpServer server;
    auto body = std::make_shared<const std::string>(c.bodyBytes, 'x');
    server.setHandler([&](const RecordedRequest&) {
        HttpReply reply;
        reply.sharedBody = body;
        reply.chunked = c.chunked;
        reply.contentLength = c.announced;
        return reply;
    });
    CurlHttpSession session;
    HttpRequest request = get(server.baseUrl() + "/blob");
    request.maxBodyBytes = kLimit;
    if (c.failure) {
        EXPECT_EQ(failureOf(session, request), *c.failure);
    } else {
        const auto response = session.send(request);
        EXPECT_EQ(response.body.size(), c.bodyBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BodyLimit,
    ::testing::Values(
        BodyLimitCase{"ExactlyTheLimit", 100000, false, std::nullopt, std::nullopt},
        BodyLimitCase{"ExactlyTheLimitChunked", 100000, true, std::nullopt, std::nullopt},
        BodyLimitCase{"OneByteOver", 100001, false, std::nullopt, HttpError::Case::bodyTooLarge},
        BodyLimitCase{"OneByteOverChunked", 100001, true, std::nullopt, HttpError::Case::bodyTooLarge},
        BodyLimitCase{"FarOverChunked", 5000000, true, std::nullopt, HttpError::Case::bodyTooLarge},
        // Refused on the announced length alone: the server sends far less
        // than it announces, so reading on would end in a cut transfer.
        BodyLimitCase{"AnnouncedOverButShort", 10, false, std::size_t{1} << 30, HttpError::Case::bodyTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurlHttpSession, AnAnnouncedBodyIsHeldInOneAllocation) {
    LoopbackHttpServer server;
    auto body = std::make_shared<const std::string>(std::size_t{6} << 20, 'y');
    server.setHandler([&](const RecordedRequest&) {
        HttpReply reply;
        reply.sharedBody = body;
        return reply;
    });
    CurlHttpSession session;
    const auto response = session.send(get(server.baseUrl() + "/large"));
    ASSERT_EQ(response.body.size(), body->size());
    EXPECT_EQ(response.body.capacity(), body->size());
    EXPECT_TRUE(std::equal(response.body.begin(), response.body.end(), body->begin()));
}

TEST(CurlHttpSession, AHeadReplyAnnouncingALargeBodyIsNoBodyPastTheLimit) {
    LoopbackHttpServer server;
    auto body = std::make_shared<const std::string>(200000, 'z');
    server.setHandler([&](const RecordedRequest&) {
        HttpReply reply;
        reply.sharedBody = body;
        return reply;
    });
    CurlHttpSession session;
    HttpRequest request = get(server.baseUrl() + "/blob");
    request.method = "HEAD";
    request.maxBodyBytes = 100;
    const auto response = session.send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-length"), "200000");
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(CurlHttpSession, KeepsNoCookies) {
    LoopbackHttpServer server;
    server.setHandler([](const RecordedRequest&) {
        HttpReply reply = HttpReply::text(200, "ok");
        reply.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
        return reply;
    });
    CurlHttpSession session;
    session.send(get(server.baseUrl() + "/one"));
    session.send(get(server.baseUrl() + "/two"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("Cookie"));
}

TEST(CurlHttpSession, IgnoresAProxyFromTheEnvironment) {
    LoopbackHttpServer server;
    server.setHandler([](const RecordedRequest&) { return HttpReply::text(200, "direct"); });
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    ::setenv("ALL_PROXY", deadProxy.c_str(), 1);
    CurlHttpSession session;
    std::optional<HttpResponse> response;
    try {
        response = session.send(get(server.baseUrl() + "/"));
    } catch (const HttpError& error) {
        ADD_FAILURE() << error.what();
    }
    ::unsetenv("http_proxy");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(response);
    EXPECT_EQ(text(response->body), "direct");
}

TEST(CurlHttpSession, AClosedPortIsConnectionFailed) {
    CurlHttpSession session;
    EXPECT_EQ(failureOf(session, get("http://127.0.0.1:" + std::to_string(closedPort()) + "/")),
              HttpError::Case::connectionFailed);
}

TEST(CurlHttpSession, HttpsToAPlainHttpPortFails) {
    LoopbackHttpServer server;
    CurlHttpSession session;
    const auto failure = failureOf(session, get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_TRUE(failure == HttpError::Case::tlsFailed || failure == HttpError::Case::connectionFailed)
        << HttpError::caseName(failure);
}

TEST(CurlHttpSession, RefusesWhatItCannotSendWithoutConnecting) {
    LoopbackHttpServer server;
    const std::string port = std::to_string(server.port());
    CurlHttpSession session;
    std::vector<HttpRequest> refused = {
        get("file:///etc/passwd"),
        get("ftp://127.0.0.1:" + port + "/x"),
        get("gopher://127.0.0.1:" + port + "/x"),
        get("http:///nohost"),
        get(server.baseUrl() + "/", {{"X-Split", "a\r\nInjected: yes"}}),
        get(server.baseUrl() + "/", {{"Bad Name", "v"}}),
        get(server.baseUrl() + "/", {{"", "v"}}),
    };
    HttpRequest badMethod = get(server.baseUrl() + "/");
    badMethod.method = "GET /x";
    refused.push_back(badMethod);
    HttpRequest getWithBody = get(server.baseUrl() + "/");
    getWithBody.body = {'x'};
    refused.push_back(getWithBody);
    for (const auto& request : refused) {
        EXPECT_EQ(failureOf(session, request), HttpError::Case::invalidRequest) << request.url.absoluteString();
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// libcurl reads a zero limit as no limit at all: a request asked to wait no
// time would wait forever. Every limit must be above zero.
TEST(CurlHttpSession, ATimeoutOfZeroOrLessIsRefusedBeforeConnecting) {
    LoopbackHttpServer server;
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        std::optional<std::chrono::milliseconds> idleTimeout;
        CurlHttpSession::Options options;
    };
    const auto sessionWith = [](auto change) {
        CurlHttpSession::Options options;
        change(options);
        return options;
    };
    const std::chrono::milliseconds zero{0};
    const std::chrono::milliseconds minute{60000};
    const std::vector<Case> cases{
        {"request timeout 0", zero, std::nullopt, {}},
        {"request timeout -1", std::chrono::milliseconds(-1), std::nullopt, {}},
        {"request idle 0", minute, zero, {}},
        {"session total 0", minute, std::nullopt, sessionWith([&](auto& o) { o.totalTimeout = zero; })},
        {"session idle 0", minute, std::nullopt, sessionWith([&](auto& o) { o.idleTimeout = zero; })},
        {"session connect 0", minute, std::nullopt, sessionWith([&](auto& o) { o.connectTimeout = zero; })},
    };
    for (const auto& c : cases) {
        CurlHttpSession session(c.options);
        HttpRequest request = get(server.baseUrl() + "/limits");
        request.timeout = c.timeout;
        request.idleTimeout = c.idleTimeout;
        EXPECT_EQ(failureOf(session, request), HttpError::Case::invalidRequest) << c.name;
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(CurlHttpSession, NoErrorTextHoldsAHeaderValue) {
    LoopbackHttpServer server;
    server.holdReplies();
    server.setHandler([](const RecordedRequest&) {
        HttpReply reply;
        reply.sharedBody = std::make_shared<const std::string>(1000, 'x');
        return reply;
    });
    const std::vector<Header> secret = {{"Authorization", "Bearer SECRET-TOKEN"}};
    const std::string port = std::to_string(server.port());
    std::vector<HttpRequest> failing = {
        get("http://127.0.0.1:" + std::to_string(closedPort()) + "/", secret),
        get("https://127.0.0.1:" + port + "/", secret),
        get("ftp://127.0.0.1:" + port + "/", secret),
        get(server.baseUrl() + "/", {{"Authorization", "Bearer SECRET-TOKEN\r\n"}}),
        get(server.baseUrl() + "/", {{"Bad Name", "SECRET-TOKEN"}}),
        get("http://user:SECRET-TOKEN@127.0.0.1:" + std::to_string(closedPort()) + "/SECRET-TOKEN?t=SECRET-TOKEN",
            secret),
    };
    HttpRequest slow = get(server.baseUrl() + "/", secret);
    slow.timeout = std::chrono::milliseconds(200);
    failing.push_back(slow);

    CurlHttpSession session;
    std::size_t failures = 0;
    for (const auto& request : failing) {
        try {
            session.send(request);
        } catch (const HttpError& error) {
            ++failures;
            for (const std::string& shown : {std::string(error.what()), error.detail(), error.localizedDescription()}) {
                EXPECT_EQ(shown.find("SECRET-TOKEN"), std::string::npos) << shown;
                EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
            }
        }
    }
    EXPECT_EQ(failures, failing.size());
    server.releaseReplies();

    HttpRequest tooLarge = get(server.baseUrl() + "/", secret);
    tooLarge.maxBodyBytes = 10;
    try {
        session.send(tooLarge);
        ADD_FAILURE() << "a body past its limit was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.errorCase(), HttpError::Case::bodyTooLarge);
        EXPECT_EQ(std::string(error.what()).find("SECRET-TOKEN"), std::string::npos);
    }
}

TEST(CurlHttpSession, OneSessionServesSixteenThreadsAtOnce) {
    LoopbackHttpServer server;
    server.setHandler([](const RecordedRequest& request) { return HttpReply::text(200, request.path); });
    server.holdReplies();
    const auto session = makeDefaultHttpSession();
    constexpr int kThreads = 16;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string path = "/item/" + std::to_string(i);
            try {
                const auto response = session->send(get(server.baseUrl() + path));
                if (response.status == 200 && text(response.body) == path) ++succeeded;
            } catch (const HttpError&) {
            }
        });
    }
    // All sixteen are in flight before the first reply.
    EXPECT_TRUE(server.waitForRequests(kThreads));
    server.releaseReplies();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), kThreads);
}

struct DescriptionCase {
    HttpError::Case errorCase;
    const char* name;
};

TEST(HttpError, EveryCaseHasANameAndAOneLineDescription) {
    const std::vector<DescriptionCase> cases = {
        {HttpError::Case::invalidRequest, "invalidRequest"}, {HttpError::Case::connectionFailed, "connectionFailed"},
        {HttpError::Case::timedOut, "timedOut"},             {HttpError::Case::tlsFailed, "tlsFailed"},
        {HttpError::Case::bodyTooLarge, "bodyTooLarge"},     {HttpError::Case::cancelled, "cancelled"},
        {HttpError::Case::transport, "transport"},
    };
    for (const auto& c : cases) {
        const HttpError error(c.errorCase, "detail");
        EXPECT_STREQ(HttpError::caseName(c.errorCase), c.name);
        EXPECT_EQ(error.errorCase(), c.errorCase);
        EXPECT_EQ(error.detail(), "detail");
        EXPECT_EQ(std::string(error.what()), std::string(c.name) + ": detail");
        const auto description = error.localizedDescription();
        EXPECT_FALSE(description.empty());
        EXPECT_EQ(description.find('\n'), std::string::npos);
        EXPECT_EQ(description.back(), '.');
    }
    EXPECT_EQ(HttpError(HttpError::Case::timedOut, "x").localizedDescription(), "The request timed out.");
    EXPECT_EQ(HttpError(HttpError::Case::timedOut, "x"), HttpError(HttpError::Case::timedOut, "x"));
}

TEST(HttpMessages, HeaderLookupIgnoresCaseAndTakesTheFirst) {
    HttpResponse response;
    response.headers = {{"etag", "\"1\""}, {"set", "a"}, {"set", "b"}};
    EXPECT_EQ(response.header("ETag"), "\"1\"");
    EXPECT_EQ(response.header("SET"), "a");
    EXPECT_FALSE(response.header("missing"));
    const HttpRequest request = get("http://a/", {{"Authorization", "Bearer x"}});
    EXPECT_EQ(request.header("authorization"), "Bearer x");
}

}  // namespace
}  // namespace orvel::platform::http
