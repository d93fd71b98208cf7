// The update check's rules that need no network: the running build read from
// the bundle information, the manifest address, the integer and version
// comparisons, the download address and digest rules, and the manifest
// decoder.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateManifest.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Url/Url.hpp"

namespace update_check_tests {

using orvel::orvel_menu_bar::compareVersions;
using orvel::orvel_menu_bar::QuillbankUpdateManifest;
using orvel::orvel_menu_bar::UpdateManifestError;
using orvel::platform::bundle::BundleInfo;
using orvel::platform::json::Json;
using ManifestCase = UpdateManifestError::Case;

// The running build of most cases: version 1.2, build 7.
BundleInfo runningBuild(const std::string& version = "1.2", const std::string& build = "7") {
    // Both values go in as JSON texts even though the build looks like a number, because a numeric
    // CFBundleVersion would be read as the default "0" and not as 7.
    return BundleInfo(Json{{"CFBundleShortVersionString", version}, {"CFBundleVersion", build}});
}

// Sixty-four lower-case hexadecimal digits. The digest cases cut this text by position, so its
// length must stay 64 for their lengths to come out as intended.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Answers a fresh object on each call, so a case can erase or replace keys without touching the
// manifest of another. The build is the text "8", since a number there is refused as a wrong type.
Json validManifest() {
    return Json{{"product", "Quillbank"},
                {"channel", "compatibility"},
                {"version", "1.3"},
                {"build", "8"},
                {"minimumSystemVersion", "14.0"},
                {"downloadUrl", "https://downloads.example.com/Quillbank-1.3.dmg"},
                {"sha256", kDigest},
                {"notes", Json::array({"Faster sync", "Fixes"})}};
}

TEST(UpdateCheckBundle, RunningBuildReadsTextValuesElseTheDefaults) {
    const BundleInfo empty;
    EXPECT_EQ(orvel::orvel_menu_bar::currentUpdateChannel(empty), "compatibility");
    EXPECT_EQ(orvel::orvel_menu_bar::updateManifestPath(empty), "/downloads/Quillbank.update.json");
    EXPECT_EQ(orvel::orvel_menu_bar::currentShortVersion(empty), "0.0.0");
    EXPECT_EQ(orvel::orvel_menu_bar::currentBuildVersion(empty), "0");

    // A value counts only when it is a text.
    const BundleInfo notTexts(Json{{"ORVELUpdateChannel", 1},
                                   {"ORVELUpdateManifestPath", Json::array({"/x"})},
                                   {"CFBundleShortVersionString", 1.5},
                                   {"CFBundleVersion", 7}});
    // The wrong-typed values must give the same answers as an empty bundle. Nothing is converted:
    // the number 7 yields "0", not "7", and 1.5 yields "0.0.0".
    EXPECT_EQ(orvel::orvel_menu_bar::currentUpdateChannel(notTexts), "compatibility");
    EXPECT_EQ(orvel::orvel_menu_bar::updateManifestPath(notTexts), "/downloads/Quillbank.update.json");
    EXPECT_EQ(orvel::orvel_menu_bar::currentShortVersion(notTexts), "0.0.0");
    EXPECT_EQ(orvel::orvel_menu_bar::currentBuildVersion(notTexts), "0");

    const BundleInfo texts(Json{{"ORVELUpdateChannel", "beta"},
                                {"ORVELUpdateManifestPath", "/u.json"},
                                {"CFBundleShortVersionString", "2.1"},
                                {"CFBundleVersion", "40"}});
    EXPECT_EQ(orvel::orvel_menu_bar::currentUpdateChannel(texts), "beta");
    EXPECT_EQ(orvel::orvel_menu_bar::updateManifestPath(texts), "/u.json");
    EXPECT_EQ(orvel::orvel_menu_bar::currentShortVersion(texts), "2.1");
    EXPECT_EQ(orvel::orvel_menu_bar::currentBuildVersion(texts), "40");
}

TEST(UpdateCheckManifestAddress, BaseTrimmedLosesOneTrailingSlashAndTakesThePathAsIs) {
    // An absent `expected` means that no address may be built at all, which is a different outcome
    // from an empty text.
    struct Case {
        std::optional<std::string> base;
        std::optional<std::string> path;  // ORVELUpdateManifestPath; the default when absent
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"https://drive.example.com/", {}, "https://drive.example.com/downloads/Quillbank.update.json"},
        {"https://drive.example.com", {}, "https://drive.example.com/downloads/Quillbank.update.json"},
        // Two trailing slashes lose only one of them.
        {"https://drive.example.com//", {}, "https://drive.example.com//downloads/Quillbank.update.json"},
        {"https://drive.example.com/api/", {}, "https://drive.example.com/api/downloads/Quillbank.update.json"},
        {" \n\thttps://drive.example.com/ \r\n", {}, "https://drive.example.com/downloads/Quillbank.update.json"},
        // The path is appended with no separator added.
        {"https://drive.example.com/api", "u.json", "https://drive.example.com/apiu.json"},
        {"https://drive.example.com/api/", "-v2/u.json", "https://drive.example.com/api-v2/u.json"},
        {"http://127.0.0.1:8080/", {}, "http://127.0.0.1:8080/downloads/Quillbank.update.json"},
        {"http://[::1]:8080", {}, "http://[::1]:8080/downloads/Quillbank.update.json"},
        {"http://localhost:8080/", {}, "http://localhost:8080/downloads/Quillbank.update.json"},
        // A path that makes the address unparseable.
        {"https://drive.example.com", "/Quillbank update.json", std::nullopt},
        // No base, or one the sign-in would refuse as well.
        {std::nullopt, {}, std::nullopt},
        {"", {}, std::nullopt},
        {" \n ", {}, std::nullopt},
        {"https://quillbank-drive.local", {}, std::nullopt},
        {"https://drive.local/", {}, std::nullopt},
        {"http://drive.example.com/", {}, std::nullopt},
        {"http://192.0.2.1:8080/", {}, std::nullopt},
        {"ftp://drive.example.com/", {}, std::nullopt},
        {"$(ORVEL_API_BASE_URL)", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.value_or("<none>") + " + " + c.path.value_or("<default>"));
        Json values{{"CFBundleVersion", "7"}};
        // The key is set only when the case has a path. Storing an empty text in its place would
        // test a present value and not the fallback to the default path.
        if (c.path) values["ORVELUpdateManifestPath"] = *c.path;
        EXPECT_EQ(orvel::orvel_menu_bar::updateManifestURL(c.base, BundleInfo(values)), c.expected);
    }
}

// Plain http reaches only a loopback host, for the manifest as for the
// sign-in page: the same bases are refused or accepted by both.
TEST(UpdateCheckManifestAddress, PlainHttpOnlyToLoopbackForManifestAndSignIn) {
    struct Case {
        std::string base;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://drive.example.com", true},   {"http://127.0.0.1:9", true},
        {"http://127.8.9.10", true},           {"http://[::1]:9", true},
        {"http://drive.example.com", false},   {"http://10.0.0.1", false},
        {"http://[::2]", false},               {"http://128.0.0.1", false},
        {"http://127.0.0.1.example.com", false},
    };
    // With an empty bundle the default manifest path applies, so acceptance depends on the base
    // alone and can be compared with the sign-in's answer.
    const BundleInfo bundle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(orvel::orvel_menu_bar::updateManifestURL(c.base, bundle).has_value(), c.accepted);
        EXPECT_EQ(orvel::sync_model::ApiBase::desktopAuthURL(c.base).has_value(), c.accepted);
    }
}

TEST(UpdateCheckIntegers, WholeDecimalIntegersWithinSixtyFourBits) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // Both ends of the range are tried with the last value that fits and the first that does not.
    // The negative end needs its own pair because its magnitude is one larger: 9223372036854775808
    // fits only with a minus sign. One sign and leading zeros are allowed, but the whole text must
    // be ASCII digits after that, so "8a" is refused and not read as 8.
    const std::vector<Case> cases = {
        {"7", 7},
        {"+7", 7},
        {"-1", -1},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"8a", std::nullopt},
        {" 8", std::nullopt},
        {"8 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa8", std::nullopt},  // ARABIC-INDIC DIGIT EIGHT
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orvel::orvel_menu_bar::readUpdateInteger(c.text), c.expected);
    }
}

TEST(UpdateCheckNewer, BuildsThatDifferDecideElseTheVersions) {
    // `newer` is the answer for an offered version and build against the running 1.2 (7). When
    // both builds read as integers and differ, the larger wins and the versions are not consulted:
    // 1.1 (8) is newer, 1.3 (6) is not. Equal builds, or an offered build that is no integer, fall
    // through to the versions, where 1.2.0 equals 1.2 and so is not newer.
    struct Case {
        std::string version;
        std::string build;
        bool newer;
    };
    // Running 1.2 (7).
    const std::vector<Case> cases = {
        {"1.2.0", "7", false},
        {"1.2.0", "8", true},
        {"1.1", "8", true},    // the builds decide
        {"1.2.1", "7", true},  // equal builds leave it to the versions
        {"1.3", "6", false},   // even against the versions
        {"1.2", "+7", false},  // +7 is build 7
        {"1.3", "+7", true},
        {"1.3", "-1", false},
        {"1.1", "-1", false},
        // Does not fit 64 bits: the versions decide.
        {"1.3", "9223372036854775808", true},
        {"1.2", "9223372036854775808", false},
        {"1.2", "9223372036854775807", true},
        {"1.3", "8a", true},
        {"1.1", "8a", false},
        {"1.2", "8a", false},
        {"1.2.1", "", true},
        {"1.2", "", false},
        {"1.1", "", false},
    };
    const auto bundle = runningBuild();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " (" + c.build + ")");
        EXPECT_EQ(orvel::orvel_menu_bar::isNewerThanRunningBuild(c.version, c.build, bundle), c.newer);
    }
}

TEST(UpdateCheckNewer, RunningBuildThatIsNoIntegerLeavesItToTheVersions) {
    // Three ways for the running build to be no integer: a trailing letter, an empty text, and
    // twenty digits that exceed 64 bits.
    for (const std::string running : {"7b", "", "99999999999999999999"}) {
        SCOPED_TRACE("running build " + running);
        const auto bundle = runningBuild("1.2", running);
        // Build 8 would win against a running build 7, but with nothing to compare it to it counts
        // for nothing, and equal versions are not newer.
        EXPECT_FALSE(orvel::orvel_menu_bar::isNewerThanRunningBuild("1.2", "8", bundle));
        EXPECT_FALSE(orvel::orvel_menu_bar::isNewerThanRunningBuild("1.1", "8", bundle));
        // The offered build is deliberately low, so the answer can come only from 1.2.1 being
        // above 1.2.
        EXPECT_TRUE(orvel::orvel_menu_bar::isNewerThanRunningBuild("1.2.1", "1", bundle));
    }
    // Without bundle information the running build is 0.0.0 (0).
    EXPECT_TRUE(orvel::orvel_menu_bar::isNewerThanRunningBuild("0.0.0", "1", BundleInfo()));
    // The offered build equals the default "0", so the versions decide and 9.9 is above 0.0.0.
    EXPECT_TRUE(orvel::orvel_menu_bar::isNewerThanRunningBuild("9.9", "0", BundleInfo()));
    // The default "0" is a real integer, not a missing one: -1 differs from it and is lower, so
    // the build decides against 9.9.
    EXPECT_FALSE(orvel::orvel_menu_bar::isNewerThanRunningBuild("9.9", "-1", BundleInfo()));
}

TEST(UpdateCheckVersions, DottedNumbersPaddedWithZeros) {
    struct Case {
        std::string a;
        std::string b;
        int expected;
    };
    // Empty pieces between dots are dropped and not read as zero: "1..2" is 1, 2 and so equals
    // "1.2", where a zero would have made it 1.0.2. A piece that is no whole integer reads as 0
    // entirely, not by its leading digits, so "1-beta" equals "0" and "rc1.2" equals "0.2". Pieces
    // compare as numbers, which puts 1.10 above 1.9, and a piece may be negative.
    const std::vector<Case> cases = {
        {"1..2", "1.2", 0},
        {".5", "5", 0},
        {"5.", "5", 0},
        {"1.10", "1.9", 1},
        {"2.0.0-beta", "2.0.0", 0},
        {"1.2", "1.2.0", 0},
        {"1.2.0.0.0", "1.2", 0},
        {"1.2.3", "1.2.4", -1},
        {"10", "9", 1},
        {"", "0.0", 0},
        {"...", "", 0},
        {"rc1.2", "0.2", 0},
        {"1-beta", "0", 0},
        {"-1", "0", -1},
        {"+2", "2", 0},
        {"1.0.1", "1", 1},
        // A piece beyond 64 bits reads as 0.
        {"9223372036854775808", "1", -1},
        {"9223372036854775807", "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.a + "\" vs \"" + c.b + "\"");
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
        // Swapping the arguments must flip the sign, so one row checks both directions and a
        // result of 0 must hold both ways.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected);
    }
}

TEST(UpdateCheckDownloadAddress, HttpsAnywhereHttpOnlyToLoopbackNothingElse) {
    struct Case {
        std::string url;
        bool permitted;
    };
    const std::vector<Case> cases = {
        {"https://downloads.example.com/Quillbank.dmg", true},
        {"HTTPS://downloads.example.com/Quillbank.dmg", true},
        {"https://downloads.example.com:8443/a/b.dmg?x=1#f", true},
        {"http://127.0.0.1:9/Quillbank.dmg", true},
        {"http://[::1]:9/Quillbank.dmg", true},
        {"http://localhost/Quillbank.dmg", true},
        {"http://downloads.example.com/Quillbank.dmg", false},
        {"http://10.1.2.3/Quillbank.dmg", false},
        {"https:///Quillbank.dmg", false},
        {"https:Quillbank.dmg", false},
        {"file:///Applications/Quillbank.app", false},
        {"file://localhost/tmp/Quillbank.dmg", false},
        {"ftp://downloads.example.com/Quillbank.dmg", false},
        {"quillbank-auth://callback?token=x", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"smb://downloads.example.com/share", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = orvel::platform::url::Url::parse(c.url);
        // Every address here must parse, so that a refusal comes from the download rule and not
        // from the parser. The assertion also ends the test before an empty optional is
        // dereferenced below.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(orvel::orvel_menu_bar::isPermittedDownloadURL(*url), c.permitted);
    }
}

// Upper- and lower-case hexadecimal digits are both accepted.
TEST(UpdateCheckDigest, ExactlySixtyFourHexadecimalDigits) {
    const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    struct Case {
        std::string text;
        bool accepted;
    };
    // Most refused texts are kept at exactly 64 characters, so a length check alone would let them
    // pass: "sha256:" is 7 characters and `substr(7)` leaves 57. Only the 63- and 65-character
    // texts and the empty one fail by length.
    const std::vector<Case> cases = {
        {kDigest, true},
        {upper, true},
        {kDigest.substr(0, 32) + upper.substr(32), true},
        {kDigest.substr(0, 63), false},
        {kDigest + "0", false},
        {"", false},
        {kDigest.substr(0, 63) + "g", false},
        {" " + kDigest.substr(1), false},
        {kDigest.substr(1) + "\n", false},
        {"sha256:" + kDigest.substr(7), false},
        {std::string(64, '0'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orvel::orvel_menu_bar::isSha256Digest(c.text), c.accepted);
    }
}

TEST(UpdateManifestDecoding, ReadsEveryKeyIgnoresOthersAndDefaultsTheAbsent) {
    auto full = validManifest();
    // The extra key holds an object, a type that no known key accepts, so decoding succeeds only
    // if unknown keys are skipped whatever their value.
    full["unknownKey"] = Json{{"nested", 1}};
    const auto decoded = QuillbankUpdateManifest::decode(full.dump());
    EXPECT_EQ(decoded.product, "Quillbank");
    EXPECT_EQ(decoded.channel, "compatibility");
    EXPECT_EQ(decoded.version, "1.3");
    EXPECT_EQ(decoded.build, "8");
    EXPECT_EQ(decoded.minimumSystemVersion, "14.0");
    EXPECT_EQ(decoded.downloadUrl, "https://downloads.example.com/Quillbank-1.3.dmg");
    EXPECT_EQ(decoded.sha256, kDigest);
    EXPECT_EQ(decoded.notes, (std::vector<std::string>{"Faster sync", "Fixes"}));

    // Only the three required keys; the optional ones absent or null.
    const auto minimal = QuillbankUpdateManifest::decode(
        R"({"version":"1.3","build":"8","downloadUrl":"Q.dmg","channel":null,"notes":null,"sha256":null})");
    // Comparing whole manifests checks that each field not named here has its default, so null in
    // an optional key must leave no trace. "Q.dmg" passes too: decoding checks that the address is
    // a text, not that it may be downloaded.
    EXPECT_EQ(minimal, (QuillbankUpdateManifest{.version = "1.3", .build = "8", .downloadUrl = "Q.dmg"}));
    EXPECT_TRUE(minimal.notes.empty());
}

TEST(UpdateManifestDecoding, RefusesWhatIsNoManifestWithItsCase) {
    // `name` labels the case in the trace in place of `body`, which may be empty or hold bytes
    // that are not valid UTF-8.
    struct Case {
        std::string name;
        std::string body;
        ManifestCase expected;
    };
    const auto without = [](const char* key) {
        auto manifest = validManifest();
        manifest.erase(key);
        return manifest.dump();
    };
    // Passing `nullptr` stores a JSON null, so the key is present with no value, unlike `without`,
    // which removes it.
    const auto with = [](const char* key, Json value) {
        auto manifest = validManifest();
        manifest[key] = std::move(value);
        return manifest.dump();
    };
    // The expected case separates absence from a bad value: a required key that is gone is
    // `missingKey`, but one holding null is `wrongType`. Null is accepted only for an optional key
    // as a whole, not for an entry inside `notes`. A repeated key counts as invalid JSON, so
    // neither of its values is picked.
    const std::vector<Case> cases = {
        {"not JSON", "<html>Not Found</html>", ManifestCase::invalidJson},
        {"empty", "", ManifestCase::invalidJson},
        {"trailing bytes", validManifest().dump() + "x", ManifestCase::invalidJson},
        {"repeated key", R"({"version":"1","version":"2","build":"8","downloadUrl":"a"})", ManifestCase::invalidJson},
        {"ill-formed UTF-8", "{\"version\":\"\xff\",\"build\":\"8\",\"downloadUrl\":\"a\"}", ManifestCase::invalidJson},
        {"array", "[]", ManifestCase::wrongType},
        {"text", "\"manifest\"", ManifestCase::wrongType},
        {"no version", without("version"), ManifestCase::missingKey},
        {"no build", without("build"), ManifestCase::missingKey},
        {"no downloadUrl", without("downloadUrl"), ManifestCase::missingKey},
        {"downloadURL spelling", [&] {
             // The address is stored under the other spelling before the right key is erased. Key
             // names are case-sensitive, so the near miss counts as an unknown key and
             // `downloadUrl` is reported missing.
             auto manifest = validManifest();
             manifest["downloadURL"] = manifest["downloadUrl"];
             manifest.erase("downloadUrl");
             return manifest.dump();
         }(),
         ManifestCase::missingKey},
        {"build a number", with("build", 8), ManifestCase::wrongType},
        {"version null", with("version", nullptr), ManifestCase::wrongType},
        {"channel a number", with("channel", 1), ManifestCase::wrongType},
        {"sha256 an array", with("sha256", Json::array()), ManifestCase::wrongType},
        {"notes a text", with("notes", "Faster"), ManifestCase::wrongType},
        {"a note a number", with("notes", Json::array({"a", 1})), ManifestCase::wrongType},
        {"a note null", with("notes", Json::array({nullptr})), ManifestCase::wrongType},
        {"product an object", with("product", Json::object()), ManifestCase::wrongType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)QuillbankUpdateManifest::decode(c.body);
            // Reached only when `decode` returns normally; without it, a body that is wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const UpdateManifestError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << error.what();
            // `rfind` with position 0 can match only at the start, so this checks that the message
            // begins with the text of its case while leaving room for details after it.
            EXPECT_EQ(std::string(error.what()).rfind(UpdateManifestError::text(c.expected), 0), 0u);
        }
    }
}

TEST(UpdateManifestDecoding, BodyCappedAtSixtyFourKibibytes) {
    // The padding length is an unsigned subtraction, so the manifest has to stay shorter than
    // `maxBytes`.
    const std::string manifest = validManifest().dump();
    // White space after the object fills the body to the limit exactly.
    std::string atLimit = manifest + std::string(QuillbankUpdateManifest::maxBytes - manifest.size(), ' ');
    // The literal pins the limit itself: changing `maxBytes` fails here, though the padding would
    // follow it.
    ASSERT_EQ(atLimit.size(), 65536u);
    EXPECT_EQ(QuillbankUpdateManifest::decode(atLimit).version, "1.3");

    // One more space leaves the JSON valid, so only the size can cause the refusal: 65536 bytes
    // decode, 65537 do not.
    atLimit.push_back(' ');
    try {
        (void)QuillbankUpdateManifest::decode(atLimit);
        ADD_FAILURE() << "a body of 65537 bytes decoded";
    } catch (const UpdateManifestError& error) {
        EXPECT_EQ(error.errorCase(), ManifestCase::tooLarge);
    }
}

// The texts are compared by content and spelled out here, so renaming one fails the test even when
// the enum case keeps its name.
TEST(UpdateManifestDecoding, CaseTextsAreStable) {
    EXPECT_STREQ(UpdateManifestError::text(ManifestCase::tooLarge), "update-manifest-too-large");
    EXPECT_STREQ(UpdateManifestError::text(ManifestCase::invalidJson), "update-manifest-invalid-json");
    EXPECT_STREQ(UpdateManifestError::text(ManifestCase::missingKey), "update-manifest-missing-key");
    EXPECT_STREQ(UpdateManifestError::text(ManifestCase::wrongType), "update-manifest-wrong-type");
}

}  // namespace update_check_tests
