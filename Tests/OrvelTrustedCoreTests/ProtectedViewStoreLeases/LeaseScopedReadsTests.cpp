// Lease-scoped reads: the leased tree stays while newer views are
// published, the requested range of the leased content, and the order in
// which a read's range, lease and lock file are judged.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreLeases/ProtectedViewStoreLeasesTesting.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

// Leases the first view, publishes a second one that changes "a.txt", drops the other files and
// adds "later.txt", and then expects each lease-scoped call to answer from the first view alone.
TEST_F(ProtectedViewStoreLeasesTest, TheLeasedTreeStaysWhileNewerViewsArePublished) {
    // Two spellings of "é" (composed, and "e" with a combining acute) are
    // distinct siblings that compare equal, so their logical IDs order them.
    const std::string composed = "\xC3\xA9";
    const std::string decomposed = "e\xCC\x81";
    const auto view = publish(
        {{"b.txt", "beta"}, {decomposed, "decomposed"}, {"a.txt", "alpha"}, {composed, "composed"}, {"Z.txt", "zed"}});
    const auto lease = acquire(1, view.viewHash);
    publish({{"a.txt", "changed"}, {"later.txt", "later"}}, "second");

    std::vector<std::string> names;
    for (const auto& record : store->enumerate(lease.leaseID, idOf("docs"))) names.push_back(record.name);
    // Which of the two IDs is smaller depends on their values, so the expected order is worked out
    // here instead of being written down.
    const bool composedFirst = idOf(composed) < idOf(decomposed);
    // Names are ordered by character and not by alphabet without case: "Z" comes before "a", and
    // both spellings of the accented letter come after "b.txt".
    EXPECT_EQ(names, (std::vector<std::string>{"Z.txt", "a.txt", "b.txt", composedFirst ? composed : decomposed,
                                               composedFirst ? decomposed : composed}));

    const auto a = store->lookup(lease.leaseID, idOf("docs"), "a.txt");
    EXPECT_EQ(a.logicalID, idOf("a.txt"));
    EXPECT_EQ(a.parentLogicalID, std::optional(idOf("docs")));
    EXPECT_EQ(a.kind, TrustedNodeKind::file);
    // Size and digest belong to "alpha", five bytes, although the published file of the same ID
    // now says "changed". The read below asks for 100 bytes and gets those five.
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.contentDigest, std::optional(hashOf("alpha")));
    EXPECT_EQ(store->read(lease.leaseID, idOf("a.txt"), 0, 100), bytesOf("alpha"));
    // Names are looked up as spelled.
    EXPECT_EQ(store->lookup(lease.leaseID, idOf("docs"), decomposed).logicalID, idOf(decomposed));

    struct Case {
        const char* label;
        std::function<void()> call;
        std::string expected;
    };
    // An unknown ID and an ID of the wrong kind give different errors. A string that is no ID at
    // all is treated like an unknown node, so node IDs are not checked for their form as lease IDs
    // are.
    const std::vector<Case> cases{
        {"name only in a newer view", [&] { store->lookup(lease.leaseID, idOf("docs"), "later.txt"); },
         "nodeNotFound"},
        {"unknown parent", [&] { store->lookup(lease.leaseID, idOf("nowhere"), "a.txt"); }, "nodeNotFound"},
        {"parent is a file", [&] { store->lookup(lease.leaseID, idOf("a.txt"), "x"); }, "notDirectory"},
        {"enumerate a file", [&] { store->enumerate(lease.leaseID, idOf("a.txt")); }, "notDirectory"},
        {"enumerate unknown", [&] { store->enumerate(lease.leaseID, "not an id"); }, "nodeNotFound"},
        {"read a directory", [&] { store->read(lease.leaseID, idOf("docs"), 0, 1); }, "notFile"},
        {"read unknown", [&] { store->read(lease.leaseID, "not an id", 0, 1); }, "nodeNotFound"},
        {"read a file only in a newer view", [&] { store->read(lease.leaseID, idOf("later.txt"), 0, 1); },
         "nodeNotFound"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf(entry.call), entry.expected);
    }
    // A directory without children gives an empty list; only a missing node or a file is an error.
    EXPECT_TRUE(store->enumerate(lease.leaseID, idOf("empty")).empty());
    std::vector<std::string> top;
    for (const auto& record : store->enumerate(lease.leaseID, rootID())) top.push_back(record.name);
    EXPECT_EQ(top, (std::vector<std::string>{"docs", "empty"}));
}

TEST_F(ProtectedViewStoreLeasesTest, ReadsReturnTheRequestedRangeOfTheLeasedContent) {
    const auto view = publish({{"a.txt", "0123456789"}});
    const auto lease = acquire(1, view.viewHash);
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::string expected;
    };
    // The range is cut to the content: 8+100 on ten bytes gives the last two, "89". An offset at
    // the end, 10, or beyond it, 50, gives an empty result and no error, as does a length of 0.
    const std::vector<Case> cases{
        {0, 10, "0123456789"}, {0, 4, "0123"}, {3, 4, "3456"}, {8, 100, "89"},
        {9, 1, "9"},           {10, 1, ""},    {50, 5, ""},    {4, 0, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.offset) + "+" + std::to_string(entry.length));
        EXPECT_EQ(store->read(lease.leaseID, idOf("a.txt"), entry.offset, entry.length), bytesOf(entry.expected));
    }
}

// No lease is ever acquired here, so a range error proves that the range was judged first. The
// order seen in the rows is negative values, then the length limit, then the form of the lease ID,
// then whether the lease exists.
TEST_F(ProtectedViewStoreLeasesTest, TheReadRangeIsJudgedBeforeTheLease) {
    // One byte above the limit is the smallest length that is refused; the row with the limit
    // itself gets as far as looking for the lease.
    const std::int64_t tooLong = limits.maximumReadBytes + 1;
    struct Case {
        const char* label;
        std::string leaseID;
        std::int64_t offset;
        std::int64_t length;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"negative offset, no lease", leaseIDOf(1), -1, 1, R"(invalidInput("read range"))"},
        {"negative length, no lease", leaseIDOf(1), 0, -1, R"(invalidInput("read range"))"},
        {"too long, no lease", leaseIDOf(1), 0, tooLong, R"(limitExceeded("read length"))"},
        {"too long, malformed ID", "not a lease", 0, tooLong, R"(limitExceeded("read length"))"},
        {"negative beats too long", leaseIDOf(1), -1, tooLong, R"(invalidInput("read range"))"},
        {"the largest length, no lease", leaseIDOf(1), 0, limits.maximumReadBytes, "leaseNotFound"},
        {"malformed ID", "not a lease", 0, 1, R"(invalidInput("lease id"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->read(entry.leaseID, idOf("a.txt"), entry.offset, entry.length); }),
                  entry.expected);
    }
}

// The arguments of the count and of a lease-scoped read are judged inside
// the store lock: a lock file that is not as required stops every call,
// whatever its arguments, before anything else is looked at.
TEST_F(ProtectedViewStoreLeasesTest, ALockFileNotAsRequiredStopsTheReadsBeforeTheirArguments) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    // The lock file gets one byte of content while the store is open, which is enough for the next
    // call that takes the lock to be refused.
    test_support::writeFile(root() / "store.lock", "x", 0600);
    const std::string refused = "EIO";
    // A call with valid arguments is tried first. If it were not refused, the lock file would not
    // be stopping anything and the cases below would prove nothing.
    ASSERT_EQ(outcomeOf([&] { store->activeLeaseCount(view.viewHash); }), refused);
    struct Case {
        const char* label;
        std::function<void()> call;
    };
    // The first three calls have arguments that would be refused on their own, the last three are
    // valid. Getting the same error from all six shows that the lock is taken before the arguments
    // are judged.
    const std::vector<Case> cases{
        {"count of a bad view hash", [&] { store->activeLeaseCount("ABC"); }},
        {"read of a negative range", [&] { store->read(lease.leaseID, idOf("a.txt"), -1, 1); }},
        {"read too long", [&] { store->read(lease.leaseID, idOf("a.txt"), 0, limits.maximumReadBytes + 1); }},
        {"read", [&] { store->read(lease.leaseID, idOf("a.txt"), 0, 1); }},
        {"lookup", [&] { store->lookup(lease.leaseID, idOf("docs"), "a.txt"); }},
        {"enumerate", [&] { store->enumerate(lease.leaseID, idOf("docs")); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf(entry.call), refused);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
