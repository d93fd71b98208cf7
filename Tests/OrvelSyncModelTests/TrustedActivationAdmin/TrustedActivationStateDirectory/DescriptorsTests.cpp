// Descriptors: every refusal closes every descriptor it opened.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationStateDirectory/TrustedActivationStateDirectoryTesting.hpp"

namespace orvel::sync_model::activation_state_directory_tests {

// Every refusal closes what it opened: the directory, its stream's duplicate,
// the entry, the temporary and the lock file.
TEST_F(TrustedActivationStateDirectoryTest, EveryRefusalClosesEveryDescriptorItOpened) {
    // Lists this process's open descriptors by number. The iterator's own descriptor is in the
    // list too, but that does not disturb the comparison: with 0, 1 and 2 open it takes 3, and if
    // a call leaked 3 it would take 4, giving one name more. Sorting is needed because directory
    // order is not fixed.
    const auto openDescriptors = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    // One way to make an operation fail: plant prepares the store on disk, faultStep picks an
    // injected failure, and operation is the call that must throw.
    struct LeakCase {
        std::string title;
        std::function<void(const fs::path& store)> plant;
        Step faultStep;  // Step::statusAfterJournal: no injected fault
        std::function<void(const Directory&)> operation;
    };
    const auto section = [](const Directory& directory) { directory.withExclusiveSection([] {}); };
    const auto writeJournal = [](const Directory& directory) {
        directory.writeStateFile("{\"journal\":1}", "journal.json", 0600);
    };
    const auto readJournal = [](const Directory& directory) { (void)directory.readStateFile("journal.json"); };
    const auto nothing = [](const fs::path&) {};
    // Serves as "no fault" for operations that do not reach this step; the hook below compares
    // steps by plain equality and has no special case for it.
    const Step none = Step::statusAfterJournal;
    std::vector<LeakCase> cases = {
        {"unknown entry", [](const fs::path& store) { activationStateWriteFile(store / "stray", "{}", 0600); }, none,
         section},
        {"unsafe entry", [](const fs::path& store) { activationStateWriteFile(store / "status.json", "{}", 0600); },
         none, section},
        {"symlinked entry", [](const fs::path& store) { fs::create_symlink("missing", store / "journal.json"); },
         none, section},
        {"unsafe lock", [](const fs::path& store) { activationStateWriteFile(store / "activation.lock", "", 0644); },
         none, section},
        {"directory not exact", [](const fs::path& store) { ASSERT_EQ(::chmod(store.c_str(), 0750), 0); }, none,
         section},
        {"ancestor unsafe",
         [](const fs::path& store) { ASSERT_EQ(::chmod(store.parent_path().c_str(), 0775), 0); }, none, section},
        {"preparation on an unknown entry",
         [](const fs::path& store) { activationStateWriteFile(store / "stray", "{}", 0600); }, none,
         [](const Directory& directory) { directory.prepare(); }},
        {"inventory sync", nothing, Step::inventorySync, section},
        {"stale temporary removal",
         [](const fs::path& store) {
             // Named like a leftover temporary of the journal, so the section tries to sweep it,
             // and the injected removal fault makes that fail.
             activationStateWriteFile(store / (std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp"),
                                      "{", 0600);
         },
         Step::removal, section},
        {"empty journal read", [](const fs::path& store) { activationStateWriteFile(store / "journal.json", "", 0600); },
         none, readJournal},
        {"oversized journal read",
         [](const fs::path& store) {
             // 1048577 is 1024 * 1024 + 1, one byte more than 1 MiB.
             activationStateWriteFile(store / "journal.json", std::string(1048577, ' '), 0600);
         },
         none, readJournal},
        {"journal read that fails",
         [](const fs::path& store) { activationStateWriteFile(store / "journal.json", "{\"journal\":1}", 0600); },
         Step::read, readJournal},
        {"removal", nothing, Step::removal,
         [](const Directory& directory) { directory.removeStateFile("status.json", "removal", "removal sync"); }},
        {"removal sync", nothing, Step::removalSync,
         [](const Directory& directory) { directory.removeStateFile("status.json", "removal", "removal sync"); }},
    };
    // Seven steps of a write, each added twice, give 14 further cases: the failing step alone, and
    // the same step with a failing clean-up.
    for (const Step step : {Step::create, Step::owner, Step::write, Step::mode, Step::fileSync, Step::rename,
                            Step::directorySync}) {
        cases.push_back({"write step " + std::to_string(static_cast<int>(step)), nothing, step, writeJournal});
        // The end of this title is more than a label: the loop below looks for "its clean-up" to
        // decide whether removal fails as well.
        cases.push_back({"write step " + std::to_string(static_cast<int>(step)) + " and its clean-up", nothing, step,
                         writeJournal});
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const LeakCase& leakCase = cases[index];
        SCOPED_TRACE(leakCase.title);
        // A fresh tree for each case, because the cases change modes and leave files behind that
        // would make a later case fail for the wrong reason.
        TempTree caseTree;
        // mkdir creates one level at a time, so the list has to name parents before their
        // children.
        for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
        Directory::Configuration settings = configuration();
        settings.systemRoot = caseTree.root();
        // Built before the fault hook is set, so preparing the store and running a first section
        // succeed, and the failure under test is the first one.
        const Directory clean(settings);
        clean.prepare();
        clean.withExclusiveSection([] {});
        const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
        leakCase.plant(store);
        const bool failCleanUp = leakCase.title.ends_with("its clean-up");
        settings.faults = [&leakCase, failCleanUp](Step step, const std::string&) {
            // For the case "write step" with Step::rename and its clean-up, both rename and
            // removal fail; without the suffix, rename alone does.
            return step == leakCase.faultStep || (failCleanUp && step == Step::removal) ? Fault::fail : Fault::none;
        };
        const Directory faulty(settings);
        // Taken after planting and after the directory object exists, so whatever those hold open
        // is part of the baseline.
        const std::vector<std::string> before = openDescriptors();
        EXPECT_THROW(leakCase.operation(faulty), Error);
        EXPECT_EQ(openDescriptors(), before);
    }
    // A section refused because this process already holds the lock.
    const Directory directory = prepared();
    // The outer section keeps its descriptors open while it runs. Both listings are taken inside
    // it, so they count equally and a difference can come from the refused inner section alone.
    directory.withExclusiveSection([&] {
        const std::vector<std::string> before = openDescriptors();
        expectError([&] { directory.withExclusiveSection([] {}); }, Error::Case::lockUnavailable, "");
        EXPECT_EQ(openDescriptors(), before);
    });
}

}  // namespace orvel::sync_model::activation_state_directory_tests
