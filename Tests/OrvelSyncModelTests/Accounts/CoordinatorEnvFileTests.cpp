/*
 * Pins how the coordinator settings file is written, split into lines, read back and turned into a
 * signed-in or signed-out state. render takes the old text and an enrollment, drops the lines that
 * assign a managed key and appends fresh ones; persistedAccountID and
 * DesktopCredentialStatus::parse find values in such text. For both readers the first assignment
 * of a key counts, even when its value is unusable. The later tests add real files, where load
 * must end in the signed-out state for whatever cannot be read as a regular UTF-8 file of limited
 * size.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvLine.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model {
namespace {

class CoordinatorEnvFileTest : public ::testing::Test {
protected:
    static DesktopEnrollCallback enroll() {
        auto url = platform::url::Url::parse("https://coord.example.com/base");
        EXPECT_TRUE(url);
        // The last argument is the state. It must not reach the file, and a later test searches
        // the rendered text for it.
        return DesktopEnrollCallback(*url, "tok_SECRET-9b1c", "acct-1", "0123456789abcdef");
    }
    // Has to match the values in enroll() and the order in which render writes the keys: URL,
    // token, account. A change to either breaks every row of the render table.
    static constexpr const char* managedLines =
        "ORVEL_COORDINATOR_URL=https://coord.example.com/base\n"
        "ORVEL_COORDINATOR_TOKEN=tok_SECRET-9b1c\n"
        "ORVEL_ACCOUNT_ID=acct-1\n";

    static void writeEnvFile(const std::filesystem::path& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
};

TEST_F(CoordinatorEnvFileTest, ManagedKeys) {
    // These names are part of the file format. With a changed name, render would no longer
    // recognise the lines in existing files and would leave them standing beside the new ones.
    EXPECT_EQ(CoordinatorEnvFile::urlKey, "ORVEL_COORDINATOR_URL");
    EXPECT_EQ(CoordinatorEnvFile::tokenKey, "ORVEL_COORDINATOR_TOKEN");
    EXPECT_EQ(CoordinatorEnvFile::accountKey, "ORVEL_ACCOUNT_ID");
}

TEST_F(CoordinatorEnvFileTest, RenderKeepsForeignLinesAndAppendsTheManagedOnes) {
    // A kept last line without LF gets one, so "A=1" becomes "A=1\n" and the first managed line
    // starts on its own line. Text that already ends in LF gets nothing more: "A=1\n\n" keeps its
    // one blank line and gains no second.
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        std::string kept;  // what stands before the three managed lines
    };
    // A line goes only if it is an assignment to exactly one of the managed keys, however it is
    // spaced and whether or not "export " stands before it. Everything else is kept byte for byte,
    // including its outer spaces: trimming serves to recognise a line, not to rewrite it. Several
    // assignments of the same key all go, so no stale one is left in front of the new line to win
    // as the first.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, ""},
        {"empty file", std::string(), ""},
        {"the worked example",
         "# coordinator settings\n\nOTHER_KEY=value\nexport ORVEL_COORDINATOR_TOKEN=old\nORVEL_ACCOUNT_ID=old-acct\n",
         "# coordinator settings\n\nOTHER_KEY=value\n"},
        {"comments mentioning managed keys stay",
         "# ORVEL_COORDINATOR_TOKEN=old\n  #ORVEL_ACCOUNT_ID=x\n", "# ORVEL_COORDINATOR_TOKEN=old\n  #ORVEL_ACCOUNT_ID=x\n"},
        {"keys differing in case or by a suffix stay",
         "orvel_coordinator_url=x\nORVEL_COORDINATOR_URL_OLD=y\nORVEL_ACCOUNT_IDX=z\nXORVEL_ACCOUNT_ID=w\n",
         "orvel_coordinator_url=x\nORVEL_COORDINATOR_URL_OLD=y\nORVEL_ACCOUNT_IDX=z\nXORVEL_ACCOUNT_ID=w\n"},
        {"a key without = and a line starting with = stay", "ORVEL_COORDINATOR_URL\n=ORVEL_ACCOUNT_ID\n",
         "ORVEL_COORDINATOR_URL\n=ORVEL_ACCOUNT_ID\n"},
        {"managed assignments in any spacing go",
         "  export ORVEL_ACCOUNT_ID = x  \n\tORVEL_COORDINATOR_URL\t=\thttp://a\n\xC2\xA0ORVEL_COORDINATOR_TOKEN=t\n"
         "ORVEL_COORDINATOR_TOKEN=\nORVEL_COORDINATOR_TOKEN=old\r\nA=1\n",
         "A=1\n"},
        {"export needs one space, not a tab", "export\tORVEL_ACCOUNT_ID=x\n", "export\tORVEL_ACCOUNT_ID=x\n"},
        {"untrimmed lines are kept untrimmed", "  A = 1  \n\t# c\t\n", "  A = 1  \n\t# c\t\n"},
        {"no final LF", "A=1", "A=1\n"},
        {"one final LF adds no blank line", "A=1\n", "A=1\n"},
        {"two final LFs keep one blank line", "A=1\n\n", "A=1\n\n"},
        {"three final LFs keep two", "A=1\n\n\n", "A=1\n\n\n"},
        {"a lone LF is one blank line", "\n", "\n"},
        {"only managed lines", managedLines, ""},
    };
    for (const auto& c : cases) {
        // The view points into the row's own string, which outlives the call. A missing file is
        // nullopt and an existing empty one is empty text; both must give just the managed lines.
        const std::optional<std::string_view> existing =
            c.existing ? std::optional<std::string_view>(*c.existing) : std::nullopt;
        EXPECT_EQ(CoordinatorEnvFile::render(existing, enroll()), c.kept + managedLines) << c.name;
    }
}

TEST_F(CoordinatorEnvFileTest, RenderingItsOwnOutputReplacesOnlyTheManagedLines) {
    const std::string first = CoordinatorEnvFile::render(std::string_view("# mine\nA=1\n\n"), enroll());
    auto url = platform::url::Url::parse("http://localhost:8080");
    ASSERT_TRUE(url);
    const DesktopEnrollCallback other(*url, "tok2", "acct-2", "0123456789abcdef");
    // Feeds render its own output. The blank line after A=1 belongs to the kept text, so repeated
    // rendering must neither add another nor remove it.
    const std::string second = CoordinatorEnvFile::render(std::string_view(first), other);
    EXPECT_EQ(second,
              "# mine\nA=1\n\n"
              "ORVEL_COORDINATOR_URL=http://localhost:8080\n"
              "ORVEL_COORDINATOR_TOKEN=tok2\n"
              "ORVEL_ACCOUNT_ID=acct-2\n");
    // Going back to the first enrollment has to restore the first text byte for byte.
    EXPECT_EQ(CoordinatorEnvFile::render(std::string_view(second), enroll()), first);
    EXPECT_EQ(second.find('\r'), std::string::npos);
    // Every value reads back unchanged, the state is never written.
    EXPECT_EQ(CoordinatorEnvFile::persistedAccountID(std::string_view(first)), "acct-1");
    EXPECT_EQ(CoordinatorEnvFile::firstAssignment(first, CoordinatorEnvFile::tokenKey), "tok_SECRET-9b1c");
    EXPECT_EQ(first.find("0123456789abcdef"), std::string::npos);
}

TEST_F(CoordinatorEnvFileTest, PersistedAccountIDReadsTheFirstAssignmentOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    // An empty or invalid first assignment gives nullopt and is not skipped in favour of a later
    // valid one. Quotes and a carriage return count as part of the value, so "acct-1\r" from a
    // file with CRLF line ends is no valid ID. In the "space separators" row the literal is split
    // before acct-1, because a hex escape takes in all hex digits that follow and would swallow
    // the "a".
    const std::vector<Case> cases = {
        {"no text", std::nullopt, std::nullopt},
        {"empty text", "", std::nullopt},
        {"plain", "ORVEL_ACCOUNT_ID=acct-1\n", "acct-1"},
        {"spaces, export and spaces around =", "  export ORVEL_ACCOUNT_ID = acct-1  \n", "acct-1"},
        {"tabs", "\tORVEL_ACCOUNT_ID\t=\tacct-1\t", "acct-1"},
        {"space separators", "\xC2\xA0ORVEL_ACCOUNT_ID\xE2\x80\x83=\xE3\x80\x80" "acct-1\xC2\xA0", "acct-1"},
        {"after other lines", "# c\n\nA=1\nORVEL_ACCOUNT_ID=a|b.c:d_e\n", "a|b.c:d_e"},
        {"first empty, later valid", "ORVEL_ACCOUNT_ID=\nORVEL_ACCOUNT_ID=acct-2\n", std::nullopt},
        {"first invalid, later valid", "ORVEL_ACCOUNT_ID=bad id\nORVEL_ACCOUNT_ID=acct-2\n", std::nullopt},
        {"first valid, later other", "ORVEL_ACCOUNT_ID=acct-1\nORVEL_ACCOUNT_ID=acct-2\n", "acct-1"},
        {"quoted", "ORVEL_ACCOUNT_ID=\"acct-1\"\n", std::nullopt},
        {"comment", "# ORVEL_ACCOUNT_ID=acct-1\n", std::nullopt},
        {"other case", "orvel_account_id=acct-1\n", std::nullopt},
        {"suffix", "ORVEL_ACCOUNT_IDX=acct-1\n", std::nullopt},
        {"export with a tab", "export\tORVEL_ACCOUNT_ID=acct-1\n", std::nullopt},
        {"no =", "ORVEL_ACCOUNT_ID acct-1\n", std::nullopt},
        {"carriage return stays in the value", "ORVEL_ACCOUNT_ID=acct-1\r\n", std::nullopt},
        {"257 characters", "ORVEL_ACCOUNT_ID=" + std::string(257, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
        EXPECT_EQ(CoordinatorEnvFile::persistedAccountID(text), c.expected) << c.name;
    }
}

TEST_F(CoordinatorEnvFileTest, LineGrammar) {
    using Kind = CoordinatorEnvLine::Kind;
    struct Case {
        const char* line;
        Kind kind;
        const char* key;
        const char* value;
    };
    // The first = ends the key, so "A = b = c # d" gives the value "b = c # d"; quotes,
    // backslashes and a later # have no special meaning. "export" is a prefix only if a key
    // follows it: in "export =1" nothing is left before the =, so export itself is the key. A
    // carriage return is not trimmed, which makes a lone "\r" other and not blank. Bytes that are
    // not UTF-8 pass through unchanged.
    const std::vector<Case> cases = {
        {"", Kind::blank, "", ""},
        {" \t\xC2\xA0", Kind::blank, "", ""},
        {"# x=1", Kind::comment, "", ""},
        {"  #", Kind::comment, "", ""},
        {"=x", Kind::other, "", ""},
        {"  =x", Kind::other, "", ""},
        {"plain text", Kind::other, "", ""},
        {"\r", Kind::other, "", ""},
        {"A=", Kind::assignment, "A", ""},
        {"A = b = c # d", Kind::assignment, "A", "b = c # d"},
        {"export A='q'", Kind::assignment, "A", "'q'"},
        {"export  A=1", Kind::assignment, "A", "1"},
        {"export=1", Kind::assignment, "export", "1"},
        {"export =1", Kind::assignment, "export", "1"},
        {"A\\n=\"x\\n\"", Kind::assignment, "A\\n", "\"x\\n\""},
        {"\xFF=\xFE", Kind::assignment, "\xFF", "\xFE"},
    };
    for (const auto& c : cases) {
        const auto line = CoordinatorEnvLine::classify(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        // Compared for every kind, since key and value must stay empty on lines that are not
        // assignments.
        EXPECT_EQ(line.key, c.key) << c.line;
        EXPECT_EQ(line.value, c.value) << c.line;
    }
    // There is always one piece more than there are LFs: "a\n\nb\n" has three and gives four
    // pieces, the last one empty. Code that joins the lines again has to leave out that last
    // piece, or it adds a blank line.
    EXPECT_EQ(CoordinatorEnvLine::split(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(CoordinatorEnvLine::split("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b", ""}));
}

class DesktopCredentialStatusTest : public ::testing::Test {
protected:
    // The signed-out counterpart is a default-built status, with isSignedIn false and no host; the
    // tables write it as {}.
    static DesktopCredentialStatus signedIn(const char* host) { return DesktopCredentialStatus{true, host}; }
};

TEST_F(DesktopCredentialStatusTest, ParseTable) {
    struct Case {
        const char* name;
        std::string text;
        DesktopCredentialStatus expected;
    };
    const std::string token = "ORVEL_COORDINATOR_TOKEN=tok\n";
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"https", "ORVEL_COORDINATOR_URL=https://coord.example.com/x\n" + token, signedIn("coord.example.com")},
        {"host as written", "ORVEL_COORDINATOR_URL=HTTPS://Coord.Example.COM:8443\n" + token,
         signedIn("Coord.Example.COM")},
        {"http with any host", "ORVEL_COORDINATOR_URL=http://192.168.1.10:8080\n" + token, signedIn("192.168.1.10")},
        {"IPv6 literal", "ORVEL_COORDINATOR_URL=http://[::1]:3000\n" + token, signedIn("::1")},
        {"export prefix and spaces", " export ORVEL_COORDINATOR_URL = https://a.example \n" + token,
         signedIn("a.example")},
        {"first address wins",
         "ORVEL_COORDINATOR_URL=https://first.example\nORVEL_COORDINATOR_URL=https://second.example\n" + token,
         signedIn("first.example")},
        {"first address invalid", "ORVEL_COORDINATOR_URL=ftp://first.example\nORVEL_COORDINATOR_URL=https://b\n" + token,
         {}},
        {"empty token first", "ORVEL_COORDINATOR_URL=https://a.example\nORVEL_COORDINATOR_TOKEN=\n" + token, {}},
        {"no token", "ORVEL_COORDINATOR_URL=https://a.example\n", {}},
        {"no address", token, {}},
        {"empty address", "ORVEL_COORDINATOR_URL=\n" + token, {}},
        {"ftp", "ORVEL_COORDINATOR_URL=ftp://a.example\n" + token, {}},
        {"no host", "ORVEL_COORDINATOR_URL=https:/path\n" + token, {}},
        {"empty host", "ORVEL_COORDINATOR_URL=https://\n" + token, {}},
        {"no scheme", "ORVEL_COORDINATOR_URL=a.example\n" + token, {}},
        {"not a URL", "ORVEL_COORDINATOR_URL=https://a b\n" + token, {}},
        {"quoted", "ORVEL_COORDINATOR_URL=\"https://a.example\"\n" + token, {}},
        {"commented out", "# ORVEL_COORDINATOR_URL=https://a.example\n" + token, {}},
        {"other case", "orvel_coordinator_url=https://a.example\n" + token, {}},
        {"token key with a suffix", "ORVEL_COORDINATOR_URL=https://a.example\nORVEL_COORDINATOR_TOKEN_OLD=tok\n", {}},
        {"token key in other case", "ORVEL_COORDINATOR_URL=https://a.example\nOrvel_Coordinator_Token=tok\n", {}},
        {"token written with export", "ORVEL_COORDINATOR_URL=https://a.example\n\texport ORVEL_COORDINATOR_TOKEN= tok\n",
         signedIn("a.example")},
        {"blank token value", "ORVEL_COORDINATOR_URL=https://a.example\nORVEL_COORDINATOR_TOKEN= \t\n" + token, {}},
    };
    for (const auto& c : cases) {
        const auto status = DesktopCredentialStatus::parse(c.text);
        EXPECT_EQ(status, c.expected) << c.name;
        // A signed-out status must not carry a host, even when the address was fine and only the
        // token was missing.
        if (!status.isSignedIn) {
            EXPECT_FALSE(status.coordinatorHost) << c.name;
        }
    }
}

TEST_F(DesktopCredentialStatusTest, HostLabel) {
    // Without a host the label falls back to a general word, so there is always something to show.
    EXPECT_EQ(DesktopCredentialStatus{}.hostLabel(), "coordinator");
    EXPECT_EQ(signedIn("coord.example.com").hostLabel(), "coord.example.com");
}

TEST_F(DesktopCredentialStatusTest, LoadReadsTheFileAndTreatsAnyFailureAsSignedOut) {
    testing::TempDirectory directory;
    const auto file = directory / "coordinator.env";
    // The file has not been created yet, so this is the missing-file case.
    EXPECT_EQ(DesktopCredentialStatus::load(file), DesktopCredentialStatus{});

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(file, std::ios::binary) << "ORVEL_COORDINATOR_URL=https://coord.example.com\n"
                                             "ORVEL_COORDINATOR_TOKEN=tok\n";
    EXPECT_EQ(DesktopCredentialStatus::load(file), signedIn("coord.example.com"));
    EXPECT_EQ(CoordinatorEnvFile::readText(file),
              "ORVEL_COORDINATOR_URL=https://coord.example.com\nORVEL_COORDINATOR_TOKEN=tok\n");

    const auto notUtf8 = directory / "latin1.env";
    // A lone 0xE9 byte is not valid UTF-8. It stands in a comment line, apart from the good
    // address and token, and still the file is refused as a whole.
    std::ofstream(notUtf8, std::ios::binary) << "# caf\xE9\nORVEL_COORDINATOR_URL=https://coord.example.com\n"
                                                "ORVEL_COORDINATOR_TOKEN=tok\n";
    EXPECT_EQ(DesktopCredentialStatus::load(notUtf8), DesktopCredentialStatus{});
    EXPECT_FALSE(CoordinatorEnvFile::readText(notUtf8));

    EXPECT_EQ(DesktopCredentialStatus::load(directory.path()), DesktopCredentialStatus{});
    const auto fifo = directory / "fifo.env";
    // Nothing ever writes to this fifo, so an ordinary blocking open for reading would wait
    // forever. load has to come back with signed out instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(DesktopCredentialStatus::load(fifo), DesktopCredentialStatus{});
}

TEST_F(DesktopCredentialStatusTest, ReadTextNeverFollowsALinkAndStopsAtItsLimit) {
    testing::TempDirectory directory;
    const std::string credentials = "ORVEL_COORDINATOR_URL=https://coord.example.com\nORVEL_COORDINATOR_TOKEN=tok\n";
    const auto target = directory / "target.env";
    std::ofstream(target, std::ios::binary) << credentials;
    const auto link = directory / "link.env";
    std::filesystem::create_symlink(target, link);
    // The target itself reads well, so the refusals that follow can only come from the link.
    EXPECT_EQ(CoordinatorEnvFile::readText(target), credentials);
    EXPECT_FALSE(CoordinatorEnvFile::readText(link));
    EXPECT_EQ(DesktopCredentialStatus::load(link), DesktopCredentialStatus{});

    struct Case {
        std::size_t size;
        bool read;
    };
    // The limit is inclusive: a file of exactly maxTextBytes is read, one byte more is not.
    for (const auto& c :
         {Case{CoordinatorEnvFile::maxTextBytes, true}, Case{CoordinatorEnvFile::maxTextBytes + 1, false}}) {
        const auto file = directory / ("sized-" + std::to_string(c.size) + ".env");
        // The credentials come first and the rest is one long comment, so the text stays valid at
        // either size. A reader that cut the larger file off at the limit would still find address
        // and token and report signed in; the test demands that the file be refused instead.
        std::string text = credentials + "#";
        text.resize(c.size, '#');
        std::ofstream(file, std::ios::binary) << text;
        EXPECT_EQ(CoordinatorEnvFile::readText(file).has_value(), c.read) << c.size;
        EXPECT_EQ(DesktopCredentialStatus::load(file).isSignedIn, c.read) << c.size;
    }
}

TEST_F(DesktopCredentialStatusTest, DefaultFileIsInTheSupportFolder) {
    // Only paths are built from these roots, so the home folder need not exist.
    const platform::system::SystemRoots roots("/home/u", "/");
    EXPECT_EQ(DesktopCredentialStatus::defaultEnvFileURL(roots),
              std::filesystem::path("/home/u/Library/Application Support/Quillbank/coordinator.env"));
    // If the two paths drifted apart, the status would be read from a different file than the one
    // CoordinatorEnvFile names as its default.
    EXPECT_EQ(CoordinatorEnvFile::defaultFile(roots), DesktopCredentialStatus::defaultEnvFileURL(roots));
}

}  // namespace
}  // namespace orvel::sync_model
