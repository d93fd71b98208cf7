/*
 * Checks the rules a store configuration must meet before a store is built on it, and pins the
 * constants and production paths behind them. Validation results are reduced to one string by
 * configurationOutcome, so a pass, a store error and a wire error can be compared with the same
 * table column. Most tables start from a configuration that passes and change one value, which
 * ties the outcome to that value. The remaining tests compare the version parser, the format
 * limits and the production factory with literal values, so a change in any of these has to be
 * made here as well.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedAuthorityStoreTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_configuration_tests {

using Store = TrustedUnifiedAuthorityStore;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Configuration = TrustedUnifiedAuthorityConfiguration;
using unified_record_test_support::boundEnrollment;

// These are compared with the whole rendered text, so rewording an error breaks the rows below.
// The interval and retention bounds share this one text, and only the row name in a failure tells
// them apart.
constexpr const char* kLimit = "limitExceeded(\"configuration\")";
constexpr const char* kFloor = "insecureLayout(\"host operating system floor\")";
// Joins the prefix that configurationOutcome adds to the wire error's own message; both halves
// must match.
constexpr const char* kAdapter = "wire invalid mountAdapterCodeIdentity";

// "passes", the store error as rendered, or "wire invalid <field>".
std::string configurationOutcome(const Configuration& configuration,
                                 const std::optional<TrustedUnifiedEnrollment>& enrollment = std::nullopt) {
    // Just the two expected error types become text. An exception of another type leaves the
    // function and fails the running test instead of passing as an outcome.
    try {
        // The configuration from base() names a root under /nonexistent and still passes, so
        // validation judges the values and does not need the root to be there.
        Access::validateConfiguration(configuration, enrollment);
    } catch (const TrustedUnifiedAuthorityError& error) {
        return error.rendered();
    } catch (const trusted_ipc::TrustedXPCError& error) {
        // The prefix keeps a wire refusal distinct from a store error that might render the same
        // words.
        return "wire " + error.failureMessage();
    }
    return "passes";
}

// The suites' configuration: interval 128, seven days, "adapter-1", host 15.4.0.
Configuration base() { return Access::configuration("/nonexistent/quillbank-store"); }

TEST(TrustedUnifiedAuthorityStoreConfiguration, BoundsCodeIdentityAndHostFloor) {
    struct Row {
        const char* name;
        // Changes a fresh passing configuration in place; the first row leaves it alone to prove
        // that the starting point passes.
        std::function<void(Configuration&)> mutate;
        std::string expected;
    };
    // Both ends of each range are accepted: 2 and 2048 for the interval, 60000 and 31536000000 for
    // the retention, with the neighbour just outside refused. Host versions compare by number,
    // part by part, so 15.10.0 passes because 10 is above 4, although it would sort lower as text.
    // A negative part is refused even where a larger major would settle the comparison, as in
    // 16.0.-1.
    const std::vector<Row> rows = {
        {"as built", [](Configuration&) {}, "passes"},
        {"interval 1", [](Configuration& c) { c.checkpointInterval = 1; }, kLimit},
        {"interval 2", [](Configuration& c) { c.checkpointInterval = 2; }, "passes"},
        {"interval 2048", [](Configuration& c) { c.checkpointInterval = 2048; }, "passes"},
        {"interval 2049", [](Configuration& c) { c.checkpointInterval = 2049; }, kLimit},
        {"interval 0", [](Configuration& c) { c.checkpointInterval = 0; }, kLimit},
        {"retention 59999", [](Configuration& c) { c.replayRetentionMilliseconds = 59999; }, kLimit},
        {"retention 60000", [](Configuration& c) { c.replayRetentionMilliseconds = 60000; }, "passes"},
        {"retention 31536000000", [](Configuration& c) { c.replayRetentionMilliseconds = 31536000000; }, "passes"},
        {"retention 31536000001", [](Configuration& c) { c.replayRetentionMilliseconds = 31536000001; }, kLimit},
        {"empty code identity", [](Configuration& c) { c.mountAdapterCodeIdentity.clear(); }, kAdapter},
        {"code identity with a space", [](Configuration& c) { c.mountAdapterCodeIdentity = "adapter 1"; }, kAdapter},
        {"code identity with dots in a row", [](Configuration& c) { c.mountAdapterCodeIdentity = "com..adapter"; },
         kAdapter},
        {"host 15.3.9", [](Configuration& c) { c.hostOperatingSystemVersion = {15, 3, 9}; }, kFloor},
        {"host 15.4.0", [](Configuration& c) { c.hostOperatingSystemVersion = {15, 4, 0}; }, "passes"},
        {"host 15.10.0", [](Configuration& c) { c.hostOperatingSystemVersion = {15, 10, 0}; }, "passes"},
        {"host 16.0.0", [](Configuration& c) { c.hostOperatingSystemVersion = {16, 0, 0}; }, "passes"},
        {"host 14.9", [](Configuration& c) { c.hostOperatingSystemVersion = {14, 9, 0}; }, kFloor},
        {"host 0.0.0 (no service manager)", [](Configuration& c) { c.hostOperatingSystemVersion = {0, 0, 0}; },
         kFloor},
        {"host 16.0 with a negative patch", [](Configuration& c) { c.hostOperatingSystemVersion = {16, 0, -1}; },
         kFloor},
        {"host 16 with a negative minor", [](Configuration& c) { c.hostOperatingSystemVersion = {16, -1, 0}; },
         kFloor},
        {"host with a negative major", [](Configuration& c) { c.hostOperatingSystemVersion = {-16, 4, 0}; }, kFloor},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so one row's change cannot decide the next row's outcome.
        Configuration configuration = base();
        row.mutate(configuration);
        EXPECT_EQ(configurationOutcome(configuration), row.expected) << row.name;
    }
}

TEST(TrustedUnifiedAuthorityStoreConfiguration, ChecksRunInOrderAndValidateTheBootstrapEnrollment) {
    // Breaks several rules at once, then repairs them one at a time. Each repair uncovers the next
    // refusal, which fixes the order: limits, then enrollment, then code identity, then host
    // floor. Reordering the checks in validation would change which error a caller sees.
    Configuration everything = base();
    everything.checkpointInterval = 1;
    everything.mountAdapterCodeIdentity.clear();
    everything.hostOperatingSystemVersion = {14, 0, 0};
    auto unsupported = boundEnrollment();
    unsupported.version = 1;
    EXPECT_EQ(configurationOutcome(everything, unsupported), kLimit);

    everything.checkpointInterval = 128;
    // The code identity is still empty and the host still 14.0.0 here, so this answer shows that
    // the enrollment is judged before both of them.
    EXPECT_EQ(configurationOutcome(everything, unsupported), "unsupportedSchema");
    EXPECT_EQ(configurationOutcome(everything, boundEnrollment()), kAdapter);
    everything.mountAdapterCodeIdentity = "adapter-1";
    EXPECT_EQ(configurationOutcome(everything, boundEnrollment()), kFloor);

    // From here the configuration itself passes, so the outcome comes from the enrollment alone. A
    // binding digest that does not fit gives a store error, while a malformed field gives a wire
    // error naming that field.
    auto unbound = boundEnrollment();
    unbound.cartridgeBindingDigest = std::string(64, '0');
    EXPECT_EQ(configurationOutcome(base(), unbound), "corruptStore(\"cartridge enrollment binding\")");
    auto badAccount = boundEnrollment();
    badAccount.accountID = "";
    EXPECT_EQ(configurationOutcome(base(), badAccount), "wire invalid accountID");
    EXPECT_EQ(configurationOutcome(base(), boundEnrollment()), "passes");
}

TEST(TrustedUnifiedAuthorityStoreConfiguration, VersionAtLeast154) {
    struct Row {
        // Held as std::string rather than a character pointer so that the last row can carry a
        // zero byte. As a plain literal it would end at that byte, read as "15.4" and be accepted.
        std::string version;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"15.4", true},
        {"15.10", true},
        {"16.0.1", true},
        {"15.4.0", true},
        {"15.4.99", true},
        {"100.0", true},
        {"15.3", false},
        {"015.4", false},
        {"15.04", false},
        {"15.4.", false},
        {"15", false},
        {"15.4.1.0", false},
        {"15.x", false},
        {"", false},
        {"0.0", false},
        {"15.4.01", false},
        {".15.4", false},
        {"15..4", false},
        {"+15.4", false},
        {"15.4 ", false},
        {"15.4.-1", false},
        {"99999999999999999999.0", false},
        {"15.99999999999999999999", false},
        // The patch piece is checked for its form only, never parsed.
        {"15.4.99999999999999999999", true},
        {"15.4.00", false},
        {"15.4.x", false},
        {std::string("15.4\0", 5), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Store::versionAtLeast154(row.version), row.expected) << '"' << row.version << '"';
    }
}

// The format's limits as the journal, the state checks and the decision
// check read them; a drifted bound (1024 protected views, say) is a format change.
TEST(TrustedUnifiedAuthorityStoreConfiguration, FormatLimits) {
    using F = TrustedUnifiedAuthorityFormat;
    struct Row {
        const char* name;
        // Must be 64 bits wide, because the longest retention, 31536000000, does not fit in 32.
        std::int64_t value;
        std::int64_t expected;
    };
    // The two retention bounds are the ones the configuration table probes from both sides. The
    // longest is 365 days in milliseconds: 365 * 86400000 = 31536000000. Change a bound here and
    // those rows must move with it.
    const std::vector<Row> rows = {
        {"schemaVersion", F::schemaVersion, 2},
        {"protocolFloor", F::protocolFloor, 2},
        {"maximumDecisionBytes", F::maximumDecisionBytes, 262144},
        {"maximumCheckpointBytes", F::maximumCheckpointBytes, 33554432},
        {"maximumReplayResultBytes", F::maximumReplayResultBytes, 4096},
        {"maximumReplayResults", F::maximumReplayResults, 256},
        {"maximumReplayTombstones", F::maximumReplayTombstones, 512},
        {"maximumAppliedDecisionIDs", F::maximumAppliedDecisionIDs, 1024},
        {"maximumMounts", F::maximumMounts, 64},
        {"maximumProvisionalMounts", F::maximumProvisionalMounts, 32},
        {"maximumLeases", F::maximumLeases, 256},
        {"maximumOpenPins", F::maximumOpenPins, 1024},
        {"maximumPendingProjectionReceipts", F::maximumPendingProjectionReceipts, 128},
        {"maximumConsumedAuthorityReceipts", F::maximumConsumedAuthorityReceipts, 256},
        {"maximumProtectedViews", F::maximumProtectedViews, 1026},
        {"maximumRecords", F::maximumRecords, 100000},
        {"maximumRecomputableReplayPayloadBytes", F::maximumRecomputableReplayPayloadBytes, 1024},
        {"minimumReplayRetentionMilliseconds", F::minimumReplayRetentionMilliseconds, 60000},
        {"maximumReplayRetentionMilliseconds", F::maximumReplayRetentionMilliseconds, 31536000000},
    };
    for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;

    // Each root is made once: every call answers the same object.
    EXPECT_EQ(&F::productionRoot(), &F::productionRoot());
    EXPECT_EQ(&F::legacyViewRoot(), &F::legacyViewRoot());
}

// Below another system root the store root stays the logical production
// path (its chain is walked from the system root), and the first-generation
// roots are the paths they are found at.
TEST(TrustedUnifiedAuthorityStoreConfiguration, ProductionConfigurationBelowASystemRoot) {
    const platform::system::OperatingSystemVersion host{15, 4, 0};
    // Without a third argument the system root is the real one.
    EXPECT_EQ(Configuration::production("adapter-1", host).systemRoot, std::filesystem::path("/"));
    const Configuration below = Configuration::production("adapter-1", host, "/tmp/machine/");
    // The trailing slash counts: paths compare element by element, and a final slash adds an empty
    // last element, so "/tmp/machine" would not be equal. The given path is thus kept as written.
    EXPECT_EQ(below.systemRoot, std::filesystem::path("/tmp/machine/"));
    EXPECT_EQ(below.rootURL, std::filesystem::path("/Library/Application Support/Quillbank/Trusted/v2"));
    EXPECT_EQ(below.legacyLifecycleRoot,
              std::filesystem::path("/tmp/machine/Library/Application Support/Quillbank/Trusted/v1"));
    EXPECT_EQ(below.legacyViewRoot, std::filesystem::path("/tmp/machine/Library/Application Support/Quillbank/TrustedCore"));
    EXPECT_TRUE(below.requireProductionRoot);
    // A configuration below another system root is held to the same validation and passes it.
    EXPECT_EQ(configurationOutcome(below), "passes");
}

TEST(TrustedUnifiedAuthorityStoreConfiguration, ProductionConfiguration) {
    const platform::system::OperatingSystemVersion host{15, 4, 0};
    const Configuration production = Configuration::production("adapter-1", host);
    EXPECT_EQ(production.rootURL, std::filesystem::path("/Library/Application Support/Quillbank/Trusted/v2"));
    // User ID 0 is the superuser, so a production store is expected to be owned by root.
    EXPECT_EQ(production.expectedOwnerID, 0U);
    EXPECT_TRUE(production.createIfMissing);
    EXPECT_TRUE(production.requireProductionRoot);
    EXPECT_EQ(production.checkpointInterval, 128);
    // Seven days are 604800000 milliseconds, well inside the accepted range of 60000 to
    // 31536000000. The interval of 128 likewise lies between 2 and 2048.
    EXPECT_EQ(production.replayRetentionMilliseconds, 7 * 24 * 60 * 60 * 1000LL);
    EXPECT_EQ(production.mountAdapterCodeIdentity, "adapter-1");
    EXPECT_EQ(production.hostOperatingSystemVersion, host);
    // With "/" as the system root the older roots carry no prefix, unlike the /tmp/machine case
    // above.
    EXPECT_EQ(production.legacyLifecycleRoot,
              std::filesystem::path("/Library/Application Support/Quillbank/Trusted/v1"));
    EXPECT_EQ(production.legacyViewRoot, std::filesystem::path("/Library/Application Support/Quillbank/TrustedCore"));
    EXPECT_EQ(configurationOutcome(production), "passes");

    // The first-generation root is one constant, owned by its own store's format.
    EXPECT_EQ(&TrustedUnifiedAuthorityFormat::legacyLifecycleRoot(),
              &trusted_core::TrustedProtectedStoreFormat::productionRoot());
}

}  // namespace trusted_unified_authority_store_configuration_tests
}  // namespace orvel::trusted_core_service
