/*
 * Checks which URLs MobileAuthCallback::parse accepts as a sign-in callback and what it takes out
 * of them. The scheme must match and the fragment must supply a usable token, endpoint and expiry;
 * if one of them is missing or refused there is no callback at all. The fixture's parsed runs text
 * through the URL parser and then the callback parser, and callback builds a well-formed URL in
 * which a test varies one field. Separate tables cover the splitting of the fragment, the range of
 * the expiry and the endpoints that may receive the token.
 */
#include "OrvelSyncModel/Accounts/MobileAuthCallback.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace orvel::sync_model {
namespace {

class MobileAuthCallbackTest : public ::testing::Test {
protected:
    using Url = platform::url::Url;

    // Text that is no URL and a URL that is no callback both give nullopt, so a row expecting a
    // refusal does not tell which step refused.
    static std::optional<MobileAuthCallback> parsed(const std::string& text) {
        const auto url = Url::parseReference(text);
        if (!url) return std::nullopt;
        return MobileAuthCallback::parse(*url);
    }

    // Every byte but the unreserved characters as a "%XX" escape.
    static std::string escaped(const std::string& text) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        for (const char ch : text) {
            // The cast keeps bytes above 0x7F from going negative, which std::isalnum does not
            // allow and which would index outside digits below.
            const auto u = static_cast<unsigned char>(ch);
            if (std::isalnum(u) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
                out += ch;
            } else {
                out += '%';
                // High half first: ':' is 0x3A, so digits[3] and digits[10] give "%3A".
                out += digits[u >> 4];
                out += digits[u & 0x0F];
            }
        }
        return out;
    }

    // A callback with the endpoint escaped into the fragment.
    static std::string callback(const std::string& endpoint, const std::string& expires = "1700000000000",
                                const std::string& token = "drv-tok") {
        // Only the endpoint is escaped, which keeps its own "&", "=" or "#" from ending the field.
        // The token and expiry go in as given, so a row can supply its own escapes, such as
        // "%2B12".
        return "quillbank://auth#token=" + token + "&endpoint=" + escaped(endpoint) + "&expires=" + expires;
    }
};

TEST_F(MobileAuthCallbackTest, ParsesTheFragmentOfAnyHostWithTheSchemeInAnyCase) {
    // "%2B" decodes to "+", and a literal "+" stays a plus instead of turning into a space, so
    // "t%2Bk+1" reads as "t+k+1". The unknown "other" field is ignored, as are the host, path and
    // query.
    const auto result = parsed("QuillBank://whatever/path?x=1#token=t%2Bk+1&endpoint=https%3A%2F%2Fd.example.com"
                               "%3A8443%2Fapi&expires=1700000000000&other=1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->token, "t+k+1");
    EXPECT_EQ(result->endpoint.absoluteString(), "https://d.example.com:8443/api");
    EXPECT_EQ(result->expiresAtMs, 1700000000000);
    EXPECT_EQ(*result, MobileAuthCallback("t+k+1", *Url::parse("https://d.example.com:8443/api"), 1700000000000));
    EXPECT_EQ(MobileAuthCallback::callbackScheme, "quillbank");
    EXPECT_EQ(MobileAuthCallback::callbackHost, "auth");

    // The "//" and host may be missing altogether, but the scheme must match as a whole:
    // "quillbank-auth" merely starts with it and is refused.
    EXPECT_TRUE(parsed("quillbank:#token=a&endpoint=https://h&expires=1"));
    EXPECT_FALSE(parsed("quillbank-auth://auth#token=a&endpoint=https://h&expires=1"));
    EXPECT_FALSE(parsed("https://auth#token=a&endpoint=https://h&expires=1"));
    // The query is not consulted.
    EXPECT_FALSE(parsed("quillbank://auth?token=a&endpoint=https://h&expires=1"));
    // A fragment that is present but empty is refused just like an absent one.
    EXPECT_FALSE(parsed("quillbank://auth?token=a&endpoint=https://h&expires=1#"));
    EXPECT_FALSE(parsed("quillbank://auth"));
}

TEST_F(MobileAuthCallbackTest, FragmentPiecesSplitDecodeAndReplace) {
    // A piece that fails to decode is skipped whole, so an earlier value survives it: "token=a"
    // followed by "token=%C3" still gives "a". A later "token=" does decode, to empty text, so it
    // replaces "a" and the callback is refused. The name ends at the first "=", which leaves
    // "a=b==" intact as a value.
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> token;  // none: no callback
    } cases[] = {
        {"two ampersands and a trailing one", "quillbank://auth#&&token=a&&endpoint=https://h&expires=1&", "a"},
        {"later value wins", "quillbank://auth#token=a&endpoint=https://h&expires=1&token=b", "b"},
        {"value holding =", "quillbank://auth#token=a=b==&endpoint=https://h&expires=1", "a=b=="},
        {"names are case-sensitive", "quillbank://auth#Token=a&endpoint=https://h&expires=1", std::nullopt},
        {"a piece without = is an empty value", "quillbank://auth#token&endpoint=https://h&expires=1", std::nullopt},
        {"empty value after a good one", "quillbank://auth#token=a&endpoint=https://h&expires=1&token=",
         std::nullopt},
        {"bad escape in the token drops it", "quillbank://auth#token=%FF&endpoint=https://h&expires=1", std::nullopt},
        {"bad escape drops only that piece", "quillbank://auth#token=a&endpoint=https://h&expires=1&token=%C3",
         "a"},
        {"empty name skipped", "quillbank://auth#=x&token=a&endpoint=https://h&expires=1", "a"},
        {"undecodable name skipped", "quillbank://auth#%FF=x&token=a&endpoint=https://h&expires=1", "a"},
        {"encoded name", "quillbank://auth#%74oken=a&endpoint=https://h&expires=1", "a"},
        {"encoded non-ASCII token", "quillbank://auth#token=%C3%A9&endpoint=https://h&expires=1", "\u00e9"},
        {"no token", "quillbank://auth#endpoint=https://h&expires=1", std::nullopt},
        {"no endpoint", "quillbank://auth#token=a&expires=1", std::nullopt},
        {"empty endpoint", "quillbank://auth#token=a&endpoint=&expires=1", std::nullopt},
        {"no expires", "quillbank://auth#token=a&endpoint=https://h", std::nullopt},
        {"empty expires", "quillbank://auth#token=a&endpoint=https://h&expires=", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = parsed(c.url);
        EXPECT_EQ(result.has_value(), c.token.has_value()) << c.name;
        // Both sides are tested because the expectation above does not stop the loop when they
        // disagree, and reading an empty optional would be undefined.
        if (result && c.token) {
            EXPECT_EQ(result->token, *c.token) << c.name;
        }
    }
}

TEST_F(MobileAuthCallbackTest, ExpiryIsAPositiveSigned64BitDecimal) {
    // The accepted range is 1 to 9223372036854775807, and one more is refused instead of wrapping.
    // Escapes are decoded before the number is read: "%2B12" becomes "+12" and passes, while
    // "%201" becomes a blank and a 1 and fails. A leading plus and leading zeros are allowed;
    // fractions, exponents and hex are not.
    struct Case {
        std::string expires;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"1", 1},
        {"+5", 5},
        {"0007", 7},
        {"%2B12", 12},
        {"9223372036854775807", INT64_MAX},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"%201", std::nullopt},
        {"1%20", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = parsed(callback("https://h", c.expires));
        EXPECT_EQ(result ? std::optional<std::int64_t>(result->expiresAtMs) : std::nullopt, c.value) << c.expires;
    }
}

// The drive token may go in the clear only to this machine: an "http"
// endpoint elsewhere, a private address included, is refused.
TEST_F(MobileAuthCallbackTest, TheEndpointMustBeTrustedForTheToken) {
    struct Case {
        std::string endpoint;
        bool accepted;
    } cases[] = {
        {"https://drive.example.com", true},
        {"HTTPS://Drive.Example.com:8443/x?y", true},
        {"https://10.0.0.5", true},
        {"http://localhost", true},
        {"http://localhost:8080/api", true},
        {"http://LOCALHOST:1", true},
        {"http://127.0.0.1:9000", true},
        {"http://127.4.5.6", true},
        {"http://[::1]:8080", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://drive.example.com", false},
        {"http://192.168.1.10:8080", false},
        {"http://10.0.0.5", false},
        {"http://localhost.example.com", false},
        {"http://[::2]", false},
        {"ftp://localhost", false},
        {"ws://127.0.0.1", false},
        {"https://", false},
        {"http:///x", false},
        {"https:drive.example.com", false},
        {"drive.example.com", false},
        {"/relative", false},
        {"https://exa mple.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(callback(c.endpoint)).has_value(), c.accepted) << c.endpoint;
}

}  // namespace
}  // namespace orvel::sync_model
