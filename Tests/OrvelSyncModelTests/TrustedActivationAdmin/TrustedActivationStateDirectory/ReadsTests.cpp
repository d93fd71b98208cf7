// Reading a state file: bounded at one mebibyte, refused when it changes
// while read or is not exactly as written.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationStateDirectory/TrustedActivationStateDirectoryTesting.hpp"

namespace orvel::sync_model::activation_state_directory_tests {

// One file name passes through four states: exactly at the limit, one byte over it, empty, and a
// FIFO.
TEST_F(TrustedActivationStateDirectoryTest, ReadsAreBoundedAtOneMebibyteAndRefuseEmptyFiles) {
    const Directory directory = prepared();
    // The bytes are planted directly instead of through writeStateFile, so the limit met here is
    // the reader's own. 1048576 is 1024 * 1024 and is still accepted; 1048577 is not.
    activationStateWriteFile(storeDirectory() / "journal.json", std::string(1048576, 'j'), 0600);
    EXPECT_EQ(directory.readStateFile("journal.json")->size(), 1048576u);
    activationStateWriteFile(storeDirectory() / "journal.json", std::string(1048577, 'j'), 0600);
    expectError([&] { directory.readStateFile("journal.json"); }, Error::Case::poisoned,
                "activation state is oversized");
    activationStateWriteFile(storeDirectory() / "journal.json", "", 0600);
    expectError([&] { directory.readStateFile("journal.json"); }, Error::Case::poisoned,
                "unsafe activation state file: journal.json");
    ASSERT_EQ(::unlink((storeDirectory() / "journal.json").c_str()), 0);
    // The FIFO has the mode a journal should have, so its mode cannot explain the refusal. Nothing
    // opens its writing end, so a plain blocking open for reading would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo((storeDirectory() / "journal.json").c_str(), 0600), 0);
    expectError([&] { directory.readStateFile("journal.json"); }, Error::Case::poisoned,
                "unsafe activation state file: journal.json");
}

// A state file that changes between the first observation of its size and
// the end of the read is refused as commandFailed; a file renamed over the
// name meanwhile does not reach the read, which stays bound to its descriptor.
TEST_F(TrustedActivationStateDirectoryTest, AStateFileChangedWhileReadIsRefused) {
    // Each case pairs a change to the file with the fault the read step reports, so a file that
    // really changed and a read call that fails go through the same loop.
    struct ChangeCase {
        std::string title;
        std::function<void(const fs::path& journal)> change;  // run once the size was observed
        Fault fault;
        std::string text;  // empty: the read returns the original bytes
    };
    // This makes 40014 bytes: 12 before the filler, 40000 of filler and 2 after it. Truncating to
    // half therefore leaves 20007.
    const std::string original = "{\"journal\":\"" + std::string(40000, 'o') + "\"}";
    // Returns a change for the table. The size is captured by value because the returned function
    // runs long after this call has ended.
    const auto truncateTo = [](off_t size) {
        return [size](const fs::path& journal) { ASSERT_EQ(::truncate(journal.c_str(), size), 0); };
    };
    const auto append = [](std::size_t count) {
        return [count](const fs::path& journal) {
            // O_APPEND leaves the original bytes untouched, so the file differs only by what
            // follows its observed end.
            const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::string more(count, 'x');
            ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            ::close(fd);
        };
    };
    // Leaves the file alone, so that in the failing case the injected fault is the only cause of
    // the error.
    const auto unchanged = [](const fs::path&) {};
    const std::vector<ChangeCase> cases = {
        {"truncated to half", truncateTo(static_cast<off_t>(original.size() / 2)), Fault::none,
         "activation state changed during read"},
        {"emptied", truncateTo(0), Fault::none, "activation state changed during read"},
        {"shortened by one byte", truncateTo(static_cast<off_t>(original.size() - 1)), Fault::none,
         "activation state changed during read"},
        {"the read call fails", unchanged, Fault::fail, "activation state changed during read"},
        {"grown by one byte", append(1), Fault::none, "activation state changed during descriptor read"},
        {"grown by a whole buffer", append(Directory::readBufferBytes), Fault::none,
         "activation state changed during descriptor read"},
        {"replaced by a rename",
         [](const fs::path& journal) {
             // The replacement is built next to the store, not in it, so the store never holds an
             // extra entry. Both places lie in the same tree, and the rename swaps the name in one
             // step.
             const fs::path replacement = journal.parent_path().parent_path() / "replacement";
             activationStateWriteFile(replacement, "{\"journal\":\"new\"}", 0600);
             fs::rename(replacement, journal);
         },
         Fault::none, ""},
    };
    for (const ChangeCase& changeCase : cases) {
        SCOPED_TRACE(changeCase.title);
        // A directory without a fault hook writes the original, so the hook below meets only the
        // read being tested.
        const Directory clean = prepared();
        clean.writeStateFile(original, "journal.json", 0600);
        const fs::path journal = storeDirectory() / "journal.json";
        int asked = 0;
        Directory::Configuration settings = configuration();
        // The hook may be asked about other steps too; those are answered with no fault and change
        // nothing. At the read step it alters the file first and then returns the case's fault.
        settings.faults = [&](Step step, const std::string& name) {
            if (step != Step::read) return Fault::none;
            ++asked;
            EXPECT_EQ(name, "journal.json");
            changeCase.change(journal);
            return changeCase.fault;
        };
        const Directory observed(settings);
        // Only the rename case has an empty text. The old file lives on through the open
        // descriptor, so the original bytes are expected and not the new journal.
        if (changeCase.text.empty()) {
            EXPECT_EQ(observed.readStateFile("journal.json"), original);
        } else {
            expectError([&] { (void)observed.readStateFile("journal.json"); }, Error::Case::commandFailed,
                        changeCase.text);
        }
        // Exactly one call proves that the change really took place and was not repeated. A second
        // call would, for example, append twice in the growing cases.
        EXPECT_EQ(asked, 1);
        // Removes the journal, changed or replaced, before the next case calls prepared() on the
        // same store and writes the original again.
        ASSERT_EQ(::unlink(journal.c_str()), 0);
    }
}

// A read checks the state file itself, not only the sweep: another owner or
// group, an extended ACL, another mode or a second link refuse it as unsafe
// before a byte is read.
TEST_F(TrustedActivationStateDirectoryTest, AReadRefusesAStateFileNotExactlyAsWritten) {
    // Both file names run through every case, each in a tree of its own, so a change made for one
    // case cannot affect another.
    struct ReadCase {
        std::string title;
        std::function<bool(const fs::path& file)> change;  // false: not possible here
    };
    const std::vector<ReadCase> cases = {
        {"another owner",
         [](const fs::path& file) { return ::geteuid() == 0 && ::lchown(file.c_str(), 65534, -1) == 0; }},
        {"another group",
         [](const fs::path& file) { return ::geteuid() == 0 && ::lchown(file.c_str(), -1, 65534) == 0; }},
        {"an access ACL",
         [](const fs::path& file) { return activationStatePlantAcl(file, "system.posix_acl_access"); }},
        {"mode 0644", [](const fs::path& file) { return ::chmod(file.c_str(), 0644) == 0; }},
        {"mode 0400", [](const fs::path& file) { return ::chmod(file.c_str(), 0400) == 0; }},
        {"a second link",
         [](const fs::path& file) {
             // The second name is placed outside the store, so the directory listing shows nothing
             // unusual and only the link count of the file gives it away.
             return ::link(file.c_str(), (file.parent_path().parent_path() / "second-link").c_str()) == 0;
         }},
    };
    std::vector<std::string> skipped;
    for (const char* name : {"journal.json", "active-receipt.json"}) {
        for (const ReadCase& readCase : cases) {
            SCOPED_TRACE(std::string(name) + ": " + readCase.title);
            TempTree caseTree;
            for (const char* ancestor : ancestors) {
                ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
            }
            Directory::Configuration settings = configuration();
            settings.systemRoot = caseTree.root();
            const Directory directory(settings);
            directory.prepare();
            // The file starts out as the store itself writes it. Mode 0600 is then matched
            // exactly: 0400 grants less and is refused just as 0644 is.
            directory.writeStateFile("{\"state\":1}", name, 0600);
            const fs::path file =
                caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin" / name;
            // A change that cannot be made leaves a valid file, for which expecting an error would
            // be wrong. The title is kept for the check at the end.
            if (!readCase.change(file)) {
                skipped.push_back(readCase.title);
                continue;
            }
            // No exclusive section runs between the change and this call, so the refusal comes
            // from the read and not from a sweep.
            expectError([&] { (void)directory.readStateFile(name); }, Error::Case::poisoned,
                        std::string("unsafe activation state file: ") + name);
        }
    }
    // A link in the file's place is not followed, dangling or not, and is not
    // taken for a missing file.
    for (const char* target : {"elsewhere", "missing"}) {
        SCOPED_TRACE(std::string("symbolic link to ") + target);
        // On the second pass this removes the link left by the first, not its target. It must come
        // before prepared(), whose sweep refuses a link under this name. On a missing file it does
        // nothing.
        fs::remove(storeDirectory() / "journal.json");
        const Directory directory = prepared();
        // The target is a proper state file of mode 0600, so a read that followed the link would
        // succeed. For the dangling link, following it would look like a missing file, which is no
        // error.
        activationStateWriteFile(storeDirectory().parent_path() / "elsewhere", "{\"state\":1}", 0600);
        fs::create_symlink(storeDirectory().parent_path() / target, storeDirectory() / "journal.json");
        expectError([&] { (void)directory.readStateFile("journal.json"); }, Error::Case::commandFailed,
                    "cannot open activation state");
    }
    for (const std::string& title : skipped) {
        // Owners need root; ACLs need a file system that keeps them.
        if (::geteuid() == 0) {
            // As root, each change of owner, group, mode or link count must have worked, so only
            // the ACL case may be skipped. Without root nothing is checked here.
            EXPECT_NE(title.find("ACL"), std::string::npos) << "not changed: " << title;
        }
    }
}

}  // namespace orvel::sync_model::activation_state_directory_tests
