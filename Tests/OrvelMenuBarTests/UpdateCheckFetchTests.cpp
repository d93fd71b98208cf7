// The update check's request against a server on 127.0.0.1 that records what
// it receives, through the real HTTP session.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateManifest.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace update_check_fetch_tests {

using orvel::orvel_menu_bar::fetchAvailableUpdate;
using orvel::orvel_menu_bar::QuillbankAvailableUpdate;
using orvel::orvel_menu_bar::QuillbankUpdateManifest;
using orvel::orvel_menu_bar::UpdateManifestError;
using orvel::platform::bundle::BundleInfo;
using orvel::platform::http::CurlHttpSession;
using orvel::platform::http::HttpError;
using orvel::platform::json::Json;
using orvel::test_support::HttpReply;
using orvel::test_support::LoopbackHttpServer;
using orvel::test_support::RecordedRequest;

// The path used when the bundle sets no ORVELUpdateManifestPath.
const std::string kManifestPath = "/downloads/Quillbank.update.json";
// Exactly 64 hexadecimal digits; the digest test cuts and extends it to get wrong lengths.
const std::string kDigest = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";

// Gives a new object per call, so a test can alter its copy freely. Build 8 is one above the 7 of
// the fixture's bundle, and there is no "channel" key, so unchanged it counts as an update on the
// default channel.
Json publishedManifest() {
    return Json{{"product", "Quillbank"},
                {"version", "1.3"},
                {"build", "8"},
                {"minimumSystemVersion", "14.0"},
                {"downloadUrl", "https://downloads.example.com/Quillbank-1.3.dmg"},
                {"sha256", kDigest},
                {"notes", Json::array({"Faster sync"})}};
}

// The headers libcurl may send of its own accord; the check adds none.
bool isTransportHeader(std::string name) {
    // Header names ignore case, so the name is lowered before the lookup. The lambda takes an
    // unsigned char because std::tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::set<std::string> names = {"host", "user-agent", "accept"};
    return names.contains(name);
}

// GoogleTest builds this anew for each test, so routes, recorded requests and bundle changes never
// leak between tests. Within a test the order is to publish a reply first and then fetch; a loop
// that reuses the fixture has to reset what it changed.
class UpdateCheckFetch : public ::testing::Test {
protected:
    // Running 1.2 (7) on the default channel.
    BundleInfo bundle = BundleInfo(Json{{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "7"}});
    // Declared before the session, so it is still there when the session is destroyed.
    LoopbackHttpServer server;
    CurlHttpSession session;

    // The handler keeps its own copy of the reply and gives it to every request for the path.
    // Loops below publish to the same path repeatedly and rely on the latest reply winning.
    void publish(HttpReply reply, const std::string& path = kManifestPath) {
        server.route("GET", path, [reply](const RecordedRequest&) { return reply; });
    }
    void publish(const Json& manifest, const std::string& path = kManifestPath) {
        publish(HttpReply::json(manifest.dump()), path);
    }

    // The slash added here is the one trailing slash that the check takes off the base.
    std::optional<QuillbankAvailableUpdate> fetch() { return fetch(server.baseUrl() + "/"); }
    std::optional<QuillbankAvailableUpdate> fetch(const std::string& base) {
        return fetchAvailableUpdate(base, bundle, session);
    }

    // Publishes the manifest with one key set (or removed, for nothing) and
    // fetches it.
    std::optional<QuillbankAvailableUpdate> fetchWith(const std::string& key, const std::optional<Json>& value) {
        auto manifest = publishedManifest();
        // Nothing removes the key altogether, whereas a Json null keeps the key with a null value;
        // the digest test uses both.
        if (value) {
            manifest[key] = *value;
        } else {
            manifest.erase(key);
        }
        publish(manifest);
        return fetch();
    }
};

// A session that answers from a script and keeps the requests it was given.
class ScriptedUpdateSession final : public orvel::platform::http::HttpSession {
public:
    orvel::platform::http::HttpResponse reply;
    // While set, it is thrown in place of the reply.
    std::optional<HttpError> failure;
    std::vector<orvel::platform::http::HttpRequest> requests;

    orvel::platform::http::HttpResponse send(const orvel::platform::http::HttpRequest& request) override {
        // Recorded before the throw, so a request that fails is still kept.
        requests.push_back(request);
        // Throws a copy, so later requests fail in the same way until the test resets `failure`.
        if (failure) throw *failure;
        return reply;
    }
};

TEST(UpdateCheckRequest, WaitsEightSecondsAndTakesAtMostSixtyFourKibibytes) {
    ScriptedUpdateSession session;
    // With a 404 the check ends in no update, so this test needs no manifest and can look at the
    // request alone.
    session.reply.status = 404;
    const BundleInfo bundle;
    EXPECT_EQ(fetchAvailableUpdate("https://drive.example.com/", bundle, session), std::nullopt);
    ASSERT_EQ(session.requests.size(), 1u);
    const auto& request = session.requests.front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.absoluteString(), "https://drive.example.com/downloads/Quillbank.update.json");
    EXPECT_EQ(request.timeout, std::chrono::seconds(8));
    // 64 * 1024 bytes, handed to the session so that it can stop reading early.
    EXPECT_EQ(request.maxBodyBytes, 65536u);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.idleTimeout.has_value());
}

TEST(UpdateCheckRequest, TransportErrorsPassThroughAndAnOversizedBodyIsADecodingError) {
    ScriptedUpdateSession session;
    const BundleInfo bundle;
    session.failure = HttpError(HttpError::Case::connectionFailed, "refused");
    try {
        (void)fetchAvailableUpdate("https://drive.example.com", bundle, session);
        // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.errorCase(), HttpError::Case::connectionFailed);
    }

    // The session's own size error must come out as a manifest error, so a caller sees an
    // oversized manifest as one kind of failure whichever layer noticed it.
    session.failure = HttpError(HttpError::Case::bodyTooLarge, "the reply body passed 65536 bytes");
    EXPECT_THROW((void)fetchAvailableUpdate("https://drive.example.com", bundle, session), UpdateManifestError);

    // A session that does not keep the limit: the decoder does.
    session.failure.reset();
    // Any other status would end the check before the body is decoded.
    session.reply.status = 200;
    std::string body = publishedManifest().dump();
    // Blanks after the JSON text leave it valid, so its length, one byte over the limit, is the
    // only thing wrong with it.
    body.resize(QuillbankUpdateManifest::maxBytes + 1, ' ');
    session.reply.body.assign(body.begin(), body.end());
    try {
        (void)fetchAvailableUpdate("https://drive.example.com", bundle, session);
        ADD_FAILURE() << "no error";
    } catch (const UpdateManifestError& error) {
        EXPECT_EQ(error.errorCase(), UpdateManifestError::Case::tooLarge);
    }
}

TEST_F(UpdateCheckFetch, OneBareGetAndTheNewerBuildItDescribes) {
    publish(publishedManifest());
    const auto update = fetch();

    // The fields in order are version, build, download address, digest and notes.
    const QuillbankAvailableUpdate expected{"1.3", "8", "https://downloads.example.com/Quillbank-1.3.dmg", kDigest,
                                            {"Faster sync"}};
    // Compares the optional with a plain value, so an empty result fails here instead of being
    // dereferenced.
    EXPECT_EQ(update, expected);
    const auto requests = server.requests();
    // Stops the test when the list is empty, since front() on an empty vector is undefined.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, kManifestPath);
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.header("Host").has_value());
    for (const auto& [name, value] : request.headers) {
        EXPECT_TRUE(isTransportHeader(name)) << "header sent: " << name << ": " << value;
    }
}

TEST_F(UpdateCheckFetch, AddressIsTheBaseWithoutOneTrailingSlashAndThePath) {
    struct Case {
        std::string baseSuffix;
        std::optional<std::string> path;  // ORVELUpdateManifestPath
        std::string target;
    };
    // Only one slash comes off: a base ending in "//" keeps one and asks for
    // "//downloads/Quillbank.update.json". A path in the base stays in front, so "/api/" gives
    // "/api/downloads/Quillbank.update.json", and the query of a configured path is sent along.
    const std::vector<Case> cases = {
        {"", {}, kManifestPath},
        {"/", {}, kManifestPath},
        {"//", {}, "/" + kManifestPath},
        {"/api/", {}, "/api" + kManifestPath},
        {"/api", "/releases/q.json?channel=x", "/api/releases/q.json?channel=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseSuffix + " + " + c.path.value_or("<default>"));
        Json values = bundle.values();
        // `bundle` carries over from case to case, so a path set by an earlier one has to go
        // first.
        values.erase("ORVELUpdateManifestPath");
        if (c.path) values["ORVELUpdateManifestPath"] = *c.path;
        bundle = BundleInfo(values);
        // Makes the count of one below refer to this case alone.
        server.clearRequests();
        EXPECT_EQ(fetch(server.baseUrl() + c.baseSuffix), std::nullopt);  // nothing published there
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests.front().target, c.target);
    }
}

TEST_F(UpdateCheckFetch, NoUsableBaseSendsNothing) {
    // With a manifest in place, a request that got through to this server would find an update and
    // be counted.
    publish(publishedManifest());
    const auto port = std::to_string(server.port());
    for (const std::optional<std::string>& base : std::vector<std::optional<std::string>>{
             std::nullopt, "", "  \n", "http://192.0.2.1:" + port, "https://quillbank-drive.local"}) {
        SCOPED_TRACE(base.value_or("<none>"));
        // Called directly because fetch() takes a string and cannot pass on an absent base. A
        // request that failed on the way would throw, so getting nothing back means the base was
        // turned down beforehand, including the https one with a .local host.
        EXPECT_EQ(fetchAvailableUpdate(base, bundle, session), std::nullopt);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(UpdateCheckFetch, AnyStatusButOkIsNoUpdateAndNoRedirectIsFollowed) {
    // What a redirect would lead to: a newer build.
    publish(publishedManifest(), "/moved.json");
    const std::string moved = server.baseUrl() + "/moved.json";
    const auto redirect = [&](int status) {
        HttpReply reply = HttpReply::text(status, "");
        reply.headers.emplace_back("Location", moved);
        return reply;
    };
    // The 500 and 201 replies carry a complete manifest for a newer build, so a check that read
    // the body without regard to the status would report an update.
    const auto manifest = publishedManifest().dump();
    const std::vector<HttpReply> replies = {
        HttpReply::text(304, ""),  HttpReply::text(404, "<html>Not Found</html>"),
        HttpReply::text(500, manifest, "application/json"),
        HttpReply::text(201, manifest, "application/json"),
        HttpReply::text(204, ""),  redirect(301),
        redirect(302),             redirect(307),
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.status);
        server.clearRequests();
        publish(reply);
        EXPECT_EQ(fetch(), std::nullopt);
        const auto requests = server.requests();
        // A followed redirect would show up as a second request, for /moved.json.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests.front().target, kManifestPath);
    }
}

TEST_F(UpdateCheckFetch, ServerThatHoldsItsReplyPastTheTimeoutThrows) {
    // The request's own limit is 8 s; this session cuts every request sooner.
    CurlHttpSession::Options options;
    // Far below the request's 8 s, so the test takes a fraction of a second and the session's
    // limit is the one that strikes.
    options.totalTimeout = std::chrono::milliseconds(300);
    CurlHttpSession impatient(options);
    publish(publishedManifest());
    // Must come before the fetch, which would otherwise be answered at once.
    server.holdReplies();
    try {
        (void)fetchAvailableUpdate(server.baseUrl(), bundle, impatient);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.errorCase(), HttpError::Case::timedOut) << error.what();
    }
    server.releaseReplies();
    // The timeout is reported after a single attempt, without a retry.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(UpdateCheckFetch, ManifestThatDoesNotDecodeThrows) {
    struct Case {
        std::string name;
        HttpReply reply;
        UpdateManifestError::Case expected;
    };
    // Removes one key and leaves the rest valid, so the error can only be about that key.
    const auto without = [](const char* key) {
        auto manifest = publishedManifest();
        manifest.erase(key);
        return HttpReply::json(manifest.dump());
    };
    auto numericBuild = publishedManifest();
    // The number 8 in place of the string "8": it must be refused as a wrong type, not converted.
    numericBuild["build"] = 8;
    // Valid JSON, one byte past the limit.
    std::string oversized = publishedManifest().dump();
    oversized.resize(QuillbankUpdateManifest::maxBytes + 1, ' ');
    HttpReply oversizedChunked = HttpReply::json(oversized);
    // A chunked reply announces no length, so the excess can only be noticed while the body is
    // being read. The plain oversized reply covers the announced length.
    oversizedChunked.chunked = true;
    const std::vector<Case> cases = {
        {"not JSON", HttpReply::text(200, "<html>hello</html>", "text/html"), UpdateManifestError::Case::invalidJson},
        {"empty", HttpReply::json(""), UpdateManifestError::Case::invalidJson},
        {"no version", without("version"), UpdateManifestError::Case::missingKey},
        {"no build", without("build"), UpdateManifestError::Case::missingKey},
        {"no downloadUrl", without("downloadUrl"), UpdateManifestError::Case::missingKey},
        {"build a number", HttpReply::json(numericBuild.dump()), UpdateManifestError::Case::wrongType},
        {"over 64 KiB, length announced", HttpReply::json(oversized), UpdateManifestError::Case::tooLarge},
        {"over 64 KiB, chunked", oversizedChunked, UpdateManifestError::Case::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.reply);
        try {
            (void)fetch();
            ADD_FAILURE() << "no error";
        } catch (const UpdateManifestError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << error.what();
        }
    }
}

TEST_F(UpdateCheckFetch, BodyOfExactlySixtyFourKibibytesIsRead) {
    std::string body = publishedManifest().dump();
    // The limit is inclusive: a body of exactly maxBytes is read, and the one byte more used in
    // the tests above is refused.
    body.resize(QuillbankUpdateManifest::maxBytes, ' ');
    publish(HttpReply::json(body));
    EXPECT_NE(fetch(), std::nullopt);
}

TEST_F(UpdateCheckFetch, ChannelMustMatchLetterForLetter) {
    struct Case {
        std::optional<std::string> running;   // ORVELUpdateChannel
        std::optional<std::string> manifest;  // "channel"
        bool found;
    };
    // An absent channel stands for "compatibility" on either side, which is why a bundle without
    // one accepts a manifest that names it, and the reverse. The comparison is exact: a capital
    // letter or a trailing blank is enough for no update, and a "beta" bundle does not fall back
    // to a manifest without a channel.
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{}, "compatibility", true},
        {"compatibility", {}, true},
        {{}, "Compatibility", false},
        {{}, "compatibility ", false},
        {{}, "beta", false},
        {"beta", {}, false},
        {"beta", "beta", true},
        {"beta", "Beta", false},
        {"", "", true},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running.value_or("<absent>") + " / " + c.manifest.value_or("<absent>"));
        Json values = bundle.values();
        // The bundle still holds the channel of the previous case; without this an absent one
        // could not be tested after it.
        values.erase("ORVELUpdateChannel");
        if (c.running) values["ORVELUpdateChannel"] = *c.running;
        bundle = BundleInfo(values);
        const auto update = fetchWith("channel", c.manifest ? std::optional<Json>(*c.manifest) : std::nullopt);
        EXPECT_EQ(update.has_value(), c.found);
    }
}

TEST_F(UpdateCheckFetch, BuildNotNewerIsNoUpdate) {
    auto manifest = publishedManifest();
    // The build alone decides. Version 1.2.0 with the running build 7 is no update, while the
    // lower version 1.1 with build 8 is one.
    manifest["version"] = "1.2.0";
    manifest["build"] = "7";
    publish(manifest);
    EXPECT_EQ(fetch(), std::nullopt);
    manifest["version"] = "1.1";
    manifest["build"] = "8";
    publish(manifest);
    // value() throws on an empty optional, which GoogleTest reports as a failure.
    EXPECT_EQ(fetch().value().version, "1.1");
}

TEST_F(UpdateCheckFetch, DownloadAddressResolvesAgainstTheManifestAndMustBeSafeToOpen) {
    const std::string local = server.baseUrl();
    struct Case {
        std::string downloadUrl;
        std::optional<std::string> resolved;  // none: no update
    };
    // The manifest lies in /downloads/, so a bare file name lands in that folder, "../" climbs to
    // the root, and a leading slash replaces the whole path; query and fragment are kept. An
    // absolute address passes with https and a host, or with plain http to a loopback host. A
    // refused address yields no update and no exception.
    const std::vector<Case> cases = {
        // Relative: into the manifest's folder (plain http, but to loopback).
        {"Quillbank-1.3.dmg", local + "/downloads/Quillbank-1.3.dmg"},
        {"../Quillbank-1.3.dmg", local + "/Quillbank-1.3.dmg"},
        {"/files/Q.dmg?v=1#x", local + "/files/Q.dmg?v=1#x"},
        {"https://downloads.example.com/Q.dmg", "https://downloads.example.com/Q.dmg"},
        {"http://127.0.0.1:9/Q.dmg", "http://127.0.0.1:9/Q.dmg"},
        {"http://[::1]:9/Q.dmg", "http://[::1]:9/Q.dmg"},
        {"http://localhost/Q.dmg", "http://localhost/Q.dmg"},
        // Scheme-relative takes the manifest's http to a public host.
        {"//downloads.example.com/Q.dmg", std::nullopt},
        {"http://downloads.example.com/Q.dmg", std::nullopt},
        {"file:///Applications/Quillbank.app", std::nullopt},
        {"ftp://downloads.example.com/Q.dmg", std::nullopt},
        {"quillbank-auth://callback?token=x", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https:///Q.dmg", std::nullopt},
        // Does not parse.
        {"https://downloads example.com/Q.dmg", std::nullopt},
        {"Quillbank 1.3.dmg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.downloadUrl);
        const auto update = fetchWith("downloadUrl", Json(c.downloadUrl));
        if (c.resolved) {
            // Ends the test before the next line would dereference an empty optional.
            ASSERT_TRUE(update.has_value());
            EXPECT_EQ(update->downloadURL, *c.resolved);
        } else {
            EXPECT_EQ(update, std::nullopt);
        }
    }
}

// Upper- and lower-case hexadecimal digits are both accepted, and the
// digest travels as published.
TEST_F(UpdateCheckFetch, DigestMissingOrMalformedIsNoUpdate) {
    const std::string upper = "2C26B46B68FFC68FF99B453C1D30413413422D706483BFA0F98A5E886266E7AE";
    struct Case {
        std::string name;
        std::optional<Json> sha256;
        bool found;
    };
    // The bad values differ from a good digest in one respect each: substr(1) drops a digit to
    // give 63, and adding "z" brings it back to 64 characters with one that is not hexadecimal.
    // Blanks around a digest are not trimmed. Unlike a missing version or build, which throws, a
    // missing digest just gives no update.
    const std::vector<Case> cases = {
        {"lower case", Json(kDigest), true},
        {"upper case", Json(upper), true},
        {"missing", std::nullopt, false},
        {"null", Json(nullptr), false},
        {"empty", Json(""), false},
        {"63 digits", Json(kDigest.substr(1)), false},
        {"65 digits", Json(kDigest + "a"), false},
        {"not hexadecimal", Json(kDigest.substr(1) + "z"), false},
        {"surrounded by blanks", Json(" " + kDigest + " "), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto update = fetchWith("sha256", c.sha256);
        ASSERT_EQ(update.has_value(), c.found);
        if (c.found) {
            // Compares with the published string, so the upper-case digest must come back in upper
            // case. The key is present in the cases that reach this line.
            EXPECT_EQ(update->sha256, c.sha256->get<std::string>());
        }
    }
}

TEST_F(UpdateCheckFetch, NotesAbsentGiveAnEmptyList) {
    // Notes are optional: removing them still leaves an update, unlike removing the digest.
    const auto update = fetchWith("notes", std::nullopt);
    ASSERT_TRUE(update.has_value());
    EXPECT_TRUE(update->notes.empty());
}

}  // namespace update_check_fetch_tests
