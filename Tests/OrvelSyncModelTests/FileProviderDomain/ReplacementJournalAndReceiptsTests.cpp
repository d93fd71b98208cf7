/*
 * Exercises the small JSON records that carry a File Provider domain replacement across restarts,
 * and the decisions drawn from them. The tests either call the migration and parse what lands on
 * disk, or plant a record by hand and ask the migration what it makes of it.
 * IdentityMigrationFixture supplies the directories, clock and boot identifier, so elapsed time
 * and restarts are simulated by setting values. Table tests that touch the disk build a new
 * fixture per row, so no record leaks into the next one. The literal "control-plane-gate-v13" is
 * the generation treated as current, so a new generation means editing these expectations too.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainReplacementJournal.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DurableFileTesting.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/IdentityMigrationTesting.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model::replacement_journal_and_receipts_tests {
namespace {

namespace fs = std::filesystem;
using Migration = FileProviderIdentityMigration;
using Error = MigrationStateError;
using Phase = DomainReplacementPhase;
using Readiness = LegacyUpgradeReadiness;
using platform::json::Json;
using testing::contentOf;
using testing::IdentityMigrationFixture;
using testing::modeOf;
using testing::plantFile;
using testing::thrownBy;

// Has to match the boot identifier the fixture starts with, because
// OneRebootBeforeReplacingALegacyDomain expects it in the receipt without setting it. Its hex
// letters make the lowercase variants in the tables differ as text while naming the same UUID.
const std::string kBoot = "6F3A1C2E-90AB-4CDE-8F01-23456789ABCD";
const std::string kOtherBoot = "0A0B0C0D-1111-4222-8333-444455556666";
const std::vector<Phase> kPhases = {Phase::prepared, Phase::domainAbsent, Phase::domainAddedAwaitingRuntime,
                                    Phase::signedOutDomainAbsent};

// Reduces a thrown migration error to its case. An empty result means no such error was thrown, so
// table rows can hold std::nullopt for success.
std::optional<Error::Case> errorOf(const std::function<void()>& body) {
    auto e = thrownBy<Error>(body);
    return e ? std::optional(e->errorCase()) : std::nullopt;
}

// A missing file is handed to the parser as empty text instead of dereferencing an empty optional.
Json parsed(const fs::path& file) { return platform::json::parseStrict(contentOf(file).value_or("")); }

// Builds a receipt without the production writer, so tests can store generations, boot texts and
// times that the writer would not produce at that moment.
std::string receiptText(const std::string& generation, const std::string& boot, std::int64_t recordedAtMs) {
    return Json{{"generation", generation}, {"firstBootSessionIdentifier", boot}, {"recordedAtMs", recordedAtMs}}
        .dump();
}

// Clears only the environment's optional path; f.support still holds the path itself.
void withoutSupportDirectory(IdentityMigrationFixture& f) { f.environment.supportDirectory.reset(); }

// Each phase is recorded over the previous one, so the loop also proves that a record replaces the
// journal's content instead of adding to it.
TEST(ReplacementJournal, RecordsEachPhaseDurablyAndClears) {
    IdentityMigrationFixture f;
    const fs::path journal = f.support / std::string(DomainReplacementJournal::fileName);
    EXPECT_EQ(Migration::replacementPhase(f.environment), std::nullopt);
    for (const Phase phase : kPhases) {
        f.clock->setWallMillis(1'700'000'123'456);
        Migration::recordReplacementPhase(phase, f.environment);
        EXPECT_EQ(Migration::replacementPhase(f.environment), phase);
        // Comparing the whole document pins the set of keys as well as the values: an extra field
        // would fail here just like a wrong one.
        EXPECT_EQ(parsed(journal), (Json{{"generation", "control-plane-gate-v13"},
                                         {"phase", std::string(rawValue(phase))},
                                         {"recordedAtMs", 1'700'000'123'456}}));
    }
    // The journal is readable and writable by its owner alone, and the directory that recording
    // created is closed to everyone else.
    EXPECT_EQ(modeOf(journal), 0600u);
    EXPECT_EQ(modeOf(f.support), 0700u);
    Migration::clearReplacementPhase(f.environment);
    // The second call finds no file and must still succeed, so a cleanup that is repeated after an
    // interruption does not fail.
    Migration::clearReplacementPhase(f.environment);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(Migration::replacementPhase(f.environment), std::nullopt);
}

// Operations that change or depend on durable state throw when there is nowhere to keep it, while
// the plain queries at the end answer as if nothing was recorded.
TEST(ReplacementJournal, WithoutASupportDirectory) {
    IdentityMigrationFixture f;
    withoutSupportDirectory(f);
    EXPECT_EQ(errorOf([&] { Migration::recordReplacementPhase(Phase::prepared, f.environment); }),
              Error::Case::replacementJournalUnavailable);
    EXPECT_EQ(errorOf([&] { Migration::clearReplacementPhase(f.environment); }),
              Error::Case::replacementJournalUnavailable);
    EXPECT_EQ(errorOf([&] { Migration::clearLegacyUpgradeReceipt(f.environment); }),
              Error::Case::replacementJournalUnavailable);
    // Readiness for a present domain belongs with the throwing calls: without a place for the
    // receipt, a later boot could not be told from the current one.
    EXPECT_EQ(errorOf([&] { Migration::legacyUpgradeReadiness(true, f.control, f.environment); }),
              Error::Case::replacementJournalUnavailable);
    EXPECT_EQ(Migration::replacementPhase(f.environment), std::nullopt);
    EXPECT_FALSE(Migration::pendingUpgradeRestart(f.environment));
}

// A journal that can't be fully validated is treated like no journal at all; the read neither
// throws nor returns a partly trusted phase.
TEST(ReplacementJournal, AnythingButAKnownPhaseOfTheCurrentGenerationReadsAsNoPhase) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<Phase> phase;
    };
    auto journal = [](Json j) { return j.dump(); };
    const Json valid = {{"generation", "control-plane-gate-v13"}, {"phase", "domainAbsent"}, {"recordedAtMs", 5}};
    // Each bad entry breaks one thing. "DomainAbsent" differs from a known phase by one capital
    // letter, and 1.5 is a number but no whole millisecond. The oversized text stays valid JSON,
    // since trailing spaces are allowed, so only the read limit can reject it.
    const std::vector<Case> cases = {
        {"valid", journal(valid), Phase::domainAbsent},
        {"unknown phase", journal({{"generation", "control-plane-gate-v13"}, {"phase", "DomainAbsent"},
                                   {"recordedAtMs", 5}}), std::nullopt},
        {"foreign generation", journal({{"generation", "control-plane-gate-v12"}, {"phase", "prepared"},
                                        {"recordedAtMs", 5}}), std::nullopt},
        {"missing time", journal({{"generation", "control-plane-gate-v13"}, {"phase", "prepared"}}), std::nullopt},
        {"fractional time", journal({{"generation", "control-plane-gate-v13"}, {"phase", "prepared"},
                                     {"recordedAtMs", 1.5}}), std::nullopt},
        {"phase as a number", journal({{"generation", "control-plane-gate-v13"}, {"phase", 1},
                                       {"recordedAtMs", 5}}), std::nullopt},
        {"not JSON", "phase=prepared", std::nullopt},
        {"oversized", journal(valid) + std::string(DomainReplacementJournal::readLimit, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        IdentityMigrationFixture f;
        // The fixture leaves the support directory uncreated, so it has to exist before a file can
        // be planted in it.
        fs::create_directories(f.support);
        plantFile(f.support / std::string(DomainReplacementJournal::fileName), c.content);
        EXPECT_EQ(Migration::replacementPhase(f.environment), c.phase) << c.name;
    }
}

// The rows cover all four phases with the domain present and absent. Adoption follows the phase
// alone and bootstrapping follows absence alone. Preflight needs a present domain whose phase does
// not adopt, and quiescing is skipped only for a present domain whose phase does adopt.
TEST(ReplacementPhaseRules, Table) {
    struct Row {
        // Optional because the preflight rule also accepts "no phase". Every row sets it, which is
        // what allows the dereferences in the loop.
        std::optional<Phase> phase;
        bool present;
        bool adopt;        // shouldAdoptRuntimeAfterResume (phase only)
        bool bootstrap;    // shouldBootstrapControlListenerBeforeResume
        bool preflight;    // retainedDomainRequiresUpgradePreflight
        bool quiesce;      // shouldQuiesceRuntimeBeforeResume
    };
    const std::vector<Row> rows = {
        {Phase::prepared, true, false, false, true, true},
        {Phase::domainAbsent, true, true, false, false, false},
        {Phase::domainAddedAwaitingRuntime, true, true, false, false, false},
        {Phase::signedOutDomainAbsent, true, false, false, true, true},
        {Phase::prepared, false, false, true, false, true},
        {Phase::domainAbsent, false, true, true, false, true},
        {Phase::domainAddedAwaitingRuntime, false, true, true, false, true},
        {Phase::signedOutDomainAbsent, false, false, true, false, true},
    };
    // For example, domainAbsent with the domain present gives adopt true and the other three
    // false; the same phase with the domain absent turns bootstrap and quiesce to true.
    for (const auto& r : rows) {
        const std::string name = std::string(rawValue(*r.phase)) + (r.present ? " present" : " absent");
        EXPECT_EQ(Migration::shouldAdoptRuntimeAfterResume(*r.phase), r.adopt) << name;
        EXPECT_EQ(Migration::shouldBootstrapControlListenerBeforeResume(*r.phase, r.present), r.bootstrap) << name;
        EXPECT_EQ(Migration::retainedDomainRequiresUpgradePreflight(r.phase, r.present), r.preflight) << name;
        EXPECT_EQ(Migration::shouldQuiesceRuntimeBeforeResume(*r.phase, r.present), r.quiesce) << name;
    }
    // With no journal, presence alone decides: a retained domain still needs the preflight, and an
    // absent one has nothing to check.
    EXPECT_TRUE(Migration::retainedDomainRequiresUpgradePreflight(std::nullopt, true));
    EXPECT_FALSE(Migration::retainedDomainRequiresUpgradePreflight(std::nullopt, false));
    // The stored text must map back to the same phase, or a journal written by one run could not
    // be read by the next. Matching is case sensitive.
    for (const Phase phase : kPhases) EXPECT_EQ(domainReplacementPhase(rawValue(phase)), phase);
    EXPECT_EQ(domainReplacementPhase("Prepared"), std::nullopt);
}

// Follows one receipt through its life: written on the first question, kept while the boot stays
// the same, satisfied by another boot, then removed by an explicit call.
TEST(LegacyUpgrade, OneRebootBeforeReplacingALegacyDomain) {
    IdentityMigrationFixture f;
    const fs::path receipt = f.support / std::string(LegacyUpgradeReceipt::fileName);
    f.clock->setWallMillis(1'700'000'000'000);
    // The domain is present with neither control state nor a receipt, so this question has a side
    // effect: it stores the receipt that names the current boot.
    EXPECT_EQ(Migration::legacyUpgradeReadiness(true, f.control, f.environment), Readiness::rebootRequired);
    const Json written = parsed(receipt);
    EXPECT_EQ(written, (Json{{"generation", "control-plane-gate-v13"},
                             {"firstBootSessionIdentifier", kBoot},
                             {"recordedAtMs", 1'700'000'000'000}}));
    EXPECT_EQ(modeOf(receipt), 0600u);
    EXPECT_TRUE(Migration::pendingUpgradeRestart(f.environment));
    // There is still no control state, but the current receipt already covers the domain, so no
    // separate retirement is asked for.
    EXPECT_FALSE(Migration::requiresLaterBootRetirement(true, f.control, f.environment));

    // Moving the clock makes a rewrite visible, since a new receipt would carry a later
    // recordedAtMs. It also shows that waiting does not replace the restart.
    f.clock->advance(std::chrono::minutes(10));
    EXPECT_EQ(Migration::legacyUpgradeReadiness(true, f.control, f.environment), Readiness::rebootRequired);
    EXPECT_EQ(parsed(receipt), written);  // not rewritten

    f.boot->set(kOtherBoot);  // the Mac restarted
    // The answer changes because the stored boot differs from the current one. The receipt stays
    // on disk until it is cleared below.
    EXPECT_EQ(Migration::legacyUpgradeReadiness(true, f.control, f.environment), Readiness::readyAfterReboot);
    EXPECT_FALSE(Migration::pendingUpgradeRestart(f.environment));

    Migration::clearLegacyUpgradeReceipt(f.environment);
    EXPECT_FALSE(fs::exists(receipt));
}

// Fixes the precedence between the boot identifier, domain presence, receipt and control state,
// and states for each successful row whether the question may write a receipt.
TEST(LegacyUpgrade, ReadinessTable) {
    enum class Receipt { none, currentThisBoot, currentThisBootLowercase, currentOtherBoot, foreignGeneration,
                         future301s, future299s, unparsableBoot };
    struct Row {
        const char* name;
        // std::nullopt stands for a boot identifier that can't be read, as opposed to text that
        // was read but is not a UUID.
        std::optional<std::string> boot;
        bool present;
        bool controlState;
        Receipt receipt;
        std::optional<Error::Case> error;
        // Ignored in rows that expect an error; those carry Readiness::ready merely to fill the
        // field.
        Readiness readiness;
        bool receiptRewritten;
    };
    // An unreadable or blank boot fails even with the domain absent, while a non-UUID fails only
    // with it present, so the blank check precedes the presence check and UUID parsing matters
    // after it. A foreign receipt outweighs valid control state and is replaced. A receipt too far
    // ahead is ignored, so control state decides: with state the answer is ready, without it a new
    // receipt is written.
    const std::vector<Row> rows = {
        {"boot unreadable, domain absent", std::nullopt, false, false, Receipt::none,
         Error::Case::bootSessionUnavailable, Readiness::ready, false},
        {"domain absent", kBoot, false, false, Receipt::none, std::nullopt, Readiness::ready, false},
        {"boot only Unicode white space, domain absent", "\xC2\xA0\xE2\x80\xA8\xC2\x85", false, false,
         Receipt::none, Error::Case::bootSessionUnavailable, Readiness::ready, false},
        {"boot not a UUID", "not-a-uuid", true, false, Receipt::none, Error::Case::bootSessionUnavailable,
         Readiness::ready, false},
        {"boot not a UUID, domain absent", "not-a-uuid", false, false, Receipt::none, std::nullopt, Readiness::ready,
         false},
        {"current domain", kBoot, true, true, Receipt::none, std::nullopt, Readiness::ready, false},
        {"legacy domain", kBoot, true, false, Receipt::none, std::nullopt, Readiness::rebootRequired, true},
        {"same boot", kBoot, true, true, Receipt::currentThisBoot, std::nullopt, Readiness::rebootRequired, false},
        {"same boot, stored lowercase", kBoot, true, false, Receipt::currentThisBootLowercase, std::nullopt,
         Readiness::rebootRequired, false},
        {"padded lowercase current boot", "  6f3a1c2e-90ab-4cde-8f01-23456789abcd\n", true, false,
         Receipt::currentThisBoot, std::nullopt, Readiness::rebootRequired, false},
        {"after a restart", kBoot, true, false, Receipt::currentOtherBoot, std::nullopt, Readiness::readyAfterReboot,
         false},
        {"foreign receipt", kBoot, true, true, Receipt::foreignGeneration, std::nullopt, Readiness::rebootRequired,
         true},
        {"receipt 301 s ahead, no state", kBoot, true, false, Receipt::future301s, std::nullopt,
         Readiness::rebootRequired, true},
        {"receipt 301 s ahead, state", kBoot, true, true, Receipt::future301s, std::nullopt, Readiness::ready, false},
        {"receipt 299 s ahead, other boot", kOtherBoot, true, true, Receipt::future299s, std::nullopt,
         Readiness::readyAfterReboot, false},
        {"unparsable receipt boot, no state", kBoot, true, false, Receipt::unparsableBoot, std::nullopt,
         Readiness::rebootRequired, true},
    };
    const std::int64_t now = 1'700'000'000'000;
    for (const auto& r : rows) {
        IdentityMigrationFixture f;
        f.clock->setWallMillis(now);
        f.boot->set(r.boot);
        // Deactivating is how the tests obtain valid control state, which marks a present domain
        // as current when no receipt says otherwise.
        if (r.controlState) Migration::deactivate(f.control, f.environment);
        const fs::path file = f.support / std::string(LegacyUpgradeReceipt::fileName);
        fs::create_directories(f.support);
        // Remains empty when the row has no receipt, which later doubles as the expectation that
        // no file was created.
        std::optional<std::string> planted;
        switch (r.receipt) {
            case Receipt::none: break;
            case Receipt::currentThisBoot: planted = receiptText("control-plane-gate-v13", kBoot, now - 1000); break;
            case Receipt::currentThisBootLowercase:
                planted = receiptText("control-plane-gate-v13", "6f3a1c2e-90ab-4cde-8f01-23456789abcd", now - 1000);
                break;
            case Receipt::currentOtherBoot:
                planted = receiptText("control-plane-gate-v13", kOtherBoot, now - 1000);
                break;
            case Receipt::foreignGeneration: planted = receiptText("control-plane-gate-v12", kBoot, now); break;
            // 301000 ms is one second past the accepted lead of 300 s, and the 299000 ms below is
            // one second inside it. The exact limit is tested in WhenAReceiptCounts.
            case Receipt::future301s: planted = receiptText("control-plane-gate-v13", kBoot, now + 301000); break;
            case Receipt::future299s: planted = receiptText("control-plane-gate-v13", kBoot, now + 299000); break;
            case Receipt::unparsableBoot: planted = receiptText("control-plane-gate-v13", "boot-1", now); break;
        }
        if (planted) plantFile(file, *planted);
        // Assigned inside the lambda, so it stays empty if the call throws and can't be mistaken
        // for an answer.
        std::optional<Readiness> readiness;
        EXPECT_EQ(errorOf([&] { readiness = Migration::legacyUpgradeReadiness(r.present, f.control, f.environment); }),
                  r.error)
            << r.name;
        if (r.error) continue;
        EXPECT_EQ(readiness, r.readiness) << r.name;
        if (r.receiptRewritten) {
            // A rewritten receipt starts over with the current boot and time. For the one planted
            // at now + 301000, recordedAtMs must drop back to now. All rewriting rows use kBoot,
            // hence the fixed identifier.
            EXPECT_EQ(parsed(file), (Json{{"generation", "control-plane-gate-v13"},
                                          {"firstBootSessionIdentifier", kBoot},
                                          {"recordedAtMs", now}}))
                << r.name;
        } else {
            // Compares raw text, not parsed JSON, so even an equivalent rewrite would show, such
            // as changing a lowercase identifier to uppercase. With nothing planted, both sides
            // must be empty.
            EXPECT_EQ(contentOf(file), planted) << r.name;
        }
    }
}

// A receipt counts as pending only if it belongs to the current generation, names the boot asked
// about and has a plausible time. Anything else yields false, not an error.
TEST(LegacyUpgrade, WhenAReceiptCounts) {
    struct Case {
        const char* name;
        std::string receipt;
        // Passed straight to the overload that takes an identifier, so these cases do not depend
        // on the fixture's boot value.
        std::string asked;
        bool pending;
    };
    const std::int64_t now = 1'700'000'000'000;
    // The time limit is inclusive: now + 300000 counts and now + 301000 does not. Time 1 counts
    // but 0 does not, so a receipt has to be positive yet does not expire with age. The int64
    // maximum has to be rejected without the tolerance arithmetic wrapping around. The newlines
    // after the oversized receipt are legal JSON white space, so its size is what disqualifies it.
    const std::vector<Case> cases = {
        {"same boot", receiptText("control-plane-gate-v13", kBoot, now), kBoot, true},
        {"asked in lowercase with white space", receiptText("control-plane-gate-v13", kBoot, now),
         "\t6f3a1c2e-90ab-4cde-8f01-23456789abcd \n", true},
        {"stored lowercase and padded", receiptText("control-plane-gate-v13", " 6f3a1c2e-90ab-4cde-8f01-23456789abcd\n", now),
         kBoot, true},
        {"other boot", receiptText("control-plane-gate-v13", kOtherBoot, now), kBoot, false},
        {"foreign generation", receiptText("control-plane-gate-v12", kBoot, now), kBoot, false},
        {"299 s ahead", receiptText("control-plane-gate-v13", kBoot, now + 299000), kBoot, true},
        {"300 s ahead", receiptText("control-plane-gate-v13", kBoot, now + 300000), kBoot, true},
        {"301 s ahead", receiptText("control-plane-gate-v13", kBoot, now + 301000), kBoot, false},
        {"recorded at 1", receiptText("control-plane-gate-v13", kBoot, 1), kBoot, true},
        {"recorded at 0", receiptText("control-plane-gate-v13", kBoot, 0), kBoot, false},
        {"recorded at int64 max", receiptText("control-plane-gate-v13", kBoot, INT64_MAX), kBoot, false},
        {"asked with a non-UUID", receiptText("control-plane-gate-v13", kBoot, now), "boot", false},
        {"missing generation",
         Json{{"firstBootSessionIdentifier", kBoot}, {"recordedAtMs", now}}.dump(), kBoot, false},
        {"oversized", receiptText("control-plane-gate-v13", kBoot, now) + std::string(5000, '\n'), kBoot, false},
    };
    for (const auto& c : cases) {
        IdentityMigrationFixture f;
        f.clock->setWallMillis(now);
        fs::create_directories(f.support);
        plantFile(f.support / std::string(LegacyUpgradeReceipt::fileName), c.receipt);
        EXPECT_EQ(Migration::pendingUpgradeRestart(c.asked, f.support, f.environment), c.pending) << c.name;
    }
    IdentityMigrationFixture f;
    // With no directory or no readable boot the answer is a plain false. legacyUpgradeReadiness
    // throws in the same situations.
    EXPECT_FALSE(Migration::pendingUpgradeRestart(kBoot, std::nullopt, f.environment));
    f.boot->set(std::nullopt);
    EXPECT_FALSE(Migration::pendingUpgradeRestart(f.environment));
}

// A receipt, when there is one, decides before the control state does: a foreign one requires
// retirement despite valid state, and a current one rules it out despite missing state.
TEST(LegacyUpgrade, LaterBootRetirement) {
    struct Row {
        const char* name;
        bool present;
        std::optional<std::string> receiptGeneration;
        bool controlState;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"domain absent", false, std::nullopt, false, false},
        {"no receipt, valid control state", true, std::nullopt, true, false},
        {"no receipt, no control state", true, std::nullopt, false, true},
        {"current receipt", true, "control-plane-gate-v13", false, false},
        {"foreign receipt", true, "control-plane-gate-v12", true, true},
    };
    for (const auto& r : rows) {
        IdentityMigrationFixture f;
        if (r.controlState) Migration::deactivate(f.control, f.environment);
        if (r.receiptGeneration) {
            fs::create_directories(f.support);
            // Uses the fixture's own clock so that the receipt is not rejected for lying in the
            // future; the generation is then the only thing that varies.
            plantFile(f.support / std::string(LegacyUpgradeReceipt::fileName),
                      receiptText(*r.receiptGeneration, kBoot, f.clock->wallMillis()));
        }
        EXPECT_EQ(Migration::requiresLaterBootRetirement(r.present, f.control, f.environment), r.expected) << r.name;
    }
}

// The App Group container holds the primary copy and the support directory the fallback. Both are
// written on success, not just the first that works.
TEST(MigrationRecoveryReceipt, WrittenToBothPlacesWhenPossible) {
    IdentityMigrationFixture f;
    f.clock->setWallMillis(1'700'000'000'777);
    const fs::path preserved = f.temp / "Preserved Drive";
    const auto result = Migration::recordPreservedLocation(preserved, f.environment);
    const fs::path primary = f.group / std::string(MigrationRecoveryReceipt::fileName);
    const fs::path fallback = f.support / std::string(MigrationRecoveryReceipt::fileName);
    // The empty third member is the warning list, so neither location may have reported a problem.
    EXPECT_EQ(result, (RecoveryReceiptWriteResult{primary, fallback, {}}));
    const Json expected = {{"generation", "control-plane-gate-v13"},
                           {"preservedPath", preserved.string()},
                           {"recordedAtMs", 1'700'000'000'777}};
    EXPECT_EQ(parsed(primary), expected);
    EXPECT_EQ(parsed(fallback), expected);
    EXPECT_EQ(modeOf(primary), 0600u);
    EXPECT_EQ(modeOf(f.support), 0700u);
}

// One surviving copy is enough for success, with the other failure reported as a warning. Only
// when both locations fail does the call throw.
TEST(MigrationRecoveryReceipt, OneFailedLocationIsAWarningBothAreAnError) {
    IdentityMigrationFixture f;
    const fs::path preserved = "/data/preserved";
    // A regular file where a directory is expected makes that location fail predictably, without
    // changing permissions.
    plantFile(f.temp / "a-file", "x");

    auto outside = Migration::recordPreservedLocationOutsideAppGroup(preserved, f.environment);
    EXPECT_EQ(outside.primaryLocation, std::nullopt);
    EXPECT_EQ(outside.fallbackLocation, f.support / std::string(MigrationRecoveryReceipt::fileName));
    EXPECT_EQ(outside.warnings, std::vector<std::string>{"App Group receipt: destination unavailable"});

    auto noFallback = Migration::recordPreservedLocation(preserved, f.group, f.temp / "a-file", f.environment);
    EXPECT_EQ(noFallback.primaryLocation, f.group / std::string(MigrationRecoveryReceipt::fileName));
    EXPECT_EQ(noFallback.warnings, std::vector<std::string>{"fallback receipt: fileWriteFileExists"});

    // The fallback can be created on demand, but a container that is missing is reported as a
    // failure and left missing.
    auto missingContainer =
        Migration::recordPreservedLocation(preserved, f.temp / "no-container", f.support, f.environment);
    // Stops the test here on any other count, because the next line indexes the first element.
    ASSERT_EQ(missingContainer.warnings.size(), 1u);
    // rfind with position 0 is a prefix test, so the text after ENOENT is free to vary.
    EXPECT_EQ(missingContainer.warnings[0].rfind("App Group receipt: ENOENT", 0), 0u) << missingContainer.warnings[0];
    EXPECT_FALSE(fs::exists(f.temp / "no-container"));  // the container is never created

    auto neither = thrownBy<Error>(
        [&] { Migration::recordPreservedLocation(preserved, std::nullopt, std::nullopt, f.environment); });
    ASSERT_TRUE(neither.has_value());
    // The error keeps the preserved path and joins both reasons with "; ", fallback first. Callers
    // that show this text rely on that order.
    EXPECT_EQ(*neither, Error::recoveryReceiptUnavailable(
                            "/data/preserved",
                            "fallback receipt: destination unavailable; App Group receipt: destination unavailable"));

    auto bothFail = thrownBy<Error>([&] {
        Migration::recordPreservedLocation(preserved, std::nullopt, f.temp / "a-file", f.environment);
    });
    ASSERT_TRUE(bothFail.has_value());
    EXPECT_EQ(bothFail->reason(),
              "fallback receipt: fileWriteFileExists; App Group receipt: destination unavailable");
}

TEST(MigrationRecoveryReceipt, APathThatIsNotTextIsAnEncodingErrorAndWritesNothing) {
    IdentityMigrationFixture f;
    // The bytes 0xff 0xfe are not valid UTF-8 and so can't become a JSON string. The failure
    // surfaces as the JSON error itself, not as a warning for one location.
    EXPECT_THROW(Migration::recordPreservedLocation(fs::path("/data/\xff\xfe"), f.environment),
                 platform::json::JsonError);
    // Encoding has to come before any file work: the group container stays empty and the support
    // directory is not even created.
    EXPECT_TRUE(testing::entriesOf(f.group).empty());
    EXPECT_FALSE(fs::exists(f.support));
}

}  // namespace
}  // namespace orvel::sync_model::replacement_journal_and_receipts_tests
