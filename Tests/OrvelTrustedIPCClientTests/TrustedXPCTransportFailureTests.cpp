/*
 * Checks how a transport failure bounds its reason: it keeps at most 512 user-perceived characters
 * and cuts between characters, whatever their length in bytes. The table repeats one character
 * many times and compares the result with the expected number of repeats; the other tests cover a
 * mixed text, equality and throwing.
 */
#include "OrvelTrustedIPCClient/TrustedXPCTransportFailure.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orvel::trusted_ipc_client::trusted_xpc_transport_failure_tests {
namespace {

std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

struct CutCase {
    const char* name;
    std::string unit;  // one user-perceived character
    std::size_t count;
    // Repeats expected to remain: count, capped at 512.
    std::size_t kept;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class TransportFailureCut : public testing::TestWithParam<CutCase> {};

TEST_P(TransportFailureCut, KeepsAtMost512WholeCharacters) {
    const CutCase& c = GetParam();
    // The limit counts characters, not bytes: 513 four-byte characters are 2,052 bytes, of which
    // 2,048 stay.
    TrustedXPCTransportFailure failure(repeated(c.unit, c.count));
    EXPECT_EQ(failure.reason(), repeated(c.unit, c.kept));
    EXPECT_STREQ(failure.what(), failure.reason().c_str());
}

// The last three rows have two code points per character. A limit on code points would keep only
// 256 repeats of them, where 512 are expected.
INSTANTIATE_TEST_SUITE_P(
    Reasons, TransportFailureCut,
    testing::Values(CutCase{"Empty", "a", 0, 0}, CutCase{"Short", "a", 17, 17},
                    CutCase{"Exactly512", "a", 512, 512}, CutCase{"Ascii513LosesLast", "a", 513, 512},
                    CutCase{"TwoByteCharacters", "\xC3\xA9", 600, 512},
                    CutCase{"FourByteCharacters", "\xF0\x9F\x98\x80", 513, 512},
                    // "e" + combining acute accent: one character of three bytes.
                    CutCase{"CombiningSequences", "e\xCC\x81", 700, 512},
                    // A regional-indicator pair (a flag): one character of eight bytes.
                    CutCase{"FlagPairs", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 520, 512},
                    CutCase{"CarriageReturnLineFeed", "\r\n", 513, 512}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(TrustedXPCTransportFailure, CutsAMixedReasonAfterItsLastWholeCharacter) {
    // The accented letter is character 512 and code points 512 and 513. Cutting by code points
    // would strip its accent; cutting by characters keeps 514 bytes and drops the tail.
    std::string reason = repeated("a", 511) + "e\xCC\x81" + "tail";
    TrustedXPCTransportFailure failure(reason);
    EXPECT_EQ(failure.reason(), repeated("a", 511) + "e\xCC\x81");
}

TEST(TrustedXPCTransportFailure, EqualityIsByTheKeptReason) {
    EXPECT_EQ(TrustedXPCTransportFailure("connection reset"), TrustedXPCTransportFailure("connection reset"));
    EXPECT_FALSE(TrustedXPCTransportFailure("connection reset") == TrustedXPCTransportFailure("connection refused"));
    // Two reasons that differ only after the 512th character are the same failure.
    EXPECT_EQ(TrustedXPCTransportFailure(repeated("x", 512) + "a"),
              TrustedXPCTransportFailure(repeated("x", 512) + "b"));
}

TEST(TrustedXPCTransportFailure, IsThrowableAsAnError) {
    try {
        throw TrustedXPCTransportFailure("peer closed");
    } catch (const std::exception& error) {
        // Catching by the standard base class shows that handlers unaware of this type still get
        // the reason.
        EXPECT_STREQ(error.what(), "peer closed");
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_transport_failure_tests
