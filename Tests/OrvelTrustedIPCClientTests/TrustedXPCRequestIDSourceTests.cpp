/*
 * Pins down the request identifiers that two sources hand out: one mints them from a clock's
 * milliseconds and a random UUID, the other repeats a fixed text. A manual clock and a seeded
 * random source make minting repeatable, so a test can build the expected identifier separately
 * and compare. Where the random part is not predicted, a check of the shape takes over.
 */
#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"

#include <gtest/gtest.h>

#include <string>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_ipc_client::trusted_xpc_request_id_source_tests {
namespace {

using platform::crypto::SeededRandomSource;
using platform::system::ManualClock;

// "request-" + 13 decimal digits + "-" + 64 lowercase hexadecimal digits.
bool hasRequestIDShape(std::string_view id) {
    // The parts add up to 8 + 13 + 1 + 64 = 86, which puts the second hyphen at index 21 and the
    // first hexadecimal digit at 22. The size is tested first so that the indexing and substr
    // calls after it stay in range.
    if (id.size() != 86 || id.substr(0, 8) != "request-" || id[21] != '-') return false;
    for (char c : id.substr(8, 13)) {
        if (c < '0' || c > '9') return false;
    }
    for (char c : id.substr(22)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(TrustedUUIDRequestIDSource, MintsFromTheWallTimeAndALowerCaseRandomUuid) {
    auto clock = std::make_shared<ManualClock>(1'700'000'000'123);
    TrustedUUIDRequestIDSource source(clock, std::make_shared<SeededRandomSource>(7));

    // A second generator with the same seed repeats the draw made inside the source, which gives
    // the test the same UUID.
    SeededRandomSource sameRandom(7);
    const std::string uuid = platform::crypto::Uuid::random(sameRandom).lowercase();
    // The 36 characters are 32 digits and four hyphens. They do not appear in the identifier as
    // they are: minting turns them into 64 hexadecimal digits.
    ASSERT_EQ(uuid.size(), 36u);
    const std::string expected = trusted_ipc::TrustedWireRequestID::minted(1'700'000'000'123, uuid).rawValue();

    const std::string id = source.requestID();
    EXPECT_EQ(id, expected);
    EXPECT_EQ(id.substr(0, 22), "request-1700000000123-");
    EXPECT_TRUE(hasRequestIDShape(id)) << id;
    // What the source mints is a valid request identifier of the wire.
    EXPECT_NO_THROW(trusted_ipc::TrustedXPCWireValidation::identifier(id, "requestID"));
    EXPECT_NO_THROW(trusted_ipc::TrustedWireRequestID::validating(id));
}

TEST(TrustedUUIDRequestIDSource, TwoCallsInTheSameMillisecondDiffer) {
    auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
    TrustedUUIDRequestIDSource source(clock, std::make_shared<SeededRandomSource>(1));
    const std::string first = source.requestID();
    const std::string second = source.requestID();
    EXPECT_NE(first, second);
    // The clock stands still, so the first 22 characters agree and only the random part can tell
    // the two apart.
    EXPECT_EQ(first.substr(0, 22), second.substr(0, 22));
    EXPECT_EQ(first.substr(0, 22), "request-1700000000000-");
}

TEST(TrustedUUIDRequestIDSource, ClampsTheTimeIntoThirteenDigits) {
    struct Case {
        std::int64_t wallMillis;
        const char* digits;
    };
    // A time of -5 is raised to 0, 42 gets eleven leading zeros, and 10,000,000,000,005 is lowered
    // to thirteen nines. A fourteenth digit would push the hyphen off index 21 and break the fixed
    // length.
    for (const Case& c : {Case{-5, "0000000000000"}, Case{0, "0000000000000"}, Case{42, "0000000000042"},
                          Case{9'999'999'999'999, "9999999999999"}, Case{10'000'000'000'005, "9999999999999"}}) {
        auto clock = std::make_shared<ManualClock>(c.wallMillis);
        TrustedUUIDRequestIDSource source(clock, std::make_shared<SeededRandomSource>(3));
        const std::string id = source.requestID();
        EXPECT_EQ(id.substr(8, 13), c.digits) << id;
        EXPECT_TRUE(hasRequestIDShape(id)) << id;
    }
}

TEST(TrustedUUIDRequestIDSource, TheDefaultSourceUsesTheSystemClockAndRandomness) {
    TrustedUUIDRequestIDSource source;
    const std::string first = source.requestID();
    const std::string second = source.requestID();
    EXPECT_TRUE(hasRequestIDShape(first)) << first;
    EXPECT_NE(first, second);
}

TEST(TrustedFixedRequestIDSource, ReturnsItsTextUnchangedEveryTime) {
    TrustedFixedRequestIDSource abc("abc");
    EXPECT_EQ(abc.requestID(), "abc");
    EXPECT_EQ(abc.requestID(), "abc");
    EXPECT_EQ(abc.value(), "abc");
    // The source does not judge its text; the clients do.
    TrustedFixedRequestIDSource broken("request..1");
    EXPECT_EQ(broken.requestID(), "request..1");
    EXPECT_EQ(broken.requestID(), "request..1");
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_request_id_source_tests
