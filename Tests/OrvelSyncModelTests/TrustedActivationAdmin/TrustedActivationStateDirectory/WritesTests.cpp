// Writing and removing a state file: the payload's bounds, every injected
// failure leaving the old or the new file (or the file or its absence),
// a failed clean-up, and the temporary's name.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationStateDirectory/TrustedActivationStateDirectoryTesting.hpp"

namespace orvel::sync_model::activation_state_directory_tests {

// Tries the two sizes just outside the bounds, 0 and 1048577 bytes, and then the largest accepted
// one. prepared() has already run one empty section, so the lock file is in the store before the
// first write.
TEST_F(TrustedActivationStateDirectoryTest, PayloadsOutsideOneByteToOneMebibyteCreateNothing) {
    const Directory directory = prepared();
    for (const std::string& payload : {std::string(), std::string(1048577, 'x')}) {
        expectError([&] { directory.writeStateFile(payload, "journal.json", 0600); }, Error::Case::commandFailed,
                    "activation state payload is invalid");
    }
    // A temporary left over from a refused payload would show up here beside the lock.
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
    // The upper bound is inclusive: 1048576 bytes are written and come back at full size.
    directory.writeStateFile(std::string(1048576, 'x'), "journal.json", 0600);
    EXPECT_EQ(directory.readStateFile("journal.json")->size(), 1048576u);
}

// A failure or a crash at every step of a write leaves the old or the new
// file, never a mixture; the next section sweeps the temporary, and a repeat
// of the write is idempotent.
TEST_F(TrustedActivationStateDirectoryTest, EveryInjectedWriteFailureLeavesTheOldOrTheNewFile) {
    // `published` tells which version a reader must find after the fault: the new bytes if the
    // rename has already happened, the old ones otherwise.
    struct WriteFaultCase {
        Step step;
        const char* text;
        bool published;
    };
    // directorySync is the one row marked as published, because the new file already has its final
    // name when that step fails. An error from a write is therefore no proof that the old file is
    // still in place.
    const std::vector<WriteFaultCase> cases = {
        {Step::create, "cannot create activation state", false},
        {Step::owner, "cannot secure activation state ownership", false},
        {Step::write, "cannot write activation state", false},
        {Step::mode, "cannot secure activation state mode", false},
        {Step::fileSync, "cannot sync activation state file", false},
        {Step::rename, "cannot publish activation state rename", false},
        {Step::directorySync, "cannot sync activation state publication", true},
    };
    const std::string oldBytes = "{\"journal\":\"old\"}";
    // 45 bytes against 17 for the old content, so a partial overwrite would match neither string.
    const std::string newBytes = "{\"journal\":\"new and longer than the old one\"}";
    for (const WriteFaultCase& faultCase : cases) {
        for (const Fault fault : {Fault::fail, Fault::crash}) {
            SCOPED_TRACE(std::string(faultCase.text) + (fault == Fault::crash ? " (crash)" : " (failure)"));
            // A tree of its own for each step and fault, so that a temporary left by one crash
            // cannot be mistaken for the result of the next.
            TempTree caseTree;
            for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
            Directory::Configuration settings = configuration();
            settings.systemRoot = caseTree.root();
            // Built before the fault hook is set: this object sets the store up and later checks
            // it, while `faulty` does the write under test.
            const Directory clean(settings);
            clean.prepare();
            clean.writeStateFile(oldBytes, "journal.json", 0600);
            settings.faults = [&faultCase, fault](Step step, const std::string&) {
                return step == faultCase.step ? fault : Fault::none;
            };
            const Directory faulty(settings);
            if (fault == Fault::fail) {
                expectError([&] { faulty.writeStateFile(newBytes, "journal.json", 0600); },
                            Error::Case::commandFailed, faultCase.text);
            } else {
                // A simulated crash comes out as its own exception type, so it is checked apart
                // from the error with case and text.
                EXPECT_THROW(faulty.writeStateFile(newBytes, "journal.json", 0600),
                             TrustedActivationStateSimulatedCrash);
            }
            const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
            // No section has run in this tree yet, and it is a section that creates
            // activation.lock, so the lock is not expected here.
            std::vector<std::string> left = {"journal.json"};
            // At create there is no temporary yet, and at directorySync the rename has already
            // turned it into journal.json. A crash at a step between them leaves both names.
            if (fault == Fault::crash && faultCase.step != Step::create && faultCase.step != Step::directorySync) {
                // A crash leaves its temporary behind; a failure cleans it up.
                left.insert(left.begin(), std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp");
            }
            EXPECT_EQ(activationStateNames(store), left);
            // The store is abandoned; a new exclusive section finds one whole version.
            clean.withExclusiveSection([&] {
                const auto bytes = clean.readStateFile("journal.json");
                ASSERT_TRUE(bytes.has_value());
                // The read runs inside the section, after the sweep. A crash at fileSync, for
                // example, must give the 17 old bytes, and one at directorySync the 45 new ones.
                EXPECT_EQ(*bytes, faultCase.published ? newBytes : oldBytes);
            });
            EXPECT_EQ(activationStateNames(store), (std::vector<std::string>{"activation.lock", "journal.json"}));
            // The first round replaces whichever version survived, and the second writes the same
            // bytes over themselves. Both must end with the same two names.
            for (int repeat = 0; repeat < 2; ++repeat) {
                clean.withExclusiveSection([&] { clean.writeStateFile(newBytes, "journal.json", 0600); });
                EXPECT_EQ(clean.readStateFile("journal.json"), newBytes);
                EXPECT_EQ(activationStateNames(store), (std::vector<std::string>{"activation.lock", "journal.json"}));
            }
        }
    }
}

TEST_F(TrustedActivationStateDirectoryTest, AFailedCleanUpIsReportedInPlaceOfTheFirstFailureAndSweptLater) {
    const Directory clean = prepared();
    Directory::Configuration settings = configuration();
    // Two faults in one write: the owner step fails first, and then the removal of the temporary
    // fails as well. The expected text is that of the removal.
    settings.faults = [](Step step, const std::string&) {
        return step == Step::owner || step == Step::removal ? Fault::fail : Fault::none;
    };
    expectError([&] { Directory(settings).writeStateFile("{}", "status.json", 0644); }, Error::Case::commandFailed,
                "cannot clean activation state temporary");
    // The temporary is still there because its removal failed. It sorts first, since a dot comes
    // before a letter.
    EXPECT_EQ(activationStateNames(storeDirectory()),
              (std::vector<std::string>{std::string(".status.json.") + kActivationStateTemporaryUUID + ".tmp",
                                        "activation.lock"}));
    // Here the removal itself is let through and just its sync fails, which is reported with a
    // different text and again hides the first failure.
    settings.faults = [](Step step, const std::string&) {
        return step == Step::fileSync || step == Step::removalSync ? Fault::fail : Fault::none;
    };
    expectError([&] { Directory(settings).writeStateFile("{}", "journal.json", 0600); }, Error::Case::commandFailed,
                "cannot sync activation state temporary cleanup");
    // An empty section is enough to sweep, and it must also take the status temporary left by the
    // first half of the test.
    clean.withExclusiveSection([] {});
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
}

TEST_F(TrustedActivationStateDirectoryTest, EveryInjectedRemovalFailureLeavesTheFileOrItsAbsence) {
    // A null `text` marks a row that ends in a simulated crash, which has no error text to
    // compare.
    struct RemovalFaultCase {
        Step step;
        Fault fault;
        const char* text;
        bool removed;
    };
    const std::vector<RemovalFaultCase> cases = {
        {Step::removal, Fault::fail, "failed clearing active receipt", false},
        {Step::removal, Fault::crash, nullptr, false},
        {Step::removalSync, Fault::fail, "failed syncing active receipt removal", true},
        {Step::removalSync, Fault::crash, nullptr, true},
    };
    for (const RemovalFaultCase& faultCase : cases) {
        // The rows share one tree. That works because each round ends with the receipt gone and
        // the lock file alone in the store.
        const Directory clean = prepared();
        clean.writeStateFile("{\"receipt\":1}", "active-receipt.json", 0600);
        Directory::Configuration settings = configuration();
        settings.faults = [&faultCase](Step step, const std::string&) {
            return step == faultCase.step ? faultCase.fault : Fault::none;
        };
        const Directory faulty(settings);
        // The caller supplies both texts, one for the removal and one for its sync, so the
        // expected text shows which of the two steps failed.
        const auto remove = [&] {
            faulty.removeStateFile("active-receipt.json", "failed clearing active receipt",
                                   "failed syncing active receipt removal");
        };
        if (faultCase.text != nullptr) {
            expectError(remove, Error::Case::commandFailed, faultCase.text);
        } else {
            EXPECT_THROW(remove(), TrustedActivationStateSimulatedCrash);
        }
        clean.withExclusiveSection([&] {
            // A failed removal leaves the receipt readable. A failed sync comes after the removal,
            // so the file is already gone although the call reported an error.
            EXPECT_EQ(clean.readStateFile("active-receipt.json").has_value(), !faultCase.removed);
            // Idempotent: removing again (or a missing file) succeeds.
            clean.removeStateFile("active-receipt.json", "failed clearing active receipt",
                                  "failed syncing active receipt removal");
            clean.removeStateFile("active-receipt.json", "failed clearing active receipt",
                                  "failed syncing active receipt removal");
        });
        EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
    }
}

TEST_F(TrustedActivationStateDirectoryTest, ATemporaryIsNamedAfterItsTargetWithAnUppercaseUUID) {
    const Directory clean = prepared();
    Directory::Configuration settings = configuration();
    // Without a generator in the configuration the directory must make up a UUID itself, and its
    // form is checked below.
    settings.temporaryUUID = nullptr;
    // A crash at the rename keeps the finished temporary on disk, where its name and mode can be
    // inspected.
    settings.faults = [](Step step, const std::string&) { return step == Step::rename ? Fault::crash : Fault::none; };
    EXPECT_THROW(Directory(settings).writeStateFile("{}", "status.json", 0644), TrustedActivationStateSimulatedCrash);
    const std::vector<std::string> names = activationStateNames(storeDirectory());
    ASSERT_EQ(names.size(), 2u);
    const std::string& temporary = names.front();
    // 13 characters of prefix, 36 of UUID and 4 of suffix make 53. The size is asserted first
    // because substr below relies on it.
    ASSERT_EQ(temporary.size(), std::string(".status.json.").size() + 36 + 4) << temporary;
    EXPECT_TRUE(temporary.starts_with(".status.json.")) << temporary;
    EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
    const std::string uuid = temporary.substr(13, 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // The groups of a UUID have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18
        // and 23.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(hyphen ? uuid[i] == '-' : std::isxdigit(static_cast<unsigned char>(uuid[i])) != 0 &&
                                                  std::islower(static_cast<unsigned char>(uuid[i])) == 0)
            << uuid;
    }
    struct stat status {};
    ASSERT_EQ(::lstat((storeDirectory() / temporary).c_str(), &status), 0);
    // The final mode is already set before the rename, so the published file never appears under
    // its name with a narrower one. The mask drops the file type bits.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // The sweep must recognise a generated name too, not just the fixed UUID used elsewhere.
    clean.withExclusiveSection([] {});
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
}

}  // namespace orvel::sync_model::activation_state_directory_tests
