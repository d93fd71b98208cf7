/*
 * Pins down how DriveReposResponse::decode turns a JSON body into an ordered list of repos with
 * optional heads, and the exact text it reports when it refuses one. The fixture's decodeFailure
 * turns a thrown error into an optional message, so the refusal table compares plain strings and a
 * body that decodes shows up as nullopt. Accepted bodies go through both the string and the
 * byte-vector form of decode. The error type's equality, case name and what() text are checked on
 * their own, without decoding.
 */
#include "OrvelSyncModel/Accounts/DriveReposResponse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel::sync_model {
namespace {

// Callers pass an array element that ends in its own comma, so 10 copies fill indexes 0 to 9 and
// whatever the caller appends becomes element 10.
std::string driveReposRepeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

class DriveReposResponseTest : public ::testing::Test {
protected:
    using Error = DriveReposResponse::DecodeError;

    // Only the decoder's own error type is caught; any other exception leaves the helper and fails
    // the test that called it. The error case is checked here so that table rows need to state
    // only the message.
    static std::optional<std::string> decodeFailure(const std::string& body) {
        try {
            DriveReposResponse::decode(body);
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), Error::Case::malformed);
            return error.message();
        }
        return std::nullopt;
    }
};

TEST_F(DriveReposResponseTest, DecodesReposInArrayOrderWithTheirHeads) {
    const std::string body =
        R"({"repos":[{"repo":"notes","head":"abc123","size":4},)"
        R"({"repo":"photos","head":null},{"repo":"empty-head","head":""},{"repo":"bare"}],"next":null})";
    const auto response = DriveReposResponse::decode(body);
    // A null head, an empty head and an absent head all decode to nullopt, so callers see one form
    // of "no head". The extra "size" and "next" keys are ignored.
    EXPECT_EQ(response.repos, (std::vector<DriveRepo>{{"notes", "abc123"},
                                                       {"photos", std::nullopt},
                                                       {"empty-head", std::nullopt},
                                                       {"bare", std::nullopt}}));
    EXPECT_EQ(DriveReposResponse::decode(std::string(R"({"repos":[]})")).repos, std::vector<DriveRepo>{});
    const std::string bytes = R"({"repos":[{"repo":"r"}]})";
    EXPECT_EQ(DriveReposResponse::decode(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).repos,
              (std::vector<DriveRepo>{{"r", std::nullopt}}));
}

TEST_F(DriveReposResponseTest, EachProblemGivesItsExactMessage) {
    // Text that does not parse, including an empty body or one with trailing text, gives the same
    // message as valid JSON of another top-level type. Indexes in the messages count from 0.
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {R"([{"repo":"a"}])", "repos response is not a JSON object"},
        {R"("repos")", "repos response is not a JSON object"},
        {"not json", "repos response is not a JSON object"},
        {"", "repos response is not a JSON object"},
        {R"({"repos":[]} trailing)", "repos response is not a JSON object"},
        {R"({})", "repos response missing the 'repos' array"},
        {R"({"repos":null})", "repos response missing the 'repos' array"},
        {R"({"repos":{"repo":"a"}})", "repos response missing the 'repos' array"},
        {R"({"repos":"a"})", "repos response missing the 'repos' array"},
        {R"({"repos":[{"repo":"a"},"b"]})", "repos[1] is not an object"},
        {R"({"repos":[null]})", "repos[0] is not an object"},
        {R"({"repos":[{"repo":"a"},{"repo":"b"},{"repo":7}]})", "repos[2] missing a non-empty string 'repo'"},
        {R"({"repos":[{"repo":""}]})", "repos[0] missing a non-empty string 'repo'"},
        {R"({"repos":[{"head":"h"}]})", "repos[0] missing a non-empty string 'repo'"},
        {R"({"repos":[{"repo":null}]})", "repos[0] missing a non-empty string 'repo'"},
        {R"({"repos":[{"repo":"a","head":5}]})", "repos[0].head is neither a string nor null"},
        {R"({"repos":[{"repo":"a","head":false}]})", "repos[0].head is neither a string nor null"},
        {R"({"repos":[{"repo":"a","head":["h"]}]})", "repos[0].head is neither a string nor null"},
        // The first problem in array order decides.
        {R"({"repos":[{"repo":"a","head":1},{"repo":""}]})", "repos[0].head is neither a string nor null"},
        {R"({"repos":[{"repo":""},{"repo":"a","head":1}]})", "repos[0] missing a non-empty string 'repo'"},
        // The index is written in decimal, several digits included.
        {R"({"repos":[)" + driveReposRepeated(R"({"repo":"r"},)", 10) + R"(7]})", "repos[10] is not an object"},
        {R"({"repos":[)" + driveReposRepeated(R"({"repo":"r"},)", 123) + R"({"repo":"r","head":{}}]})",
         "repos[123].head is neither a string nor null"},
    };
    // A body that decodes yields nullopt, which equals no message, so an unexpected success fails
    // its row too.
    for (const auto& c : cases) EXPECT_EQ(decodeFailure(c.body), c.message) << c.body;
}

TEST_F(DriveReposResponseTest, TheErrorCarriesCaseAndMessage) {
    const auto error = Error::malformed("repos[3] is not an object");
    EXPECT_EQ(error, Error::malformed("repos[3] is not an object"));
    EXPECT_NE(error, Error::malformed("repos[4] is not an object"));
    EXPECT_STREQ(Error::caseName(Error::Case::malformed), "malformed");
    // what() puts the case name and ": " before the text, while message(), as compared in the
    // table above, holds the bare text.
    EXPECT_STREQ(error.what(), "malformed: repos[3] is not an object");
}

}  // namespace
}  // namespace orvel::sync_model
