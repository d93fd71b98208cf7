/*
 * Pins the fixed values and limits of the protected store: its format constants and root path,
 * configuration presets and ranges, durability point names, hex identifiers, error equality and
 * the clock adapter. The configuration tests start from a preset, change a field and run one of
 * three validation functions. Failures are compared as text, since lifecycleOutcome turns a call
 * into "ok" or the name of the error. Many expected values are written as literals, so a change to
 * a constant or to the order of the enum has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedClock.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDurabilityPoint.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_format_tests {

using lifecycle_testing::lifecycleOutcome;
using Configuration = TrustedProtectedStoreConfiguration;

TEST(TrustedProtectedLifecycleFormat, ConstantsAndProductionRoot) {
    EXPECT_EQ(TrustedProtectedStoreFormat::schemaVersion, 1);
    EXPECT_EQ(TrustedProtectedStoreFormat::protocolFloor, 2);
    EXPECT_EQ(TrustedProtectedStoreFormat::minimumReplayRetentionMilliseconds, 60000);
    // 2592000000 milliseconds are 30 days (30 times 86400000), which is more than a signed 32-bit
    // integer can hold. The minimum of 60000 is one minute.
    EXPECT_EQ(TrustedProtectedStoreFormat::maximumReplayRetentionMilliseconds, 2592000000);
    EXPECT_EQ(TrustedProtectedStoreFormat::productionRoot(),
              std::filesystem::path("/Library/Application Support/Quillbank/Trusted/v1"));
    // One object, made once.
    EXPECT_EQ(&TrustedProtectedStoreFormat::productionRoot(), &TrustedProtectedStoreFormat::productionRoot());

    // The second argument is the system root and is put in front of the whole production path; the
    // home directory plays no part in the result.
    const platform::system::SystemRoots roots("/home/someone", "/tmp/system-root");
    EXPECT_EQ(TrustedProtectedStoreFormat::productionRoot(roots),
              std::filesystem::path("/tmp/system-root/Library/Application Support/Quillbank/Trusted/v1"));
}

TEST(TrustedProtectedLifecycleFormat, PresetsDifferOnlyInRootOwnerAndCanonicalRoot) {
    const Configuration production = Configuration::production();
    EXPECT_EQ(production.rootURL, TrustedProtectedStoreFormat::productionRoot());
    // Owner 0 is the root user, so the production preset expects a store owned by root.
    EXPECT_EQ(production.expectedOwnerID, 0U);
    EXPECT_TRUE(production.createIfMissing);
    EXPECT_TRUE(production.requireCanonicalProductionRoot);
    EXPECT_EQ(production.checkpointIntervalRecords, 256);
    // Retention and the four caps below sit exactly on the upper limits tested further down, so
    // raising one of them in the preset alone would make validation refuse it. The checkpoint
    // interval of 256 lies well inside its range of 2 to 2048.
    EXPECT_EQ(production.replayRetentionMilliseconds, 2592000000);
    EXPECT_EQ(production.maximumRetiredMounts, 32);
    EXPECT_EQ(production.maximumRetiredLeases, 64);
    EXPECT_EQ(production.maximumRebindRequestTombstonesPerMount, 8);
    EXPECT_EQ(production.maximumRenewReplaysPerLease, 8);

    const Configuration injected = Configuration::injected("/tmp/store", 501);
    EXPECT_EQ(injected.rootURL, std::filesystem::path("/tmp/store"));
    EXPECT_EQ(injected.expectedOwnerID, 501U);
    EXPECT_FALSE(injected.requireCanonicalProductionRoot);

    // Copying the three differing members over and then comparing whole objects catches a fourth
    // difference without naming it. A new member that differs between the presets, and that the
    // equality operator compares, would fail here.
    Configuration aligned = injected;
    aligned.rootURL = production.rootURL;
    aligned.expectedOwnerID = 0;
    aligned.requireCanonicalProductionRoot = true;
    EXPECT_EQ(aligned, production);
    EXPECT_EQ(lifecycleOutcome([&] { production.validate(); }), "ok");
    EXPECT_EQ(lifecycleOutcome([&] { injected.validate(); }), "ok");
}

TEST(TrustedProtectedLifecycleFormat, RangesAreInclusiveAndRefusedWithCorruptState) {
    struct Row {
        const char* field;
        // Sets one member on an otherwise valid configuration, so a refusal can only come from
        // that member.
        std::function<void(Configuration&)> set;
        bool accepted;
        bool checkedWithCaps;  // also refused by the checkpoint builder's check
    };
    // The rows test both ends of each range together with the value just outside, for example 1,
    // 2, 2048 and 2049 for the interval. The caps are signed, so -1 gets a row of its own beside
    // 0.
    const std::vector<Row> rows = {
        {"interval 1", [](Configuration& c) { c.checkpointIntervalRecords = 1; }, false, false},
        {"interval 2", [](Configuration& c) { c.checkpointIntervalRecords = 2; }, true, false},
        {"interval 2048", [](Configuration& c) { c.checkpointIntervalRecords = 2048; }, true, false},
        {"interval 2049", [](Configuration& c) { c.checkpointIntervalRecords = 2049; }, false, false},
        {"retention 59999", [](Configuration& c) { c.replayRetentionMilliseconds = 59999; }, false, true},
        {"retention 60000", [](Configuration& c) { c.replayRetentionMilliseconds = 60000; }, true, true},
        {"retention 2592000000", [](Configuration& c) { c.replayRetentionMilliseconds = 2592000000; }, true, true},
        {"retention 2592000001", [](Configuration& c) { c.replayRetentionMilliseconds = 2592000001; }, false, true},
        {"retired mounts 0", [](Configuration& c) { c.maximumRetiredMounts = 0; }, false, true},
        {"retired mounts 1", [](Configuration& c) { c.maximumRetiredMounts = 1; }, true, true},
        {"retired mounts 32", [](Configuration& c) { c.maximumRetiredMounts = 32; }, true, true},
        {"retired mounts 33", [](Configuration& c) { c.maximumRetiredMounts = 33; }, false, true},
        {"retired leases 0", [](Configuration& c) { c.maximumRetiredLeases = 0; }, false, true},
        {"retired leases 1", [](Configuration& c) { c.maximumRetiredLeases = 1; }, true, true},
        {"retired leases 64", [](Configuration& c) { c.maximumRetiredLeases = 64; }, true, true},
        {"retired leases 65", [](Configuration& c) { c.maximumRetiredLeases = 65; }, false, true},
        {"tombstones 0", [](Configuration& c) { c.maximumRebindRequestTombstonesPerMount = 0; }, false, true},
        {"tombstones 1", [](Configuration& c) { c.maximumRebindRequestTombstonesPerMount = 1; }, true, true},
        {"tombstones 8", [](Configuration& c) { c.maximumRebindRequestTombstonesPerMount = 8; }, true, true},
        {"tombstones 9", [](Configuration& c) { c.maximumRebindRequestTombstonesPerMount = 9; }, false, true},
        {"renew replays 0", [](Configuration& c) { c.maximumRenewReplaysPerLease = 0; }, false, true},
        {"renew replays 1", [](Configuration& c) { c.maximumRenewReplaysPerLease = 1; }, true, true},
        {"renew replays 8", [](Configuration& c) { c.maximumRenewReplaysPerLease = 8; }, true, true},
        {"renew replays 9", [](Configuration& c) { c.maximumRenewReplaysPerLease = 9; }, false, true},
        {"renew replays -1", [](Configuration& c) { c.maximumRenewReplaysPerLease = -1; }, false, true},
    };
    for (const auto& row : rows) {
        Configuration configuration = Configuration::injected("/tmp/store", 501);
        row.set(configuration);
        const std::string expected = row.accepted ? "ok" : "corruptState";
        EXPECT_EQ(lifecycleOutcome([&] { configuration.validate(); }), expected) << row.field;
        // The narrower check leaves out the checkpoint interval. With an interval of 1, validate
        // gives corruptState while this call gives "ok"; with 33 retired mounts both give
        // corruptState.
        EXPECT_EQ(lifecycleOutcome([&] { configuration.validateRetentionAndCaps(); }),
                  row.checkedWithCaps ? expected : "ok")
            << row.field;
    }
}

TEST(TrustedProtectedLifecycleFormat, CanonicalRootNeedsTheProductionPathAndOwnerZero) {
    struct Row {
        const char* name;
        std::filesystem::path root;
        std::uint32_t owner;
        bool required;
        const char* outcome;
    };
    const std::filesystem::path production = TrustedProtectedStoreFormat::productionRoot();
    // Each refused row breaks one condition only: the second has the right path with owner 501,
    // the third has owner 0 with another path. The last row breaks both and still passes, because
    // the requirement is switched off.
    const std::vector<Row> rows = {
        {"production", production, 0, true, "ok"},
        {"owner 501 on the production path", production, 501, true, "invalidLayout"},
        {"another path", "/tmp/store", 0, true, "invalidLayout"},
        {"not required", "/tmp/store", 501, false, "ok"},
    };
    for (const auto& row : rows) {
        Configuration configuration = Configuration::injected(row.root, row.owner);
        // The injected preset leaves this flag false, so it has to be set for each row before the
        // check means anything.
        configuration.requireCanonicalProductionRoot = row.required;
        // A wrong root is reported as invalidLayout, unlike a value out of range, which is
        // corruptState.
        EXPECT_EQ(lifecycleOutcome([&] { configuration.validateCanonicalRoot(); }), row.outcome) << row.name;
    }
}

TEST(TrustedProtectedLifecycleFormat, SeventeenDurabilityPointsByRawValue) {
    // The order matters as well as the spelling, since a name's position here must equal the
    // enum's numeric value. A point inserted in the middle shifts the ones after it.
    const std::vector<std::string> expected = {
        "afterBootstrapLockParentSyncBeforeIntent",
        "afterBootstrapStateTruncate",
        "afterBootstrapStateWrite",
        "afterBootstrapStateFileSync",
        "afterBootstrapStateRename",
        "afterBootstrapStateRenamedFileSync",
        "afterBootstrapStateParentSync",
        "afterRootCreatedBeforeStoreOpen",
        "afterJournalDirectoryCreatedBeforeStoreOpen",
        "afterRecordFileSync",
        "afterRecordRename",
        "afterJournalDirectorySync",
        "afterHeadFileSync",
        "afterHeadRename",
        "afterRootDirectorySync",
        "duringCheckpointPrune",
        "afterCheckpointPruneDirectorySync",
    };
    // This must stop the test on a mismatch, because the loop below indexes allDurabilityPoints by
    // the length of the expected list.
    ASSERT_EQ(allDurabilityPoints.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TrustedProtectedDurabilityPoint point = allDurabilityPoints[i];
        // Three things are tied together for each index: the enum value, its name, and the lookup
        // from the name back to the point.
        EXPECT_EQ(static_cast<std::size_t>(point), i);
        EXPECT_EQ(rawValue(point), expected[i]);
        EXPECT_EQ(durabilityPoint(expected[i]), point) << expected[i];
    }
    // `allCases` is that same list.
    EXPECT_EQ(&allCases<TrustedProtectedDurabilityPoint>(), &allDurabilityPoints);
    // Stops before element 16 is read if the list is shorter than 17.
    ASSERT_EQ(allCases<TrustedProtectedDurabilityPoint>().size(), 17U);
    EXPECT_EQ(rawValue(allCases<TrustedProtectedDurabilityPoint>()[0]), "afterBootstrapLockParentSyncBeforeIntent");
    EXPECT_EQ(rawValue(allCases<TrustedProtectedDurabilityPoint>()[16]), "afterCheckpointPruneDirectorySync");
    EXPECT_EQ(durabilityPoint("afterHeadRename"), TrustedProtectedDurabilityPoint::afterHeadRename);
    // afterHeadRename is the fourteenth name in the list, so its value counted from zero is 13.
    EXPECT_EQ(static_cast<int>(TrustedProtectedDurabilityPoint::afterHeadRename), 13);
    // The lookup takes exact names only. A different case, a trailing space, an empty string or a
    // mere prefix gives nullopt, not the nearest point.
    for (const char* text : {"AfterHeadRename", "afterheadrename", "afterHeadRename ", "", "afterHead"}) {
        EXPECT_EQ(durabilityPoint(text), std::nullopt) << text;
    }
}

TEST(TrustedProtectedLifecycleFormat, LowercaseHexAndRandomIdentifiers) {
    // 0x0f must come out as "0f": each byte keeps its leading zero, so the text is always twice as
    // long as the input.
    const platform::crypto::Bytes three = {0x00, 0x0f, 0xff};
    EXPECT_EQ(TrustedProtectedStoreFormat::lowercaseHex(three), "000fff");
    EXPECT_EQ(TrustedProtectedStoreFormat::lowercaseHex({}), "");

    platform::crypto::Bytes nonce(32);
    // Fills the nonce with 0xa0 to 0xbf, 32 bytes that all differ, so a reversed or shifted output
    // would show.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
    const std::string identifier = TrustedProtectedStoreFormat::randomIdentifier(nonce);
    EXPECT_EQ(identifier.size(), 64U);
    EXPECT_EQ(identifier.substr(0, 6), "a0a1a2");
    // Position 58 is 64 minus 6, so this reads the last three bytes: bd, be and bf.
    EXPECT_EQ(identifier.substr(58), "bdbebf");
    // The nonce must be exactly 32 bytes. Empty input and one byte either way are refused with an
    // error, not padded or cut.
    for (const std::size_t length : {0U, 31U, 33U}) {
        const platform::crypto::Bytes wrong(length, 0x11);
        EXPECT_EQ(lifecycleOutcome([&] { TrustedProtectedStoreFormat::randomIdentifier(wrong); }), "corruptState")
            << length;
    }
}

TEST(TrustedProtectedLifecycleFormat, ErrorEqualityAndCases) {
    using Error = TrustedProtectedStoreError;
    EXPECT_EQ(Error::injectedFailure("a"), Error::injectedFailure("a"));
    // Injected failures are equal only if their text is equal too, so a test can tell which
    // injected failure it got.
    EXPECT_FALSE(Error::injectedFailure("a") == Error::injectedFailure("b"));
    for (const Error& payloadFree :
         {Error::corruptState(), Error::invalidLayout(), Error::locked(), Error::unsupportedSchema()}) {
        // An injected failure with empty text has the same text as the errors without a payload,
        // yet must not equal them; the kind of error counts as well. The next check does the same
        // with the other error's own message as the text.
        EXPECT_FALSE(Error::injectedFailure("") == payloadFree) << payloadFree.what();
        EXPECT_FALSE(Error::injectedFailure(payloadFree.what()) == payloadFree) << payloadFree.what();
        EXPECT_TRUE(payloadFree.text().empty());
    }
    EXPECT_EQ(Error::corruptState(), Error::corruptState());
    EXPECT_FALSE(Error::corruptState() == Error::locked());
    EXPECT_EQ(Error::injectedFailure("x").text(), "x");
}

TEST(TrustedProtectedLifecycleFormat, SystemClockReadsTheWallTimeOfItsClock) {
    platform::system::ManualClock manual(1'700'000'123'456);
    // The adapter is given the manual clock once, and the later change to -1 must show through it.
    // It therefore reads the clock on each call and keeps no copy of the time, and a negative time
    // passes through unclamped.
    const TrustedProtectedSystemClock clock(manual);
    EXPECT_EQ(clock.nowMilliseconds(), 1'700'000'123'456);
    manual.setWallMillis(-1);
    EXPECT_EQ(clock.nowMilliseconds(), -1);

    // The process clock: a time after 2020 and not before the layer's own.
    const platform::system::SystemClock system;
    // This reading has to come first, or the comparison below would be the wrong way round. Equal
    // values are allowed because both reads can fall in the same millisecond.
    const std::int64_t before = system.wallMillis();
    const std::int64_t now = TrustedProtectedSystemClock().nowMilliseconds();
    EXPECT_GE(now, before);
    // 1577836800000 is the start of 2020 in UTC. The bound also catches a wrong unit, since the
    // present time in seconds would be far smaller.
    EXPECT_GT(now, 1'577'836'800'000);
}

}  // namespace trusted_protected_lifecycle_format_tests
}  // namespace orvel::trusted_core
