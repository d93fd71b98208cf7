/*
 * Checks how a sign-in callback URL becomes a coordinator address, token, account and state, and
 * which coordinator addresses are accepted at all. Callback cases mostly start from one valid
 * query, swap a single item with withItem and send the result through parsed, so that a refusal
 * points at that item. The account, state and value checks are also called directly, for inputs
 * that a URL cannot carry or that would be refused earlier. The second fixture gives URLs and bare
 * host names straight to the endpoint check, without a callback around them. The fixtures keep no
 * changing state, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "OrvelSyncModel/ApiBase.hpp"

namespace orvel::sync_model {
namespace {

class DesktopEnrollCallbackTest : public ::testing::Test {
protected:
    using Url = platform::url::Url;

    static constexpr const char* coordinator = "coordinator=https%3A%2F%2Fcoord.example.com%2Fbase";
    // The word SECRET inside the token is what the log and printout test searches for, so it must
    // stay in this value.
    static constexpr const char* token = "token=tok_SECRET-7f3a";
    static constexpr const char* account = "account=acct-1";
    // Exactly 16 characters, the shortest state the grammar accepts; cutting one off would make
    // the tests built on the valid query fail.
    static constexpr const char* state = "state=0123456789abcdef";

    static std::string validQuery() {
        return std::string(coordinator) + "&" + token + "&" + account + "&" + state;
    }

    // The callback of `prefix` + `query`; nothing when the URL itself does
    // not parse, so a case can never pass by failing earlier than meant.
    static std::optional<DesktopEnrollCallback> parsed(const std::string& query,
                                                       const std::string& prefix = "quillbank-auth://enroll?") {
        // The prefix already ends in "?" and the query is appended as it is, so callers must
        // percent-encode whatever a URL may not contain.
        const auto url = Url::parse(prefix + query);
        EXPECT_TRUE(url) << prefix + query;
        // EXPECT_TRUE records the failure but does not leave the function, so this return keeps
        // the empty optional from being dereferenced below. The test fails even where the caller
        // expects a refusal.
        if (!url) return std::nullopt;
        return DesktopEnrollCallback::parse(*url);
    }

    // The valid query with the item called `name` replaced by `item`.
    static std::string withItem(const std::string& name, const std::string& item) {
        // The replacement goes in raw and in the same position, and it need not have a value or
        // even the same name: withItem("token", "token") gives
        // "coordinator=...&token&account=acct-1&state=...". A name that matches none of the four
        // leaves the query valid and unchanged, so a misspelt name would test nothing.
        std::string query;
        for (const char* part : {coordinator, token, account, state}) {
            const std::string text = part;
            if (!query.empty()) query += "&";
            // Comparing with the "=" included matches the whole item name instead of a mere
            // beginning of it.
            query += text.starts_with(name + "=") ? item : text;
        }
        return query;
    }
};

TEST_F(DesktopEnrollCallbackTest, ParsesAValidCallbackWithDecodedValues) {
    const auto callback = parsed(validQuery());
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->coordinatorURL.absoluteString(), "https://coord.example.com/base");
    EXPECT_EQ(callback->token, "tok_SECRET-7f3a");
    EXPECT_EQ(callback->accountID, "acct-1");
    EXPECT_EQ(callback->state, "0123456789abcdef");
    const auto expectedURL = Url::parse("https://coord.example.com/base");
    ASSERT_TRUE(expectedURL);
    // The field checks above show which value is wrong; this one also covers the constructor's
    // argument order and the equality operator.
    EXPECT_EQ(*callback, DesktopEnrollCallback(*expectedURL, "tok_SECRET-7f3a", "acct-1", "0123456789abcdef"));
    EXPECT_EQ(DesktopEnrollCallback::callbackScheme, "quillbank-auth");
    EXPECT_EQ(DesktopEnrollCallback::callbackHost, "enroll");
}

TEST_F(DesktopEnrollCallbackTest, SchemeAndHostCompareWithoutCaseAndNothingElseIsACallback) {
    EXPECT_TRUE(parsed(validQuery(), "QUILLBANK-AUTH://ENROLL?"));
    EXPECT_TRUE(parsed(validQuery(), "Quillbank-Auth://Enroll/?"));
    // Each prefix misses in one way: another host, no authority at all so that "enroll" is only a
    // path, an empty host, a shorter scheme, a web scheme with the right host, and a host that
    // merely begins with "enroll". The query is valid throughout, so only the prefix can cause the
    // refusal.
    for (const char* prefix : {"quillbank-auth://other?", "quillbank-auth:enroll?", "quillbank-auth:///?",
                               "quillbank://enroll?", "https://enroll?", "quillbank-auth://enroll.example?"}) {
        EXPECT_FALSE(parsed(validQuery(), prefix)) << prefix;
    }
    EXPECT_FALSE(parsed("", "quillbank-auth://enroll?"));
    // A URL without "?" has no query, which differs from the empty query tested just above; both
    // lack the required items and must be refused without a crash.
    const auto noQuery = Url::parse("quillbank-auth://enroll");
    ASSERT_TRUE(noQuery);
    EXPECT_FALSE(DesktopEnrollCallback::parse(*noQuery));
}

TEST_F(DesktopEnrollCallbackTest, RepeatedValuelessAndForeignItems) {
    // A token without "=" is skipped; with no other token the callback fails.
    EXPECT_FALSE(parsed(withItem("token", "token")));
    // The later of two valued items wins; a later value-less one changes nothing.
    auto callback = parsed(validQuery() + "&token=second");
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->token, "second");
    callback = parsed(validQuery() + "&token");
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->token, "tok_SECRET-7f3a");
    // Names are case-sensitive; other names are ignored.
    EXPECT_FALSE(parsed(withItem("token", "Token=tok")));
    // This adds an unknown name, an empty item between two "&" and a name without a value. None of
    // them may disturb the four required items.
    EXPECT_TRUE(parsed(validQuery() + "&native=1&&x"));
    // An empty token is no token; a name-only item of a required value too.
    EXPECT_FALSE(parsed(withItem("token", "token=")));
    // Unlike the repeated "&token" case above, no other account item is present here, so skipping
    // the value-less one leaves the account missing.
    EXPECT_FALSE(parsed(withItem("account", "account")));
    // A value that does not decode to UTF-8 refuses the whole callback.
    EXPECT_FALSE(parsed(validQuery() + "&other=%FF"));
}

TEST_F(DesktopEnrollCallbackTest, PlusStaysPlusAndEscapesDecode) {
    // Only percent escapes are decoded: %2F, %2B and %3D become "/", "+" and "=", while the bare
    // "+" stays. Form decoding would turn that "+" into a space, and a token with a space is
    // refused.
    const auto callback = parsed(withItem("token", "token=a+b%2Fc%2B%3D"));
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->token, "a+b/c+=");
    // The coordinator may also be written unencoded in the query.
    const auto plain = parsed(withItem("coordinator", "coordinator=http://localhost:8080/x"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->coordinatorURL.absoluteString(), "http://localhost:8080/x");
}

TEST_F(DesktopEnrollCallbackTest, TokenAndCoordinatorMustBeSafeValues) {
    struct Case {
        const char* encodedToken;
        bool accepted;
    };
    // Two rules show here. White space and control characters are refused wherever they stand,
    // even outside ASCII. Quotes are refused only when the same quote character both begins and
    // ends a value of at least two characters, so %22%22 fails while a lone %22 passes, although
    // its first and last character are the same.
    const std::vector<Case> cases = {
        {"a%20b", false},         // space
        {"a%09b", false},         // tab
        {"a%0Ab", false},         // line feed
        {"a%0Db", false},         // carriage return
        {"a%01b", false},         // control character
        {"a%00b", false},         // NUL
        {"a%7Fb", false},         // delete
        {"a%C2%A0b", false},      // no-break space
        {"a%E2%80%A8b", false},   // line separator
        {"%E3%80%80", false},     // ideographic space alone
        {"%22abc%22", false},     // wrapped in double quotes
        {"'abc'", false},         // wrapped in apostrophes
        {"%22%22", false},        // two double quotes
        {"%22", true},            // a lone double quote
        {"'", true},              // a lone apostrophe
        {"%22abc", true},         // only begins with a quote
        {"abc'", true},           // only ends with an apostrophe
        {"%22abc'", true},        // different quotes
        {"%C3%A9t%C3%A9", true},  // non-ASCII letters
        {"a%E2%80%8Bb", true},    // zero-width space is no White_Space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(withItem("token", std::string("token=") + c.encodedToken)).has_value(), c.accepted)
            << "token " << c.encodedToken;
    }
    // The coordinator is held to the same rules after decoding: %20 becomes a space in the path,
    // and the two %22 become quotes around the whole address.
    EXPECT_FALSE(parsed(withItem("coordinator", "coordinator=https://coord.example.com/a%20b")));
    EXPECT_FALSE(parsed(withItem("coordinator", "coordinator=%22https://coord.example.com%22")));
    EXPECT_FALSE(DesktopEnrollCallback::isSafeValue(""));
    // The byte C3 starts a two-byte UTF-8 sequence that never gets its second byte. It is passed
    // directly because a query with undecodable bytes is refused before a single value could be
    // judged.
    EXPECT_FALSE(DesktopEnrollCallback::isSafeValue("\xC3"));
}

TEST_F(DesktopEnrollCallbackTest, CoordinatorMustBeATrustedAbsoluteAddress) {
    struct Case {
        const char* coordinatorItem;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"coordinator=https://coord.example.com:8443/p/q", true},
        {"coordinator=HTTPS://10.1.2.3", true},
        {"coordinator=http://localhost:8080", true},
        {"coordinator=http://127.0.0.1", true},
        {"coordinator=http://%5B::1%5D:3000/", true},
        {"coordinator=http%3A%2F%2F%5B%3A%3A1%5D", true},
        {"coordinator=http://%5B::2%5D", false},
        {"coordinator=http://192.168.1.10", false},
        {"coordinator=http://coord.example.com", false},
        {"coordinator=ftp://localhost", false},
        {"coordinator=coord.example.com", false},
        {"coordinator=https:/path", false},
        {"coordinator=https://", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(withItem("coordinator", c.coordinatorItem)).has_value(), c.accepted) << c.coordinatorItem;
    }
}

TEST_F(DesktopEnrollCallbackTest, AccountIdentifierGrammar) {
    struct Case {
        std::string account;
        bool valid;
    };
    // The accepted length is 1 to 256 characters, tested on both sides of the upper limit. Besides
    // ASCII letters and digits the valid case uses | . : _ and -, while a slash, plus, space, at
    // sign or accented letter refuses the identifier.
    const std::vector<Case> cases = {
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"a1|b2.c3:d4_e5-f6", true},
        {"Z", true},
        {"", false},
        {"a/b", false},
        {"a+b", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {"a@b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopEnrollCallback::isValidAccountID(c.account), c.valid) << c.account;
    }
    // Through the callback: "+" is kept, so it is no account character.
    EXPECT_FALSE(parsed(withItem("account", "account=a+b")));
    // The check runs on the decoded value: %2F has become a slash by then and is refused like a
    // bare one.
    EXPECT_FALSE(parsed(withItem("account", "account=a%2Fb")));
    EXPECT_FALSE(parsed(withItem("account", "account=" + std::string(257, 'a'))));
    const auto longest = parsed(withItem("account", "account=" + std::string(256, 'a')));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->accountID, std::string(256, 'a'));
}

TEST_F(DesktopEnrollCallbackTest, StateGrammar) {
    struct Case {
        std::string state;
        bool valid;
    };
    // Lengths 16 and 128 are the inclusive limits, with 15 and 129 just outside. The mixed texts
    // are 19 or 20 characters long, so the refused ones fail for their "+", "=" or "." and not for
    // their length.
    const std::vector<Case> cases = {
        {std::string(15, 'a'), false},
        {std::string(16, 'a'), true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"abcdefgh_-ABCDEF0123", true},
        {"abcdefgh+ABCDEF0123", false},
        {"abcdefgh=ABCDEF0123", false},
        {"abcdefgh.ABCDEF0123", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopEnrollCallback::isValidState(c.state), c.valid) << c.state;
        // The same verdict must come out of a full callback, so a state that passes the grammar is
        // not lost on the way through the query, and a bad one is not let through.
        EXPECT_EQ(parsed(withItem("state", "state=" + c.state)).has_value(), c.valid) << c.state;
    }
    EXPECT_FALSE(parsed(withItem("state", "state=abcdefgh%3DABCDEF0123")));
}

TEST_F(DesktopEnrollCallbackTest, TheTokenNeverReachesALogLineOrAPrintout) {
    // The space in the account makes the callback invalid while the URL still parses and still
    // carries the token. That is the situation in which the log line is written.
    const auto url = Url::parse("quillbank-auth://enroll?" + withItem("account", "account=bad%20account"));
    ASSERT_TRUE(url);
    ASSERT_FALSE(DesktopEnrollCallback::parse(*url));
    // The line is built from the URL, since a refused callback leaves no parsed object. Only
    // scheme and host may be copied from it, because the query holds the token.
    const std::string line = DesktopEnrollCallback::ignoredCallbackLogLine(*url);
    EXPECT_EQ(line, "ignored sign-in callback: scheme quillbank-auth, host enroll");
    EXPECT_EQ(line.find("SECRET"), std::string::npos);

    const auto callback = parsed(validQuery());
    ASSERT_TRUE(callback);
    std::ostringstream printed;
    printed << *callback;
    EXPECT_EQ(printed.str().find("SECRET"), std::string::npos) << printed.str();
    // The account must appear, so a printout that writes nothing at all cannot pass the check
    // above.
    EXPECT_NE(printed.str().find("acct-1"), std::string::npos) << printed.str();
}

class TrustedCoordinatorEndpointTest : public ::testing::Test {};

TEST_F(TrustedCoordinatorEndpointTest, HttpsAnywhereHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // With https the host does not matter; with http the whole host has to be this machine, which
    // is why localhost.example.com fails although it begins with "localhost". Ports, paths, user
    // information and letter case change nothing, and a scheme such as ws or ftp is refused even
    // for localhost.
    const std::vector<Case> cases = {
        {"https://coord.example.com", true},
        {"HTTPS://Coord.Example.COM:8443/some/path?q=1", true},
        {"https://192.168.1.10", true},
        {"https://user@coord.example.com", true},
        {"http://localhost", true},
        {"http://localhost:8080/api", true},
        {"http://LocalHost:1", true},
        {"HTTP://127.0.0.1", true},
        {"http://127.0.0.1:9000", true},
        {"http://[::1]", true},
        {"http://[::1]:3000/", true},
        {"http://192.168.1.10", false},
        {"http://10.0.0.1:8080", false},
        {"http://172.16.0.1", false},
        {"http://coord.example.com", false},
        {"http://localhost.example.com", false},
        {"http://[::2]", false},
        {"ftp://localhost", false},
        {"ftp://coord.example.com", false},
        {"ws://localhost", false},
        {"file:///etc/passwd", false},
        {"https:/no-host", false},
        {"https://", false},
        {"http://:8080", false},
        {"mailto:a@b", false},
    };
    for (const auto& c : cases) {
        const auto url = platform::url::Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(TrustedCoordinatorEndpoint::accepts(*url), c.accepted) << c.url;
    }
    // A relative reference has no scheme.
    const auto relative = platform::url::Url::parseReference("//localhost/x");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(TrustedCoordinatorEndpoint::accepts(*relative));
}

TEST_F(TrustedCoordinatorEndpointTest, PlainHttpGoesOnlyWhereTheAuthorityReallyNamesThisMachine) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // Every address of 127.0.0.0/8 and every spelling of ::1 stays on this machine.
        {"http://127.8.9.10:8080", true},
        {"http://127.255.255.255", true},
        {"http://[0:0:0:0:0:0:0:1]:3000", true},
        {"http://[::0:1]", true},
        // The user information is no host.
        {"http://evil.example@localhost/", true},
        {"http://localhost@evil.example/", false},
        {"http://127.0.0.1:80@evil.example/", false},
        {"http://localhost:8080@[::2]/", false},
        // Look-alikes and other spellings that some resolvers map to 127.0.0.1
        // are refused rather than guessed at.
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://localhost./", false},
        {"http://0177.0.0.1", false},
        {"http://0x7f.0.0.1", false},
        {"http://2130706433", false},
        {"http://127.1", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://[::]", false},
        {"http://0.0.0.0", false},
        {"http://%6Cocalhost", false},
        {"http://128.0.0.1", false},
        {"http://126.255.255.255", false},
    };
    for (const auto& c : cases) {
        const auto url = platform::url::Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(TrustedCoordinatorEndpoint::accepts(*url), c.accepted) << c.url;
    }
}

TEST_F(TrustedCoordinatorEndpointTest, LoopbackHostNames) {
    // This function takes a bare host name, so an IPv6 address is accepted with and without its
    // brackets. An opening bracket without the closing one, as in "[::1" below, is refused.
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    }
    for (const char* host : {"", "localhost.", "localhost.example.com", "128.0.0.1", "192.168.0.1", "::2", "[::2]",
                             "[::1", "example.com"}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
}

}  // namespace
}  // namespace orvel::sync_model
