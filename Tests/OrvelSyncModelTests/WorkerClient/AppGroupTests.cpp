/*
 * Checks how the program finds its app groups, its daemon socket and its service addresses from
 * bundle values, entitlements and environment variables. The group and socket tests pass these in
 * as plain objects, so the results do not depend on how the test program itself is packaged. Group
 * identifiers lead to a container, the container to a socket path, and a path too long for a
 * socket address to a short one in the runtime folder. The address tests hold several clients to
 * one rule on permitted hosts, then cover the sign-in URLs built on a permitted base.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model::app_group_tests {
namespace {

using platform::bundle::BundleInfo;
using platform::bundle::Entitlements;
using platform::bundle::GroupContainers;
using platform::bundle::UnavailableGroupContainers;
using platform::json::Json;
using platform::system::Environment;
using platform::system::SystemRoots;

// Containers named below the home "/home/u" without touching the disk.
class NamedContainers final : public GroupContainers {
public:
    std::optional<std::filesystem::path> containerURL(std::string_view groupID) const override {
        return SystemRoots("/home/u", "/").inHome("Library/Group Containers") / std::string(groupID);
    }
};

// Bundles one set of inputs. The container lookup is reached through its base class, so a Machine
// must outlive the sources it hands out. Tests call sources() anew for each query, after changing
// a field.
struct Machine {
    BundleInfo bundle;
    Entitlements entitlements;
    NamedContainers containers;
    Environment environment;
    AppGroupSources sources() const { return {bundle, entitlements, containers, environment}; }
};

// Takes any JSON value, so that a single string, an array or a wrong shape can stand under the
// entitlement key.
Entitlements groups(Json value) { return Entitlements(Json{{Entitlements::applicationGroupsKey, std::move(value)}}); }

TEST(AppGroupTest, ResolvesMainAndControlGroups) {
    // A usable bundle value wins after trimming. An empty, unexpanded or wrongly typed one falls
    // through to the entitlement, where the first entry with the right suffix is taken untrimmed.
    // One non-string entry rejects the whole array. A null entitlement means that none is set.
    struct Case {
        const char* name;
        Json bundle;
        Json entitlement;
        std::optional<std::string> main;
        std::optional<std::string> control;
    } cases[] = {
        {"bundle value trimmed", Json{{"ORVELAppGroup", " \n5RVD8K2LQT.com.vorne.orvel\t\n"}}, nullptr,
         "5RVD8K2LQT.com.vorne.orvel", std::nullopt},
        {"unexpanded bundle value falls through", Json{{"ORVELAppGroup", "$(TEAM).com.vorne.orvel"}},
         Json::array({"E.com.vorne.orvel"}), "E.com.vorne.orvel", std::nullopt},
        {"wrong bundle type falls through", Json{{"ORVELAppGroup", 5}}, "S.com.vorne.orvel", "S.com.vorne.orvel",
         std::nullopt},
        {"control first, main second", Json::object(),
         Json::array({"T.com.vorne.orvel.control3", "T.com.vorne.orvel"}), "T.com.vorne.orvel",
         "T.com.vorne.orvel.control3"},
        {"wrong suffix", Json{{"ORVELAppGroup", "T.com.other"}}, Json::array({"group.x"}), std::nullopt,
         std::nullopt},
        {"entitlement of another shape", Json::object(), Json{{"a", "T.com.vorne.orvel"}}, std::nullopt,
         std::nullopt},
        {"control from bundle", Json{{"ORVELControlAppGroup", "X.com.vorne.orvel.control3"}}, nullptr,
         std::nullopt, "X.com.vorne.orvel.control3"},
        {"single string entitlement of the control group", Json::object(), "C.com.vorne.orvel.control3",
         std::nullopt, "C.com.vorne.orvel.control3"},
        {"array with a non-string entry is another shape", Json::object(),
         Json::array({"A.com.vorne.orvel", 7, "A.com.vorne.orvel.control3"}), std::nullopt, std::nullopt},
        {"first matching entry in array order", Json::object(),
         Json::array({"group.x", "B.com.vorne.orvel", "C.com.vorne.orvel"}), "B.com.vorne.orvel", std::nullopt},
        {"empty bundle value falls through", Json{{"ORVELAppGroup", " \n "}}, Json::array({"D.com.vorne.orvel"}),
         "D.com.vorne.orvel", std::nullopt},
        {"entitlement values are not trimmed", Json::object(), Json::array({"E.com.vorne.orvel "}), std::nullopt,
         std::nullopt},
        {"main suffix inside a control value is no match", Json{{"ORVELAppGroup", "F.com.vorne.orvel.control3"}},
         nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new Machine for each row keeps entitlements from an earlier row out of rows that set
        // none.
        Machine m;
        m.bundle = BundleInfo(c.bundle);
        if (!c.entitlement.is_null()) m.entitlements = groups(c.entitlement);
        EXPECT_EQ(AppGroup::id(m.sources()), c.main) << c.name;
        // Both groups are looked up from the same inputs, so each row also shows that a main group
        // is not taken for a control group, or the reverse.
        EXPECT_EQ(FileProviderControlGroup::id(m.sources()), c.control) << c.name;
    }
}

TEST(AppGroupTest, TeamIdentifierAndRetiredGroups) {
    EXPECT_EQ(AppGroup::teamID("5RVD8K2LQT.com.vorne.orvel"), "5RVD8K2LQT");
    // No team comes from an identifier with a "group." prefix, from one with nothing before the
    // suffix, or from a control group.
    for (const char* none : {"group.5RVD8K2LQT.com.vorne.orvel", ".com.vorne.orvel", "T.com.vorne.orvel.control3"}) {
        EXPECT_EQ(AppGroup::teamID(none), std::nullopt) << none;
    }
    // The version digit is replaced while the team stays: control3 gives control and control2, in
    // that order, since comparing vectors compares order too.
    EXPECT_EQ(FileProviderControlGroup::retiredIDs("5RVD8K2LQT.com.vorne.orvel.control3"),
              (std::vector<std::string>{"5RVD8K2LQT.com.vorne.orvel.control", "5RVD8K2LQT.com.vorne.orvel.control2"}));
    // Nothing is derived without a team, or from an identifier that is not the control group.
    EXPECT_TRUE(FileProviderControlGroup::retiredIDs(".com.vorne.orvel.control3").empty());
    EXPECT_TRUE(FileProviderControlGroup::retiredIDs("T.com.vorne.orvel").empty());
}

// A socket path that does not fit a socket address is reached at one short
// path in the user's runtime folder, the same for every party that derives
// it; one that fits is kept.
TEST(AppGroupTest, ASocketPathTooLongForItsAddressIsReachedInTheRuntimeFolder) {
    // The trailing slash must not be doubled when the file name is added, as the expected path
    // below shows.
    const Environment runtime{{"XDG_RUNTIME_DIR", "/run/user/1000/"}};
    // Exactly the longest permitted path, so the limit itself still counts as fitting.
    const std::string fits(DaemonIPCGroup::maxSocketPathBytes, 'f');
    EXPECT_EQ(DaemonIPCGroup::reachableSocketPath(fits, runtime), fits);
    // The leading slash makes this one byte longer than the limit, the shortest path that has to
    // be replaced.
    const std::string tooLong = "/" + std::string(DaemonIPCGroup::maxSocketPathBytes, 'l');
    // Sixteen hex digits are the first 64 bits of the digest, which keeps the name short and of
    // fixed length however long the original path is.
    const std::string digest = platform::crypto::Sha256::hex(std::string_view(tooLong)).substr(0, 16);
    EXPECT_EQ(DaemonIPCGroup::reachableSocketPath(tooLong, runtime), "/run/user/1000/quillbank-" + digest + ".sock");
    // One more byte in the long path must give another name, or two sockets would share one
    // address.
    EXPECT_NE(DaemonIPCGroup::reachableSocketPath(tooLong + "x", runtime),
              DaemonIPCGroup::reachableSocketPath(tooLong, runtime));
    // Without a runtime folder, or with one that is not a path: the user's.
    const std::string own = "/run/user/" + std::to_string(::geteuid()) + "/quillbank-" + digest + ".sock";
    EXPECT_EQ(DaemonIPCGroup::reachableSocketPath(tooLong, Environment{}), own);
    // A relative value is passed over in favour of the folder named after the effective user id.
    EXPECT_EQ(DaemonIPCGroup::reachableSocketPath(tooLong, Environment{{"XDG_RUNTIME_DIR", "run"}}), own);

    // The control socket of a home too long for it; an explicit socket stays.
    class LongHomeContainers final : public GroupContainers {
    public:
        std::optional<std::filesystem::path> containerURL(std::string_view groupID) const override {
            // With the group used below and "/s" the path has 6 + 80 + 1 + 24 + 1 + 26 + 2 = 140
            // bytes, more than the 108 that a Unix socket address holds on Linux.
            return std::filesystem::path("/home/" + std::string(80, 'h')) / "Library/Group Containers" /
                   std::string(groupID);
        }
    } containers;
    const BundleInfo bundle;
    const Entitlements entitlements = groups(Json::array({"T.com.vorne.orvel.control3"}));
    // The dereference binds before the slash, so "s" is appended to the container path and the
    // result is converted to a string.
    const std::string container = *containers.containerURL("T.com.vorne.orvel.control3") / "s";
    EXPECT_EQ(DaemonIPCGroup::socketPath(AppGroupSources{bundle, entitlements, containers, runtime}),
              DaemonIPCGroup::reachableSocketPath(container, runtime));
    // The comparison above would also hold if neither side shortened the path; the prefix proves
    // that the runtime folder was used.
    EXPECT_TRUE(DaemonIPCGroup::socketPath(AppGroupSources{bundle, entitlements, containers, runtime})
                    ->starts_with("/run/user/1000/quillbank-"));
    // Uses the same overlong path on purpose: a socket named in the environment is returned
    // unchanged, not moved to the runtime folder.
    const Environment explicitSocket{{"ORVEL_DAEMON_SOCKET", container}};
    EXPECT_EQ(DaemonIPCGroup::socketPath(AppGroupSources{bundle, entitlements, containers, explicitSocket}),
              container);
}

TEST(AppGroupTest, WorkerSocketLocation) {
    Machine m;
    m.entitlements = groups(Json::array({"T.com.vorne.orvel.control3"}));
    EXPECT_EQ(DaemonIPCGroup::socketPath(m.sources()), "/home/u/Library/Group Containers/T.com.vorne.orvel.control3/s");
    // An empty variable counts as unset, so the path still comes from the container.
    m.environment = Environment{{"ORVEL_DAEMON_SOCKET", ""}};
    EXPECT_EQ(DaemonIPCGroup::socketPath(m.sources()), "/home/u/Library/Group Containers/T.com.vorne.orvel.control3/s");
    m.environment = Environment{{"ORVEL_DAEMON_SOCKET", " /run/w.sock"}};
    EXPECT_EQ(AppGroup::socketPath(m.sources()), " /run/w.sock");  // taken as it is

    UnavailableGroupContainers none;
    Environment empty;
    AppGroupSources noContainer{m.bundle, m.entitlements, none, empty};
    // Without a container there is no socket location, even though the entitlement names a group.
    EXPECT_EQ(DaemonIPCGroup::socketURL(noContainer), std::nullopt);
    // The one path given here does not serve as a fallback; with the other two arguments empty
    // there is still no result.
    EXPECT_EQ(DaemonIPCGroup::resolveSocketURL(std::nullopt, std::filesystem::path("/doc"), std::nullopt),
              std::nullopt);
}

TEST(ApiBaseTest, ConfiguredBases) {
    // Surrounding blanks are ignored, so a padded placeholder still counts as not configured. The
    // scheme is matched without regard to case. A .local host is refused even over https, while
    // localhost is accepted with either scheme.
    struct Case {
        std::optional<std::string> base;
        bool configured;
    } cases[] = {
        {std::nullopt, false},
        {"   ", false},
        {std::string(ApiBase::placeholder), false},
        {"  " + std::string(ApiBase::placeholder) + "\n", false},
        {"https://drive.example.com", true},
        {"HTTPS://drive.example.com/", true},
        {"ftp://drive.example.com", false},
        {"https://localhost", true},
        {"https://box.local", false},
        {"https://", false},
        {"not a url", false},
        {"drive.example.com", false},
        // Plain http only for loopback: bearer tokens must never cross the network in the clear.
        {"http://drive.example.com", false},
        {"HTTP://10.0.0.2:8080", false},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:9000/base", true},
        {"http://localhost:8080", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ApiBase::isConfigured(c.base), c.configured) << c.base.value_or("<none>");
}

// A session that answers every request with an empty 200 and counts them.
class CountingSession final : public platform::http::HttpSession {
public:
    platform::http::HttpResponse send(const platform::http::HttpRequest&) override {
        // Counting happens before the reply, so the total shows whether a client got as far as
        // sending.
        ++sent;
        return {200, {}, {}};
    }
    int sent = 0;
};

// The drive service, the coordinator and the sign-in base take or refuse
// the same addresses: one rule for every client.
TEST(ApiBaseTest, EveryHttpClientFollowsOneAddressRule) {
    struct Case {
        const char* address;
        bool permitted;
    } cases[] = {
        {"https://drive.example.com", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.9.9", true},
        {"http://[::1]:9000", true},
        {"http://localhost:8080", true},
        {"http://LOCALHOST", true},
        {"https://localhost", true},
        {"http://localhost.example.com", false},
        {"http://drive.example.com", false},
        {"http://10.0.0.2", false},
        {"ftp://127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto url = platform::url::Url::parse(c.address);
        // Ends the test if an address does not parse, because the lines below dereference the
        // result.
        ASSERT_TRUE(url);
        EXPECT_EQ(isPermittedHttpAddress(*url), c.permitted);
        EXPECT_EQ(TrustedCoordinatorEndpoint::accepts(*url), c.permitted);
        EXPECT_EQ(ApiBase::isConfigured(std::string(c.address)), c.permitted);
        // A new session for each address starts the count at zero, so a request for one row cannot
        // hide a missing one in another.
        auto session = std::make_shared<CountingSession>();
        const DriveConnection drive(*url, "docs", "secret", session);
        // Stays true unless the call throws ContentCloudError, the one exception read as a
        // refusal; another type would fail the test.
        bool sent = true;
        try {
            drive.requestData("/api/drive/docs/tree", "application/json", 1024);
        } catch (const ContentCloudError&) {
            sent = false;
        }
        EXPECT_EQ(sent, c.permitted);
        // The exception alone would not show when the refusal came. A count of 0 proves that no
        // request reached the session, and so neither did the connection's credentials.
        EXPECT_EQ(session->sent, c.permitted ? 1 : 0);
    }
}

TEST(ApiBaseTest, OneLoopbackRuleForEveryClient) {
    struct Case {
        std::string host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.10.3", true},
        {"localhost", true},
        {"LocalHost", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[0::1]", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"192.168.1.2", false},
        {"localhost.example.com", false},
        {"localhost.", false},
        {"::2", false},
        {"[::1", false},
        {"::", false},
        {"[]", false},
        {"", false},
        {std::string("::1\0", 4), false},
        {"127.0.0.1.example.com", false},
        {"example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(ApiBaseTest, DesktopStateKeepsLettersMarksAndNumbersOfAnyScript) {
    // Letters, marks and numbers stay as they are, even outside ASCII; everything else is written
    // as %XX for each UTF-8 byte. The euro sign is a symbol of three bytes, E2 82 AC, and becomes
    // %E2%82%AC. Even "-", ".", "_" and "~" are escaped, although a general URL encoder leaves
    // them alone. An ill-formed or empty state gives no address at all.
    struct Case {
        const char* name;
        std::string state;
        std::optional<std::string> encoded;  // nothing: no address
    };
    const std::vector<Case> cases = {
        {"ASCII letters and digits", "aZ09", "aZ09"},
        {"e with acute accent (Ll)", "caf\u00e9", "caf\u00e9"},
        {"combining acute accent (Mn)", "e\u0301", "e\u0301"},
        {"Arabic-Indic digits (Nd)", "\u0661\u0662", "\u0661\u0662"},
        {"Cyrillic and Han letters (Lu, Lo)", "\u0416\u4e2d", "\u0416\u4e2d"},
        {"Devanagari vowel sign (Mc)", "\u0915\u093e", "\u0915\u093e"},
        {"superscript two and Roman numeral (No, Nl)", "\u00b2\u2163", "\u00b2\u2163"},
        {"blank and slash", "a b/c", "a%20b%2Fc"},
        {"query delimiters", "a&b=c?d#e+f", "a%26b%3Dc%3Fd%23e%2Bf"},
        {"unreserved punctuation", "-._~", "%2D%2E%5F%7E"},
        {"percent sign", "100%", "100%25"},
        {"no-break space (Zs)", "a\u00a0b", "a%C2%A0b"},
        {"em dash (Pd)", "a\u2014b", "a%E2%80%94b"},
        {"euro sign (Sc)", "\u20ac", "%E2%82%AC"},
        {"emoji (So)", "\U0001F600", "%F0%9F%98%80"},
        {"zero-width joiner (Cf)", "a\u200db", "a%E2%80%8Db"},
        {"line feed and NUL (Cc)", std::string("a\n\0b", 4), "a%0A%00b"},
        {"ill-formed UTF-8", "a\xC3", std::nullopt},
        {"lone surrogate bytes", "\xED\xA0\x80", std::nullopt},
        {"empty", "", std::nullopt},
    };
    const std::string desktop = "https://d.example.com/api/drive/desktop-auth";
    for (const auto& c : cases) {
        const auto url = ApiBase::desktopAuthURL("https://d.example.com", c.state, false);
        if (c.encoded) {
            // The whole URL is compared, so this also shows that no native parameter appears when
            // the last argument is false.
            EXPECT_EQ(url, desktop + "?state=" + *c.encoded) << c.name;
        } else {
            EXPECT_EQ(url, std::nullopt) << c.name;
        }
    }
    // Both treatments in one state: the accented letter stays, the blank becomes %20, and the
    // native parameter follows the state.
    EXPECT_EQ(ApiBase::desktopAuthURL("https://d.example.com", "\u00e9 1", true),
              desktop + "?state=\u00e9%201&native=1");
}

TEST(ApiBaseTest, SignInAddresses) {
    EXPECT_EQ(ApiBase::mobileAuthURL("https://d.example.com"), "https://d.example.com/api/drive/mobile-auth");
    EXPECT_EQ(ApiBase::mobileAuthURL("https://d.example.com/"), "https://d.example.com/api/drive/mobile-auth");
    // Just one trailing slash is dropped, so of the two here one remains in front of the path.
    EXPECT_EQ(ApiBase::desktopAuthURL("https://d.example.com//"), "https://d.example.com//api/drive/desktop-auth");
    // Plain http to a host that is not loopback gives no sign-in address, with or without a state.
    EXPECT_EQ(ApiBase::desktopAuthURL("http://d.example.com"), std::nullopt);
    EXPECT_EQ(ApiBase::desktopAuthURL("https://d.example.com", "a b/c", true),
              "https://d.example.com/api/drive/desktop-auth?state=a%20b%2Fc&native=1");
    EXPECT_EQ(ApiBase::desktopAuthURL("https://d.example.com", "xyz", false),
              "https://d.example.com/api/drive/desktop-auth?state=xyz");
    // An explicit empty state is refused, unlike the call above that passes no state and gets an
    // address without a query.
    EXPECT_EQ(ApiBase::desktopAuthURL("https://d.example.com", "", false), std::nullopt);
    EXPECT_EQ(ApiBase::desktopAuthURL("http://d.example.com", "xyz", false), std::nullopt);
    // A build variable left unexpanded counts as no base, even with blanks around it; the real
    // address below is returned trimmed.
    EXPECT_EQ(ApiBase::fromBundle(BundleInfo(Json{{"ORVEL_API_BASE_URL", " $(API) "}})), std::nullopt);
    EXPECT_EQ(ApiBase::fromBundle(BundleInfo(Json{{"ORVEL_API_BASE_URL", " https://a.b "}})), "https://a.b");
}

}  // namespace
}  // namespace orvel::sync_model::app_group_tests
