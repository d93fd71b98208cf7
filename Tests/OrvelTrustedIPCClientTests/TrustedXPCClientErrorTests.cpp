/*
 * Pins down what a client error carries: its case, up to two payload texts, the message from
 * what(), the name of its case and its equality. Errors are made through static factories and read
 * back through text(), expected() and actual(). Equality covers the case and both texts, which is
 * what lets the session state tests compare a caught error with a freshly made one.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::trusted_ipc_client::trusted_xpc_client_error_tests {
namespace {

using Case = TrustedXPCClientError::Case;

// For a build mismatch, text is the expected build and actual is the reported one. The other kinds
// leave actual empty, and invalidLocalIdentity has no payload at all.
struct ErrorCase {
    TrustedXPCClientError error;
    Case expectedCase;
    std::string what;
    std::string text;
    std::string actual;
};

TEST(TrustedXPCClientError, EachCaseCarriesItsPayloadAndStableText) {
    const std::vector<ErrorCase> cases{
        {TrustedXPCClientError::invalidReply("malformed reply"), Case::invalidReply, "invalid reply: malformed reply",
         "malformed reply", ""},
        {TrustedXPCClientError::remoteDenied("replay-denied"), Case::remoteDenied, "remote denied: replay-denied",
         "replay-denied", ""},
        {TrustedXPCClientError::serviceBuildMismatch("1.2.3", "1.2.4"), Case::serviceBuildMismatch,
         "service build mismatch: expected 1.2.3, actual 1.2.4", "1.2.3", "1.2.4"},
        {TrustedXPCClientError::transport("request deadline exceeded"), Case::transport,
         "transport: request deadline exceeded", "request deadline exceeded", ""},
        {TrustedXPCClientError::invalidLocalIdentity(), Case::invalidLocalIdentity, "invalid local identity", "", ""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.errorCase(), c.expectedCase);
        EXPECT_EQ(std::string(c.error.what()), c.what);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.actual(), c.actual);
    }
    // For a mismatch, expected() returns the same string as text().
    EXPECT_EQ(TrustedXPCClientError::serviceBuildMismatch("1.2.3", "1.2.4").expected(), "1.2.3");
}

TEST(TrustedXPCClientError, CaseNamesFollowTheDeclaration) {
    // The names are compared as C strings, by content; EXPECT_EQ could compare the pointers
    // instead.
    EXPECT_STREQ(TrustedXPCClientError::caseName(Case::invalidReply), "invalidReply");
    EXPECT_STREQ(TrustedXPCClientError::caseName(Case::remoteDenied), "remoteDenied");
    EXPECT_STREQ(TrustedXPCClientError::caseName(Case::serviceBuildMismatch), "serviceBuildMismatch");
    EXPECT_STREQ(TrustedXPCClientError::caseName(Case::transport), "transport");
    EXPECT_STREQ(TrustedXPCClientError::caseName(Case::invalidLocalIdentity), "invalidLocalIdentity");
}

TEST(TrustedXPCClientError, BuildMismatchesAreEqualOnlyWithBothTextsEqual) {
    const auto mismatch = TrustedXPCClientError::serviceBuildMismatch("1.0", "2.0");
    EXPECT_EQ(mismatch, TrustedXPCClientError::serviceBuildMismatch("1.0", "2.0"));
    // The builds swapped, then one side changed at a time: a difference in either text is enough,
    // and the position of each text counts.
    EXPECT_FALSE(mismatch == TrustedXPCClientError::serviceBuildMismatch("2.0", "1.0"));
    EXPECT_FALSE(mismatch == TrustedXPCClientError::serviceBuildMismatch("1.0", "2.1"));
    EXPECT_FALSE(mismatch == TrustedXPCClientError::serviceBuildMismatch("1.1", "2.0"));
}

TEST(TrustedXPCClientError, EqualityIsByCaseAndPayload) {
    EXPECT_EQ(TrustedXPCClientError::invalidReply("a"), TrustedXPCClientError::invalidReply("a"));
    EXPECT_FALSE(TrustedXPCClientError::invalidReply("a") == TrustedXPCClientError::invalidReply("b"));
    // The same payload under another case is another error.
    EXPECT_FALSE(TrustedXPCClientError::invalidReply("a") == TrustedXPCClientError::transport("a"));
    EXPECT_FALSE(TrustedXPCClientError::remoteDenied("a") == TrustedXPCClientError::transport("a"));
    // Both texts are empty on both sides here, so the case alone tells the two errors apart.
    EXPECT_FALSE(TrustedXPCClientError::transport("") == TrustedXPCClientError::invalidLocalIdentity());
    EXPECT_EQ(TrustedXPCClientError::invalidLocalIdentity(), TrustedXPCClientError::invalidLocalIdentity());
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_client_error_tests
