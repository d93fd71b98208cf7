/*
 * These tests drive the stored control state of Migration through its life: a deactivated epoch is
 * issued, may be resumed or rotated, and becomes active only when that exact epoch is handed back.
 * Most tests plant a state file by hand or create one with deactivate, call one operation, then
 * compare the error, the returned epoch and the file left behind. Each test builds its own
 * IdentityMigrationFixture, so no state passes from one to another. One test forks a child that
 * keeps rewriting the state while the parent reads it, to show that a reader meets only whole
 * states.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DurableFileTesting.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/IdentityMigrationTesting.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::identity_control_state_tests {
namespace {

namespace fs = std::filesystem;
using Migration = FileProviderIdentityMigration;
using Error = MigrationStateError;
using testing::contentOf;
using testing::IdentityMigrationFixture;
using testing::modeOf;
using testing::plantFile;
using testing::thrownBy;
using test_support::ForkedChild;

// The epoch the hand-written state files carry. It contains hex letters, so its uppercase spelling
// is a different text for the same UUID, which the case-sensitive rows rely on.
const std::string kEpoch = "0f1e2d3c-4b5a-4697-8876-a5b4c3d2e1f0";

// Builds the file content directly, so a test can start from states that Migration would not write
// itself. Without a runtime identity the key is left out altogether; the cases that need an
// explicit null or a wrong type spell out their JSON by hand.
std::string stateFile(const std::string& generation, const std::string& epoch, bool active,
                      const std::optional<std::string>& runtime = std::nullopt) {
    platform::json::Json o = {{"generation", generation}, {"epoch", epoch}, {"active", active}};
    if (runtime) o["runtimeIdentity"] = *runtime;
    return o.dump();
}

// Reduces a thrown Error to its case and gives nullopt when thrownBy reports none, so one
// comparison covers both the expected failure and the expected success.
std::optional<Error::Case> errorOf(const std::function<void()>& body) {
    auto e = thrownBy<Error>(body);
    return e ? std::optional(e->errorCase()) : std::nullopt;
}

// Holds for 36 characters drawn from lowercase hex digits and hyphens. A single uppercase letter
// gives find_first_not_of a position to return, and the result is false.
bool isLowercaseUuid(const std::string& text) {
    return text.size() == 36 && text.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// Runs one operation from one starting state per row. The error and the resulting file are checked
// separately, because a refused operation must also leave the file as it was.
TEST(IdentityControlState, TransitionTable) {
    enum class From { none, foreign, deactivated, active };
    enum class Op { deactivate, rotate, resume, activateEpoch, activateUppercaseEpoch, activateOther, activateEmpty };
    enum class To { unchanged, deactivatedNewEpoch, activeSameEpoch };
    struct Row {
        From from;
        Op op;
        std::optional<Error::Case> error;
        To to;
    };
    using C = Error::Case;
    // Deactivate works from each of the four starting states and always issues a new epoch, so it
    // is the way out of a missing or foreign state. Rotate and resume need a deactivated state.
    // Activation needs one too, plus the stored epoch as its argument. The last row fixes an order
    // of checks: from an active state an empty identity gives invalidRuntimeIdentity, whereas the
    // stored epoch gives invalidControlState, so emptiness is tested before the state is.
    const std::vector<Row> table = {
        {From::none, Op::deactivate, std::nullopt, To::deactivatedNewEpoch},
        {From::none, Op::rotate, C::invalidControlState, To::unchanged},
        {From::none, Op::resume, C::invalidControlState, To::unchanged},
        {From::none, Op::activateEpoch, C::invalidControlState, To::unchanged},
        {From::foreign, Op::deactivate, std::nullopt, To::deactivatedNewEpoch},
        {From::foreign, Op::rotate, C::invalidControlState, To::unchanged},
        {From::foreign, Op::resume, C::invalidControlState, To::unchanged},
        {From::foreign, Op::activateEpoch, C::invalidControlState, To::unchanged},
        {From::deactivated, Op::deactivate, std::nullopt, To::deactivatedNewEpoch},
        {From::deactivated, Op::rotate, std::nullopt, To::deactivatedNewEpoch},
        {From::deactivated, Op::resume, std::nullopt, To::unchanged},
        {From::deactivated, Op::activateEpoch, std::nullopt, To::activeSameEpoch},
        {From::deactivated, Op::activateUppercaseEpoch, C::invalidRuntimeIdentity, To::unchanged},
        {From::deactivated, Op::activateOther, C::invalidRuntimeIdentity, To::unchanged},
        {From::deactivated, Op::activateEmpty, C::invalidRuntimeIdentity, To::unchanged},
        {From::active, Op::deactivate, std::nullopt, To::deactivatedNewEpoch},
        {From::active, Op::rotate, C::invalidControlState, To::unchanged},
        {From::active, Op::resume, C::invalidControlState, To::unchanged},
        {From::active, Op::activateEpoch, C::invalidControlState, To::unchanged},
        {From::active, Op::activateEmpty, C::invalidRuntimeIdentity, To::unchanged},
    };
    // The fixture is created inside the loop, so each row starts with an empty control directory
    // and cannot see the file of the row before it.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        IdentityMigrationFixture f;
        const fs::path file = f.control / std::string(Migration::ControlState::fileName);
        // Planting the files, rather than reaching the state through Migration, makes the starting
        // epoch the known kEpoch. The foreign file differs from the deactivated one only in its
        // generation, so that field alone explains why its rows fail like those without a file.
        switch (row.from) {
            case From::none: break;
            case From::foreign: plantFile(file, stateFile("control-plane-gate-v12", kEpoch, false)); break;
            case From::deactivated: plantFile(file, stateFile("control-plane-gate-v13", kEpoch, false)); break;
            case From::active: plantFile(file, stateFile("control-plane-gate-v13", kEpoch, true, kEpoch)); break;
        }
        // Keeps the raw content rather than the parsed state, so a refused operation that rewrote
        // the same values in another layout would be noticed too.
        const auto before = contentOf(file);
        // Stays empty when the call throws, and for the activations, whose result is not taken.
        std::optional<std::string> returned;
        const auto error = errorOf([&] {
            switch (row.op) {
                case Op::deactivate: returned = Migration::deactivate(f.control, f.environment); break;
                case Op::rotate: returned = Migration::rotateDeactivatedEpoch(f.control, f.environment); break;
                case Op::resume: returned = Migration::resumeDeactivatedEpoch(f.control); break;
                case Op::activateEpoch: Migration::activate(kEpoch, f.control, f.environment); break;
                // The same UUID value as kEpoch in capitals. It is refused, which shows that the
                // argument is matched against the stored epoch as text.
                case Op::activateUppercaseEpoch:
                    Migration::activate("0F1E2D3C-4B5A-4697-8876-A5B4C3D2E1F0", f.control, f.environment);
                    break;
                case Op::activateOther:
                    Migration::activate("11111111-2222-4333-8444-555555555555", f.control, f.environment);
                    break;
                case Op::activateEmpty: Migration::activate("", f.control, f.environment); break;
            }
        });
        // Rows without an error hold nullopt, so an unexpected Error fails here just as a missing
        // one does.
        EXPECT_EQ(error, row.error) << "row " << i;
        const auto state = Migration::ControlState::read(f.control);
        switch (row.to) {
            case To::unchanged:
                EXPECT_EQ(contentOf(file), before) << "row " << i;
                // Resume changes nothing on disk, so its success shows only in the returned value:
                // the epoch already stored.
                if (row.op == Op::resume && !row.error) {
                    EXPECT_EQ(returned, kEpoch) << "row " << i;
                }
                break;
            // The state must exist before its fields are read, hence the ASSERT. The epoch has to
            // differ from the planted one, otherwise an earlier holder of kEpoch could still
            // activate, and the caller must receive exactly what was stored.
            case To::deactivatedNewEpoch:
                ASSERT_TRUE(state.has_value()) << "row " << i;
                EXPECT_FALSE(state->active);
                EXPECT_EQ(state->runtimeIdentity, std::nullopt);
                EXPECT_NE(state->epoch, kEpoch);
                EXPECT_TRUE(isLowercaseUuid(state->epoch)) << state->epoch;
                EXPECT_EQ(returned, state->epoch) << "row " << i;
                break;
            // The fields are epoch, runtime identity and active flag, in that order. Activation
            // keeps the epoch and records the same text as the runtime identity.
            case To::activeSameEpoch:
                EXPECT_EQ(state, (Migration::ControlState{kEpoch, kEpoch, true})) << "row " << i;
                break;
        }
    }
}

// Reading reports every unusable file as no state, so callers handle one outcome whether the file
// is missing, damaged or of another generation.
TEST(IdentityControlState, ReadingAnythingButAValidStateGivesNoStateAndNeverThrows) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> epoch;
    };
    const std::string upper = "0F1E2D3C-4B5A-4697-8876-A5B4C3D2E1F0";
    // The first four cases are accepted and the rest refused. Reading keeps the stored spelling of
    // the epoch, ignores key order and takes a null runtime identity as absent, but a number there
    // spoils the whole file. In the truncated case 40 characters cannot hold the object, since the
    // generation and epoch values alone need 22 + 36 = 58. The oversized case only adds 5000
    // spaces, which JSON allows after the object, so it is the length that gets it refused.
    const std::vector<Case> cases = {
        {"valid", stateFile("control-plane-gate-v13", kEpoch, false), kEpoch},
        {"uppercase epoch returned as stored", stateFile("control-plane-gate-v13", upper, true, upper), upper},
        {"keys in another order",
         R"({"active":false,"epoch":")" + kEpoch + R"(","generation":"control-plane-gate-v13"})", kEpoch},
        {"null runtime identity",
         R"({"generation":"control-plane-gate-v13","epoch":")" + kEpoch + R"(","active":true,"runtimeIdentity":null})",
         kEpoch},
        {"earlier generation", stateFile("control-plane-gate-v12", kEpoch, false), std::nullopt},
        {"epoch not a UUID", stateFile("control-plane-gate-v13", "not-a-uuid", false), std::nullopt},
        {"epoch with braces", stateFile("control-plane-gate-v13", "{" + kEpoch + "}", false), std::nullopt},
        {"missing active", R"({"generation":"control-plane-gate-v13","epoch":")" + kEpoch + R"("})", std::nullopt},
        {"active as a number",
         R"({"generation":"control-plane-gate-v13","epoch":")" + kEpoch + R"(","active":1})", std::nullopt},
        {"runtime identity as a number",
         R"({"generation":"control-plane-gate-v13","epoch":")" + kEpoch + R"(","active":true,"runtimeIdentity":7})",
         std::nullopt},
        {"duplicate key",
         R"({"generation":"control-plane-gate-v13","epoch":")" + kEpoch + R"(","active":true,"active":false})",
         std::nullopt},
        {"array", "[]", std::nullopt},
        {"truncated", stateFile("control-plane-gate-v13", kEpoch, false).substr(0, 40), std::nullopt},
        {"empty", "", std::nullopt},
        {"oversized", stateFile("control-plane-gate-v13", kEpoch, false) + std::string(5000, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        IdentityMigrationFixture f;
        plantFile(f.control / std::string(Migration::ControlState::fileName), c.content);
        EXPECT_EQ(Migration::currentEpoch(f.control), c.epoch) << c.name;
    }
    // Three ways of having no file: an empty container, no container path at all, and a path to a
    // directory that does not exist.
    IdentityMigrationFixture f;
    EXPECT_EQ(Migration::currentEpoch(f.control), std::nullopt);
    EXPECT_EQ(Migration::currentEpoch(std::nullopt), std::nullopt);
    EXPECT_EQ(Migration::currentEpoch(f.temp / "absent-container"), std::nullopt);
    // A link planted under the name is not followed.
    plantFile(f.temp / "elsewhere", stateFile("control-plane-gate-v13", kEpoch, false));
    // The target holds the same content as the valid case above, so the missing state can only
    // come from the link itself.
    fs::create_symlink(f.temp / "elsewhere", f.control / std::string(Migration::ControlState::fileName));
    EXPECT_EQ(Migration::currentEpoch(f.control), std::nullopt);
}

// Shows what counts as activated: the right generation, the active flag set and a runtime identity
// present. An expected identity, if given, must match as well.
TEST(IdentityControlState, ActivationQueries) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> expected;  // asked of isActivated
        bool activated;
        std::optional<std::string> activeIdentity;
    };
    // The identity "rt" is neither a UUID nor equal to the epoch, so the queries evidently do not
    // demand either. Asking for "RT" gives false, as the comparison is case-sensitive, yet
    // activeRuntimeIdentity still returns "rt" because it takes no expectation.
    const std::vector<Case> cases = {
        {"active, no expectation", stateFile("control-plane-gate-v13", kEpoch, true, "rt"), std::nullopt, true, "rt"},
        {"active, same identity", stateFile("control-plane-gate-v13", kEpoch, true, "rt"), "rt", true, "rt"},
        {"active, other identity", stateFile("control-plane-gate-v13", kEpoch, true, "rt"), "RT", false, "rt"},
        {"active without identity", stateFile("control-plane-gate-v13", kEpoch, true), std::nullopt, false,
         std::nullopt},
        {"deactivated with identity", stateFile("control-plane-gate-v13", kEpoch, false, "rt"), std::nullopt, false,
         std::nullopt},
        {"foreign generation", stateFile("control-plane-gate-v1", kEpoch, true, "rt"), std::nullopt, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        IdentityMigrationFixture f;
        plantFile(f.control / std::string(Migration::ControlState::fileName), c.content);
        EXPECT_EQ(Migration::isActivated(c.expected, f.control), c.activated) << c.name;
        EXPECT_EQ(Migration::activeRuntimeIdentity(f.control), c.activeIdentity) << c.name;
    }
    // Without a container the answer is false rather than an error.
    EXPECT_FALSE(Migration::isActivated(std::nullopt, std::nullopt));
}

// The operations that can start from nothing or write an activation name the missing container.
// Rotate and resume need an existing deactivated state, and report its absence instead.
TEST(IdentityControlState, WithoutAContainer) {
    IdentityMigrationFixture f;
    EXPECT_EQ(errorOf([&] { Migration::deactivate(std::nullopt, f.environment); }), Error::Case::appGroupUnavailable);
    EXPECT_EQ(errorOf([&] { Migration::activate(kEpoch, std::nullopt, f.environment); }),
              Error::Case::appGroupUnavailable);
    // With both the container and the identity missing, the container is reported, so that check
    // comes before the one for an empty identity.
    EXPECT_EQ(errorOf([&] { Migration::activate("", std::nullopt, f.environment); }),
              Error::Case::appGroupUnavailable);
    EXPECT_EQ(errorOf([&] { Migration::rotateDeactivatedEpoch(std::nullopt, f.environment); }),
              Error::Case::invalidControlState);
    EXPECT_EQ(errorOf([&] { Migration::resumeDeactivatedEpoch(std::nullopt); }), Error::Case::invalidControlState);
}

// Takes one state through deactivate, resume, rotate and activate using only Migration, and pins
// the exact JSON that other readers of the file will meet.
TEST(IdentityControlState, WrittenFileShapeAndAFullLifecycle) {
    IdentityMigrationFixture f;
    const fs::path file = f.control / std::string(Migration::ControlState::fileName);
    const std::string epoch = Migration::deactivate(f.control, f.environment);
    // Only the owner may read or write the file.
    EXPECT_EQ(modeOf(file), 0600u);
    const auto written = platform::json::parseStrict(*contentOf(file));
    // Whole objects are compared, so an additional key would fail. A deactivated file has no
    // runtimeIdentity key, not even a null one.
    EXPECT_EQ(written, (platform::json::Json{{"generation", "control-plane-gate-v13"}, {"epoch", epoch}, {"active", false}}));

    EXPECT_EQ(Migration::resumeDeactivatedEpoch(f.control), epoch);
    // Rotation replaces the pending epoch, so from here on the activation has to use the rotated
    // value and not the first one.
    const std::string rotated = Migration::rotateDeactivatedEpoch(f.control, f.environment);
    EXPECT_NE(rotated, epoch);
    Migration::activate(rotated, f.control, f.environment);
    EXPECT_TRUE(Migration::isActivated(rotated, f.control));
    EXPECT_EQ(platform::json::parseStrict(*contentOf(file)),
              (platform::json::Json{{"generation", "control-plane-gate-v13"},
                                    {"epoch", rotated},
                                    {"runtimeIdentity", rotated},
                                    {"active", true}}));
    // Activation is not repeatable: the second call finds an active state and is refused, even
    // with the matching epoch.
    EXPECT_EQ(errorOf([&] { Migration::activate(rotated, f.control, f.environment); }),
              Error::Case::invalidControlState);
}

// Simulates a crash in the middle of an activation. The old state has to survive, because the
// caller may still hold its epoch and try again.
TEST(IdentityControlState, AFailedWriteLeavesThePreviousState) {
    IdentityMigrationFixture f;
    const std::string epoch = Migration::deactivate(f.control, f.environment);
    // The failing file manager goes in only after deactivate has written the state that must
    // survive. Its hook lets the other steps pass and throws when the replacement of the target is
    // reported.
    f.environment.fileManager = DurableFileManager(trusted_durability::TrustedDurabilityBarrier::system(),
                                                   [](DurableFileStep step, DurableStepMoment, const fs::path&) {
                                                       if (step == DurableFileStep::replaceTarget) {
                                                           throw std::runtime_error("crash");
                                                       }
                                                   });
    EXPECT_THROW(Migration::activate(epoch, f.control, f.environment), std::runtime_error);
    EXPECT_EQ(Migration::ControlState::read(f.control), (Migration::ControlState{epoch, std::nullopt, false}));
    // The state file is the only entry left, so the interrupted write leaves no temporary file in
    // the container.
    EXPECT_EQ(testing::entriesOf(f.control).size(), 1u);
}

// Arguments: control directory, fixture root. Moves the state 200 times
// (deactivate, then activate the new epoch) with an environment like the
// fixture's (its own random seed, so its epochs differ from the parent's);
// fails when any move failed.
const ForkedChild::RegisterRole moveStateRole(
    "identity control: move state", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // The order of the arguments must match the list the parent passes when it starts this
        // role.
        const fs::path control = arguments.at(0);
        const fs::path root = arguments.at(1);
        // The child cannot use the parent's fixture object, so it rebuilds the environment from
        // the root path, with the same directories and boot session.
        IdentityMigrationEnvironment environment{
            std::make_shared<platform::crypto::SeededRandomSource>(16),
            std::make_shared<platform::system::ManualClock>(),
            std::make_shared<platform::system::FixedBootSessionSource>("6F3A1C2E-90AB-4CDE-8F01-23456789ABCD"),
            root / "home/Library/Application Support/Quillbank",
            root / "group",
            DurableFileManager()};
        // Sent once the environment is built and before the first move, so the parent starts
        // reading while the moves are still ahead.
        channel.ready();
        int failures = 0;
        // Deactivate is allowed from an active state, so each round can follow the last. Every
        // activation uses the epoch just issued, and 200 rounds make 400 writes for the reader to
        // collide with.
        for (int i = 0; i < 200; ++i) {
            try {
                const std::string epoch = Migration::deactivate(control, environment);
                Migration::activate(epoch, control, environment);
            } catch (...) {
                // Counting instead of leaving the loop keeps the writes coming for the reader, and
                // the exit code reports the failure at the end.
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    });

// The application moves the state while the extension reads it in another process.
TEST(IdentityControlState, AReaderInAnotherProcessAlwaysSeesAWholeState) {
    // A state is written before the child starts. Otherwise an early read could rightly find no
    // file and be counted as a failure.
    IdentityMigrationFixture f;
    Migration::deactivate(f.control, f.environment);
    ForkedChild application("identity control: move state", {f.control.string(), f.temp.path().string()});
    ASSERT_TRUE(application.awaitReady());
    int reads = 0;
    int absent = 0;
    const auto deadline = std::chrono::steady_clock::now() + ForkedChild::timeout;
    std::optional<int> code;
    // An empty result from ended means the child is still running, so reads go on for as long as
    // it writes.
    while (!(code = application.ended())) {
        ++reads;
        // A half-written file would read as no state, like the truncated case above, so this
        // counter catches both a torn file and a moment without one.
        if (!Migration::currentEpoch(f.control)) ++absent;
        if (std::chrono::steady_clock::now() >= deadline) {
            code = application.wait();  // fails the test and kills the child
            break;
        }
    }
    // A missing exit code becomes -1 and fails. Zero means that none of the child's moves threw.
    EXPECT_EQ(code.value_or(-1), 0);
    // Guards against passing without evidence: if the child ended before the first read, the zero
    // count of absent states would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(absent, 0);
    // The child's last move is an activation, so the state it leaves must be active.
    EXPECT_TRUE(Migration::isActivated(std::nullopt, f.control));
}

// The digest is the first 12 hex digits of the SHA-256 of the text, here that of "abc". Empty and
// absent input both give the word "none", so a diagnostic shows that there was no value.
TEST(IdentityControlState, DiagnosticDigest) {
    EXPECT_EQ(Migration::diagnosticDigest(std::string("abc")), "ba7816bf8f01");
    EXPECT_EQ(Migration::diagnosticDigest(std::string("")), "none");
    EXPECT_EQ(Migration::diagnosticDigest(std::nullopt), "none");
}

TEST(IdentityControlState, MigrationStateErrorTexts) {
    const std::vector<std::pair<Error, std::string>> cases = {
        {Error::recoveryReceiptUnavailable("/p/q", "why"),
         "File Provider dirty data was preserved at '/p/q', but its recovery receipt could not be persisted: why"},
        {Error::appGroupUnavailable(), "File Provider App Group is unavailable"},
        {Error::replacementJournalUnavailable(), "File Provider domain replacement journal is unavailable"},
        {Error::invalidControlState(), "File Provider control generation cannot activate without a pending epoch"},
        {Error::invalidRuntimeIdentity(),
         "File Provider control generation cannot activate without a runtime identity"},
        {Error::bootSessionUnavailable(), "The current boot session could not be identified safely"},
        {Error::legacyUpgradeRequiresReboot(),
         "Quillbank must reboot this Mac once before replacing the legacy File Provider domain; the existing drive "
         "remains preserved and inactive until the next boot"},
    };
    // The expected text is a std::string, so the comparison is by characters and not by pointer.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // Equality covers the details as well as the case: two receipts that differ only in the
    // reason, "b" against "c", are unequal.
    EXPECT_EQ(Error::recoveryReceiptUnavailable("a", "b"), Error::recoveryReceiptUnavailable("a", "b"));
    EXPECT_FALSE(Error::recoveryReceiptUnavailable("a", "b") == Error::recoveryReceiptUnavailable("a", "c"));
    EXPECT_FALSE(Error::appGroupUnavailable() == Error::invalidControlState());
}

}  // namespace
}  // namespace orvel::sync_model::identity_control_state_tests
