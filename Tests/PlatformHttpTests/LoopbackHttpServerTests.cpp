/*
 * Drives the loopback test server with a curl session over HTTP and checks how it picks a reply,
 * what it records and how it shuts down. Each test starts its own server and builds its URLs from
 * baseUrl(), so no recorded requests pass between tests. A matching route answers first, then the
 * handler, and with neither set the reply is a 404.
 */
#include "TestSupport/LoopbackHttpServer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/HttpSession.hpp"

namespace orvel::test_support {
namespace {

using platform::http::CurlHttpSession;
using platform::http::HttpRequest;

HttpRequest request(const std::string& method, const std::string& url) {
    return HttpRequest{.method = method, .url = *platform::url::Url::parse(url)};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(LoopbackHttpServer, RoutesByMethodAndEncodedPathBeforeTheFallback) {
    LoopbackHttpServer server;
    server.route("GET", "/a%2Fb", [](const RecordedRequest&) { return HttpReply::text(200, "route"); });
    server.setHandler([](const RecordedRequest& r) { return HttpReply::text(203, r.method + " " + r.target); });
    CurlHttpSession session;

    EXPECT_EQ(text(session.send(request("GET", server.baseUrl() + "/a%2Fb?q=%20")).body), "route");
    const auto fallback = session.send(request("DELETE", server.baseUrl() + "/a%2Fb"));
    EXPECT_EQ(fallback.status, 203);
    EXPECT_EQ(text(fallback.body), "DELETE /a%2Fb");
    // HEAD has no route of its own, yet it gets the GET route's 200 and not the fallback's 203.
    EXPECT_EQ(session.send(request("HEAD", server.baseUrl() + "/a%2Fb")).status, 200);

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 3u);
    for (std::size_t i = 0; i < recorded.size(); ++i) EXPECT_EQ(recorded[i].sequence, i);
    EXPECT_EQ(recorded[0].target, "/a%2Fb?q=%20");
    EXPECT_EQ(recorded[0].path, "/a%2Fb");
    for (const auto& [name, value] : recorded[0].headers) {
        EXPECT_EQ(name.find("REMOTE_"), std::string::npos);
        EXPECT_EQ(name.find("LOCAL_"), std::string::npos);
    }

    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(LoopbackHttpServer, AnUnansweredRequestIsA404) {
    LoopbackHttpServer server;
    CurlHttpSession session;
    EXPECT_EQ(session.send(request("GET", server.baseUrl() + "/nothing")).status, 404);
}

TEST(LoopbackHttpServer, HeldRepliesAreReleasedWhenTheServerStops) {
    CurlHttpSession session;
    std::thread client;
    // Zero means the client has not finished: the thread stores either the reply's status or -1 on
    // an HttpError, and both outcomes are accepted.
    std::int64_t status = 0;
    {
        LoopbackHttpServer server;
        server.setHandler([](const RecordedRequest&) { return HttpReply::text(200, "late"); });
        server.holdReplies();
        // The URL is copied because the thread can outlive the server. The session and the status
        // are captured by reference and stay alive until after the join.
        client = std::thread([&, url = server.baseUrl()] {
            try {
                status = session.send(request("GET", url + "/")).status;
            } catch (const platform::http::HttpError&) {
                status = -1;
            }
        });
        ASSERT_TRUE(server.waitForRequests(1));
    }
    client.join();
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace orvel::test_support
