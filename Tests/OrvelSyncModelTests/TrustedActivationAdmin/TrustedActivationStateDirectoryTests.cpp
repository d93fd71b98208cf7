/*
 * Runs the activation state directory against real temporary trees and checks the exact error, the
 * names left on disk and the bytes that can be read afterwards. The fixture builds the ancestor
 * directories and a configuration for the current user. A test then calls prepare() to create the
 * store and withExclusiveSection() to take the lock and sweep leftover temporaries. Failures come
 * about in two ways: objects planted with the helpers below, or a fault hook that is asked at
 * named steps of an operation. Tests with many cases give most of them a tree of their own, and
 * repeat the operation with a directory free of faults to show that the store recovers.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::activation_state_directory_tests {
namespace {

namespace fs = std::filesystem;
using test_support::ForkedChild;
using test_support::TempTree;

// Gives `path` a POSIX ACL with one named-user entry whose permissions and
// mask are empty, so that the mode bits stay as they are and only the ACL
// itself is different. Returns false when the file system has no ACLs.
bool activationStatePlantAcl(const fs::path& path, const char* attribute) {
    // Two 16-bit fields and one 32-bit field make 8 bytes without padding, so the array can be
    // copied into the attribute value as it is.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct stat status {};
    // The permissions below are taken from the current mode, so the path must exist. lstat looks
    // at the path itself and not at a link's target.
    if (::lstat(path.c_str(), &status) != 0) return false;
    const std::uint32_t header = 2;
    // With mode 0600 the permissions are 6, 0, 0, 0, 0, and with 0755 they are 7, 0, 5, 5, 5. The
    // fourth entry copies the group bits because, once an ACL has a mask, the group part of the
    // mode shows that mask.
    const Entry entries[] = {
        {0x01, static_cast<std::uint16_t>((status.st_mode >> 6) & 7), 0xFFFFFFFFu},
        {0x02, 0, 65534},
        {0x04, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x10, static_cast<std::uint16_t>((status.st_mode >> 3) & 7), 0xFFFFFFFFu},
        {0x20, static_cast<std::uint16_t>(status.st_mode & 7), 0xFFFFFFFFu},
    };
    // The value is the 4-byte header followed by five entries of 8 bytes, 44 bytes in all.
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    // `attribute` selects the access ACL or the default ACL that a directory hands to new entries.
    // Flags of 0 let the call create the attribute or replace an existing one.
    return ::lsetxattr(path.c_str(), attribute, blob.data(), blob.size(), 0) == 0;
}

// Plants a file directly, without the checks of writeStateFile, so it can make contents and modes
// that the directory would refuse. An existing file is emptied and reused. A failed assertion here
// ends this helper but not the calling test.
void activationStateWriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The mode is set on the descriptor because the mode given to open is reduced by the umask and
    // is ignored for a file that already exists.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// Lists the names in a directory, including those that begin with a dot. Sorting is needed because
// the iteration order is unspecified, and it puts temporaries ahead of the other names, since a
// dot sorts before letters.
std::vector<std::string> activationStateNames(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A fixed UUID makes the name of a temporary predictable, so that tests can plant one in advance
// or expect one after a crash.
constexpr const char* kActivationStateTemporaryUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Arguments: lock file. Holds an exclusive lock on it until released.
const ForkedChild::RegisterRole activationStateHoldLockRole(
    "activation state: hold the lock", [](const ForkedChild::Channel& channel, const std::vector<std::string>& args) {
        const int fd = ::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
        // LOCK_NB makes the child exit with 1 instead of waiting if the lock is already taken.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
        // Sent after the lock is held, so a parent that has seen the signal can rely on the
        // conflict.
        channel.ready();
        channel.awaitRelease();
        ::close(fd);
        // The parent checks this exit code to learn that the lock was really taken and released.
        return 0;
    });

}  // namespace

// Fixture with a tree of its own for each test. It offers a configuration that works without root,
// a store that is ready for use, and an exact check of errors. Tests that need several independent
// stores make further trees and change just `systemRoot` in the configuration.
class TrustedActivationStateDirectoryTest : public ::testing::Test {
protected:
    using Directory = TrustedActivationStateDirectory;
    using Error = TrustedActivationStateFileError;
    using Step = TrustedActivationStateStep;
    using Fault = TrustedActivationStateFault;

    // Listed from parent to child, because mkdir creates a single level at a time.
    static constexpr const char* ancestors[4] = {"Library", "Library/Application Support",
                                                 "Library/Application Support/Quillbank",
                                                 "Library/Application Support/Quillbank/Trusted"};

    void SetUp() override {
        for (const char* ancestor : ancestors) {
            ASSERT_EQ(::mkdir((tree.root() / ancestor).c_str(), 0755), 0);
            // The umask can take bits away from the mode given to mkdir, so it is set again
            // explicitly. The ancestor checks depend on these modes.
            ASSERT_EQ(::chmod((tree.root() / ancestor).c_str(), 0755), 0);
        }
    }

    fs::path storeDirectory() const { return tree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin"; }

    // Expects the current user and group as owner, so files created by the test pass the ownership
    // check. Tests set `faults`, `systemRoot` or other fields on the returned value before they
    // build a directory from it.
    Directory::Configuration configuration() const {
        Directory::Configuration result;
        result.systemRoot = tree.root();
        result.requiredOwnerUID = ::getuid();
        result.requiredGroupGID = ::getgid();
        result.temporaryUUID = [] { return std::string(kActivationStateTemporaryUUID); };
        return result;
    }

    // Creates the store and runs one empty section, which leaves activation.lock in place. Since
    // that section also checks the inventory, a store with a planted object must not be passed
    // through here.
    Directory prepared() const {
        Directory directory(configuration());
        directory.prepare();
        directory.withExclusiveSection([] {});
        return directory;
    }

    // Runs the operation and requires an Error with exactly this case and text. No exception at
    // all is recorded as a failure, and an exception of a type that does not match the handler
    // goes on to the test framework, which fails the test.
    static void expectError(const std::function<void()>& operation, Error::Case errorCase, const std::string& text) {
        try {
            operation();
            ADD_FAILURE() << "no error, expected: " << text;
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), errorCase) << error.text();
            EXPECT_EQ(error.text(), text);
        }
    }

    TempTree tree;
};

// Follows a store from nothing to its first section. Preparation creates an empty directory with
// mode 0700, and the lock file appears when the first section runs.
TEST_F(TrustedActivationStateDirectoryTest, AnEmptyDirectoryGetsOnlyTheLockFileExactlyOwnedAndEmpty) {
    const Directory directory(configuration());
    directory.prepare();
    struct stat status {};
    ASSERT_EQ(::lstat(storeDirectory().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // Preparation alone leaves no lock file behind, which is why tests that skip the section do
    // not list it.
    EXPECT_TRUE(activationStateNames(storeDirectory()).empty());

    bool ran = false;
    directory.withExclusiveSection([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
    ASSERT_EQ(::lstat((storeDirectory() / "activation.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_EQ(status.st_gid, ::getgid());
    // A missing state file is reported as an empty optional and not as an error.
    EXPECT_FALSE(directory.readStateFile("journal.json").has_value());
}

// Plants what an interrupted write can leave behind and expects one empty section to remove it
// while the published files stay.
TEST_F(TrustedActivationStateDirectoryTest, LeftoverTemporariesWithAcceptedModesAreSwept) {
    const Directory directory = prepared();
    const std::string uuid = kActivationStateTemporaryUUID;
    activationStateWriteFile(storeDirectory() / (".status.json." + uuid + ".tmp"), "{", 0600);
    // Replacing the first digit gives a second well-formed UUID, so two temporaries for the same
    // target exist at once. For status.json both 0600 and 0644 are accepted on a temporary.
    activationStateWriteFile(storeDirectory() / (".status.json.1" + uuid.substr(1) + ".tmp"), "{", 0644);
    // An empty temporary is swept as well, although an empty state file would be refused by a
    // read.
    activationStateWriteFile(storeDirectory() / (".journal.json." + uuid + ".tmp"), "", 0600);
    activationStateWriteFile(storeDirectory() / (".active-receipt.json." + uuid + ".tmp"), "{\"a\"", 0600);
    // These two carry the modes that their names require, 0600 for the journal and 0644 for the
    // status, so the inventory accepts and keeps them.
    activationStateWriteFile(storeDirectory() / "journal.json", "{}", 0600);
    activationStateWriteFile(storeDirectory() / "status.json", "{}", 0644);
    directory.withExclusiveSection([] {});
    EXPECT_EQ(activationStateNames(storeDirectory()),
              (std::vector<std::string>{"activation.lock", "journal.json", "status.json"}));
}

// Every planted object, at every entry and every ancestor, is refused with
// its exact case and text, and a FIFO never hangs the sweep.
TEST_F(TrustedActivationStateDirectoryTest, PlantedObjectsAreRefusedExactly) {
    // One object to plant and the refusal it must cause. `plant` gets a store that has already
    // been prepared successfully, so the refusal comes from the planted change.
    struct PlantCase {
        std::string title;
        std::function<bool(const fs::path& root, const fs::path& store)> plant;  // false: not plantable here
        Error::Case errorCase;
        std::string text;
        bool preparation = false;  // refused by preparation instead of the exclusive section
    };
    // Makes a plant function for a regular file with a given name and mode. The name is kept as a
    // pointer, so it must be a string literal or otherwise outlive the table.
    const auto file = [](const char* name, mode_t mode) {
        return [name, mode](const fs::path&, const fs::path& store) {
            activationStateWriteFile(store / name, "{}", mode);
            return true;
        };
    };
    // Opening a FIFO for reading normally waits until there is a writer. There is none here, so a
    // blocking open would stop the test run.
    const auto fifo = [](std::string name) {
        return [name](const fs::path&, const fs::path& store) { return ::mkfifo((store / name).c_str(), 0600) == 0; };
    };
    // Changes either the owner or the group and passes -1 for the other one, which leaves it as it
    // is. Giving a file away needs root, so without it the case reports that it cannot be planted.
    const auto chownEntry = [](const char* name, bool group) {
        return [name, group](const fs::path&, const fs::path& store) {
            if (::geteuid() != 0) return false;
            if (std::string(name) != "activation.admin") activationStateWriteFile(store / name, "{}", 0600);
            return ::lchown((store / name).c_str(), group ? static_cast<uid_t>(-1) : 65534,
                            group ? 65534 : static_cast<gid_t>(-1)) == 0;
        };
    };
    const std::string temporary = std::string(".status.json.") + kActivationStateTemporaryUUID + ".tmp";
    const Error::Case poisoned = Error::Case::poisoned;
    // The texts separate three refusals: a name that is not known, a known name that cannot be
    // opened, and an entry that opens but is not exact. A FIFO called `stray` counts as unknown,
    // while one called `journal.json` counts as unsafe, so the name decides first.
    std::vector<PlantCase> cases = {
        {"unknown name", file("notes.txt", 0600), poisoned, "activation journal inventory contains an unknown entry"},
        {"journal temporary without .tmp", file(".journal.json.partial", 0600), poisoned,
         "activation journal inventory contains an unknown entry"},
        {"unknown FIFO", fifo("stray"), poisoned, "activation journal inventory contains an unknown entry"},
        {"FIFO journal", fifo("journal.json"), poisoned, "activation journal inventory entry is unsafe"},
        {"FIFO temporary", fifo(temporary), poisoned, "activation journal inventory entry is unsafe"},
        {"FIFO lock", fifo("activation.lock"), poisoned, "unsafe activation state file: activation.lock"},
        {"symlink journal",
         [](const fs::path& root, const fs::path& store) {
             // The target is a regular file with the mode a journal needs, so the link itself is
             // the one thing wrong with the entry.
             activationStateWriteFile(root / "elsewhere", "{}", 0600);
             fs::create_symlink(root / "elsewhere", store / "journal.json");
             return true;
         },
         poisoned, "activation journal inventory entry cannot be opened"},
        {"dangling symlink status",
         [](const fs::path&, const fs::path& store) {
             // A dangling link must give the same refusal as one with a target, and must not pass
             // as a missing status file.
             fs::create_symlink("missing", store / "status.json");
             return true;
         },
         poisoned, "activation journal inventory entry cannot be opened"},
        {"symlink lock",
         [](const fs::path& root, const fs::path& store) {
             // A link in place of the lock makes the lock unavailable, with an empty text, and
             // does not count as a poisoned store.
             activationStateWriteFile(root / "elsewhere", "", 0600);
             fs::create_symlink(root / "elsewhere", store / "activation.lock");
             return true;
         },
         Error::Case::lockUnavailable, ""},
        {"hard-linked journal",
         [](const fs::path& root, const fs::path& store) {
             activationStateWriteFile(store / "journal.json", "{}", 0600);
             // The second name lies outside the store, so the inventory sees nothing but the
             // journal, and the link count gives it away.
             fs::create_hard_link(store / "journal.json", root / "second-link");
             return true;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"hard-linked lock",
         [](const fs::path& root, const fs::path& store) {
             activationStateWriteFile(store / "activation.lock", "", 0600);
             fs::create_hard_link(store / "activation.lock", root / "second-link");
             return true;
         },
         poisoned, "unsafe activation state file: activation.lock"},
        {"journal mode 0644", file("journal.json", 0644), poisoned, "activation journal inventory entry is unsafe"},
        {"status mode 0600", file("status.json", 0600), poisoned, "activation journal inventory entry is unsafe"},
        {"receipt mode 0400", file("active-receipt.json", 0400), poisoned,
         "activation journal inventory entry is unsafe"},
        {"status temporary mode 0640",
         [temporary](const fs::path&, const fs::path& store) {
             // 0640 lies between the two accepted modes of a status temporary, 0600 and 0644, and
             // is refused.
             activationStateWriteFile(store / temporary, "{}", 0640);
             return true;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"journal temporary mode 0644",
         [](const fs::path&, const fs::path& store) {
             // 0644 is accepted on a status temporary but not on a journal temporary, since the
             // journal itself is 0600.
             activationStateWriteFile(store / (std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp"),
                                      "{}", 0644);
             return true;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"lock mode 0644", file("activation.lock", 0644), poisoned, "unsafe activation state file: activation.lock"},
        {"directory as lock",
         [](const fs::path&, const fs::path& store) {
             // A directory cannot be opened for writing, and the expected result is the same as
             // for a link: the lock is unavailable.
             return ::mkdir((store / "activation.lock").c_str(), 0700) == 0;
         },
         Error::Case::lockUnavailable, ""},
        {"directory as temporary",
         [temporary](const fs::path&, const fs::path& store) {
             return ::mkdir((store / temporary).c_str(), 0700) == 0;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"directory as journal",
         [](const fs::path&, const fs::path& store) { return ::mkdir((store / "journal.json").c_str(), 0700) == 0; },
         poisoned, "activation journal inventory entry is unsafe"},
        {"journal of another owner", chownEntry("journal.json", false), poisoned,
         "activation journal inventory entry is unsafe"},
        {"journal of another group", chownEntry("journal.json", true), poisoned,
         "activation journal inventory entry is unsafe"},
        {"journal with an ACL",
         [](const fs::path&, const fs::path& store) {
             // Content, name, owner and mode are all as required here, so the ACL alone must cause
             // the refusal.
             activationStateWriteFile(store / "journal.json", "{}", 0600);
             return activationStatePlantAcl(store / "journal.json", "system.posix_acl_access");
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"lock with an ACL",
         [](const fs::path&, const fs::path& store) {
             activationStateWriteFile(store / "activation.lock", "", 0600);
             return activationStatePlantAcl(store / "activation.lock", "system.posix_acl_access");
         },
         poisoned, "unsafe activation state file: activation.lock"},
        {"directory mode 0755",
         [](const fs::path&, const fs::path& store) { return ::chmod(store.c_str(), 0755) == 0; }, poisoned,
         "activation journal directory is not root-owned mode 0700"},
        {"directory mode 0755 at preparation",
         [](const fs::path&, const fs::path& store) { return ::chmod(store.c_str(), 0755) == 0; }, poisoned,
         "activation journal directory is not exact", true},
        {"directory of another group",
         [](const fs::path&, const fs::path& store) {
             return ::geteuid() == 0 && ::lchown(store.c_str(), static_cast<uid_t>(-1), 65534) == 0;
         },
         poisoned, "activation journal directory is not root-owned mode 0700"},
        {"directory with a default ACL",
         [](const fs::path&, const fs::path& store) {
             // A default ACL leaves the directory's own mode at 0700 but would be passed on to the
             // files created in it.
             return activationStatePlantAcl(store, "system.posix_acl_default");
         },
         poisoned, "activation journal directory is not root-owned mode 0700"},
        {"directory as a symlink",
         [](const fs::path& root, const fs::path& store) {
             // The real directory is moved and stays intact, so the section would succeed if the
             // link were followed.
             fs::rename(store, root / "moved");
             fs::create_symlink(root / "moved", store);
             return true;
         },
         Error::Case::commandFailed, "activation journal directory is unavailable"},
        {"directory as a FIFO",
         [](const fs::path&, const fs::path& store) {
             fs::remove_all(store);
             return ::mkfifo(store.c_str(), 0700) == 0;
         },
         Error::Case::commandFailed, "activation journal directory is unavailable"},
        {"unknown name at preparation", file("notes.txt", 0600), poisoned,
         "activation journal inventory contains an unknown entry", true},
    };
    // Adds six cases for each of the four ancestors, 24 in all, so the check must cover the whole
    // path and not just the direct parent.
    for (const char* ancestor : ancestors) {
        const std::string name = ancestor;
        cases.push_back({name + " group-writable",
                         [name](const fs::path& root, const fs::path&) {
                             // Group write permission alone is enough for a refusal.
                             return ::chmod((root / name).c_str(), 0775) == 0;
                         },
                         poisoned, "activation journal ancestor is unsafe"});
        cases.push_back({name + " other-writable at preparation",
                         [name](const fs::path& root, const fs::path&) {
                             // 01777 includes the sticky bit, which does not make a directory
                             // writable by others acceptable as an ancestor.
                             return ::chmod((root / name).c_str(), 01777) == 0;
                         },
                         poisoned, "activation journal ancestor is unsafe", true});
        cases.push_back({name + " of another owner",
                         [name](const fs::path& root, const fs::path&) {
                             return ::geteuid() == 0 && ::lchown((root / name).c_str(), 65534, 65534) == 0;
                         },
                         poisoned, "activation journal ancestor is unsafe"});
        cases.push_back({name + " with an ACL",
                         [name](const fs::path& root, const fs::path&) {
                             return activationStatePlantAcl(root / name, "system.posix_acl_default");
                         },
                         poisoned, "activation journal ancestor is unsafe"});
        cases.push_back({name + " as a symlink",
                         [name](const fs::path& root, const fs::path&) {
                             // The whole subtree moves along with the ancestor, so the path still
                             // leads to the store through the link. The walk must stop at the link
                             // all the same.
                             fs::rename(root / name, root / "moved");
                             fs::create_symlink(root / "moved", root / name);
                             return true;
                         },
                         poisoned, "activation journal ancestor is unavailable"});
        cases.push_back({name + " as a FIFO",
                         [name](const fs::path& root, const fs::path&) {
                             // The ancestor is not empty, so it is moved out of the way before a
                             // FIFO can take its name.
                             fs::rename(root / name, root / "moved");
                             return ::mkfifo((root / name).c_str(), 0755) == 0;
                         },
                         poisoned, "activation journal ancestor is unavailable"});
    }
    std::vector<std::string> skipped;
    for (const PlantCase& plantCase : cases) {
        SCOPED_TRACE(plantCase.title);
        TempTree caseTree;
        for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
        Directory::Configuration settings = configuration();
        settings.systemRoot = caseTree.root();
        const Directory directory(settings);
        // The first preparation must succeed on the clean tree. Cases marked `preparation` call it
        // a second time after the planting.
        directory.prepare();
        const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
        if (!plantCase.plant(caseTree.root(), store)) {
            // No root (owner cases) or no ACLs on this file system.
            skipped.push_back(plantCase.title);
            continue;
        }
        // Stays false when the refusal comes before the body of the section is run.
        bool ran = false;
        if (plantCase.preparation) {
            expectError([&] { directory.prepare(); }, plantCase.errorCase, plantCase.text);
        } else {
            expectError([&] { directory.withExclusiveSection([&] { ran = true; }); }, plantCase.errorCase,
                        plantCase.text);
        }
        EXPECT_FALSE(ran);
    }
    for (const std::string& title : skipped) {
        // Root can plant the owner cases, so as root the one excuse for a skipped case is a file
        // system without ACLs.
        if (::geteuid() == 0) {
            EXPECT_NE(title.find("ACL"), std::string::npos) << "not planted: " << title;
        }
    }
    // Shows in the output how many cases really ran, since skipped ones do not fail the test
    // without root.
    std::cout << "planted " << cases.size() - skipped.size() << " of " << cases.size() << " objects\n";
}

// The helper plants the files because writeStateFile refuses the sizes in question. The read thus
// has to enforce the bounds itself: 1048576 bytes pass, 1048577 are oversized and 0 is unsafe.
TEST_F(TrustedActivationStateDirectoryTest, ReadsAreBoundedAtOneMebibyteAndRefuseEmptyFiles) {
    const Directory directory = prepared();
    activationStateWriteFile(storeDirectory() / "journal.json", std::string(1048576, 'j'), 0600);
    EXPECT_EQ(directory.readStateFile("journal.json")->size(), 1048576u);
    activationStateWriteFile(storeDirectory() / "journal.json", std::string(1048577, 'j'), 0600);
    expectError([&] { directory.readStateFile("journal.json"); }, Error::Case::poisoned,
                "activation state is oversized");
    activationStateWriteFile(storeDirectory() / "journal.json", "", 0600);
    expectError([&] { directory.readStateFile("journal.json"); }, Error::Case::poisoned,
                "unsafe activation state file: journal.json");
    // mkfifo fails if the name exists, so the file has to go first.
    ASSERT_EQ(::unlink((storeDirectory() / "journal.json").c_str()), 0);
    ASSERT_EQ(::mkfifo((storeDirectory() / "journal.json").c_str(), 0600), 0);
    // The read must return with a refusal and must not wait for a writer.
    expectError([&] { directory.readStateFile("journal.json"); }, Error::Case::poisoned,
                "unsafe activation state file: journal.json");
}

TEST_F(TrustedActivationStateDirectoryTest, PayloadsOutsideOneByteToOneMebibyteCreateNothing) {
    const Directory directory = prepared();
    // One size below the smallest accepted payload and one above the largest.
    for (const std::string& payload : {std::string(), std::string(1048577, 'x')}) {
        expectError([&] { directory.writeStateFile(payload, "journal.json", 0600); }, Error::Case::commandFailed,
                    "activation state payload is invalid");
    }
    // Checked before the valid write, because that one adds journal.json to the store.
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
    directory.writeStateFile(std::string(1048576, 'x'), "journal.json", 0600);
    EXPECT_EQ(directory.readStateFile("journal.json")->size(), 1048576u);
}

// A failure or a crash at every step of a write leaves the old or the new
// file, never a mixture; the next section sweeps the temporary, and a repeat
// of the write is idempotent.
TEST_F(TrustedActivationStateDirectoryTest, EveryInjectedWriteFailureLeavesTheOldOrTheNewFile) {
    // `text` is the error expected for an injected failure. For a crash it just labels the trace.
    struct WriteFaultCase {
        Step step;
        const char* text;
        bool published;
    };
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
    const std::string newBytes = "{\"journal\":\"new and longer than the old one\"}";
    for (const WriteFaultCase& faultCase : cases) {
        for (const Fault fault : {Fault::fail, Fault::crash}) {
            SCOPED_TRACE(std::string(faultCase.text) + (fault == Fault::crash ? " (crash)" : " (failure)"));
            TempTree caseTree;
            for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
            // Starts without a fault hook. The hook is added to the same settings further down,
            // after the clean directory has been built and the old file written.
            Directory::Configuration settings = configuration();
            settings.systemRoot = caseTree.root();
            const Directory clean(settings);
            clean.prepare();
            clean.writeStateFile(oldBytes, "journal.json", 0600);
            // The hook is asked with the step about to run and a name. It answers with the fault
            // for one chosen step and lets the others pass.
            settings.faults = [&faultCase, fault](Step step, const std::string&) {
                return step == faultCase.step ? fault : Fault::none;
            };
            const Directory faulty(settings);
            if (fault == Fault::fail) {
                expectError([&] { faulty.writeStateFile(newBytes, "journal.json", 0600); },
                            Error::Case::commandFailed, faultCase.text);
            } else {
                EXPECT_THROW(faulty.writeStateFile(newBytes, "journal.json", 0600),
                             TrustedActivationStateSimulatedCrash);
            }
            const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
            std::vector<std::string> left = {"journal.json"};
            // With a crash at rename, for example, both the temporary and the old journal.json
            // remain. With a failure at the same step, journal.json stands alone.
            if (fault == Fault::crash && faultCase.step != Step::create && faultCase.step != Step::directorySync) {
                // A crash leaves its temporary behind; a failure cleans it up.
                left.insert(left.begin(), std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp");
            }
            EXPECT_EQ(activationStateNames(store), left);
            // The store is abandoned; a new exclusive section finds one whole version.
            clean.withExclusiveSection([&] {
                // Reading inside the section means that the inventory has accepted the store and
                // the sweep is over.
                const auto bytes = clean.readStateFile("journal.json");
                ASSERT_TRUE(bytes.has_value());
                EXPECT_EQ(*bytes, faultCase.published ? newBytes : oldBytes);
            });
            EXPECT_EQ(activationStateNames(store), (std::vector<std::string>{"activation.lock", "journal.json"}));
            for (int repeat = 0; repeat < 2; ++repeat) {
                // The write takes place under the lock this time, as a normal recovery would do
                // it.
                clean.withExclusiveSection([&] { clean.writeStateFile(newBytes, "journal.json", 0600); });
                EXPECT_EQ(clean.readStateFile("journal.json"), newBytes);
                EXPECT_EQ(activationStateNames(store), (std::vector<std::string>{"activation.lock", "journal.json"}));
            }
        }
    }
}

TEST_F(TrustedActivationStateDirectoryTest, AFailedCleanUpIsReportedInPlaceOfTheFirstFailureAndSweptLater) {
    // Used for the final sweep. The two faulty directories are temporaries built from changed
    // settings on the same store.
    const Directory clean = prepared();
    Directory::Configuration settings = configuration();
    settings.faults = [](Step step, const std::string&) {
        return step == Step::owner || step == Step::removal ? Fault::fail : Fault::none;
    };
    expectError([&] { Directory(settings).writeStateFile("{}", "status.json", 0644); }, Error::Case::commandFailed,
                "cannot clean activation state temporary");
    // The failed removal leaves the temporary, and status.json does not appear because the write
    // stopped before its rename.
    EXPECT_EQ(activationStateNames(storeDirectory()),
              (std::vector<std::string>{std::string(".status.json.") + kActivationStateTemporaryUUID + ".tmp",
                                        "activation.lock"}));
    settings.faults = [](Step step, const std::string&) {
        return step == Step::fileSync || step == Step::removalSync ? Fault::fail : Fault::none;
    };
    // This write leaves no journal temporary: the removal succeeds and the sync after it fails.
    // The status temporary from above is still waiting for the sweep.
    expectError([&] { Directory(settings).writeStateFile("{}", "journal.json", 0600); }, Error::Case::commandFailed,
                "cannot sync activation state temporary cleanup");
    clean.withExclusiveSection([] {});
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
}

TEST_F(TrustedActivationStateDirectoryTest, EveryInjectedRemovalFailureLeavesTheFileOrItsAbsence) {
    struct RemovalFaultCase {
        Step step;
        Fault fault;
        const char* text;
        bool removed;
    };
    // The two steps stand on either side of the actual removal, so `removed` depends on the step
    // and not on whether it fails or crashes.
    const std::vector<RemovalFaultCase> cases = {
        {Step::removal, Fault::fail, "failed clearing active receipt", false},
        {Step::removal, Fault::crash, nullptr, false},
        {Step::removalSync, Fault::fail, "failed syncing active receipt removal", true},
        {Step::removalSync, Fault::crash, nullptr, true},
    };
    for (const RemovalFaultCase& faultCase : cases) {
        const Directory clean = prepared();
        clean.writeStateFile("{\"receipt\":1}", "active-receipt.json", 0600);
        Directory::Configuration settings = configuration();
        settings.faults = [&faultCase](Step step, const std::string&) {
            return step == faultCase.step ? faultCase.fault : Fault::none;
        };
        const Directory faulty(settings);
        // Wrapped in a lambda so that the same call can be checked for an error or for a simulated
        // crash.
        const auto remove = [&] {
            faulty.removeStateFile("active-receipt.json", "failed clearing active receipt",
                                   "failed syncing active receipt removal");
        };
        if (faultCase.text != nullptr) {
            expectError(remove, Error::Case::commandFailed, faultCase.text);
        } else {
            EXPECT_THROW(remove(), TrustedActivationStateSimulatedCrash);
        }
        // Runs on the clean directory to show that neither outcome stops a later section or a
        // repeated removal.
        clean.withExclusiveSection([&] {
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

TEST_F(TrustedActivationStateDirectoryTest, ALockHeldByAnotherProcessFailsAtOnceAndSweepsNothing) {
    const Directory directory = prepared();
    const std::string temporary = std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp";
    // Planted as evidence: it must survive the refused section and disappear in the first one that
    // gets the lock.
    activationStateWriteFile(storeDirectory() / temporary, "{", 0600);
    {
        ForkedChild holder("activation state: hold the lock", {(storeDirectory() / "activation.lock").string()});
        // Waits until the child reports that it holds the lock, as the refusal below would
        // otherwise depend on timing.
        ASSERT_TRUE(holder.awaitReady());
        bool ran = false;
        expectError([&] { directory.withExclusiveSection([&] { ran = true; }); }, Error::Case::lockUnavailable, "");
        EXPECT_FALSE(ran);
        // The sweep belongs to the lock holder. Removing temporaries without the lock could take
        // one away from a write in progress.
        EXPECT_EQ(activationStateNames(storeDirectory()), (std::vector<std::string>{temporary, "activation.lock"}));
        holder.release();
        // Once the child has ended, its lock is gone, so the next section cannot be refused
        // because of it.
        ASSERT_EQ(holder.wait(), 0);
    }
    bool ran = false;
    // A flock lock belongs to the open file and not to the process, so a second open of the lock
    // file conflicts even here. Sections must therefore not be nested.
    directory.withExclusiveSection([&] {
        ran = true;
        // The section's own lock excludes a second section of this process too.
        expectError([&] { directory.withExclusiveSection([] {}); }, Error::Case::lockUnavailable, "");
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
}

TEST_F(TrustedActivationStateDirectoryTest, ATemporaryIsNamedAfterItsTargetWithAnUppercaseUUID) {
    const Directory clean = prepared();
    Directory::Configuration settings = configuration();
    // Switches off the fixed UUID of the fixture, so the name must come from the directory's own
    // generator.
    settings.temporaryUUID = nullptr;
    settings.faults = [](Step step, const std::string&) { return step == Step::rename ? Fault::crash : Fault::none; };
    EXPECT_THROW(Directory(settings).writeStateFile("{}", "status.json", 0644), TrustedActivationStateSimulatedCrash);
    const std::vector<std::string> names = activationStateNames(storeDirectory());
    ASSERT_EQ(names.size(), 2u);
    // The temporary comes first in the sorted list, ahead of activation.lock.
    const std::string& temporary = names.front();
    ASSERT_EQ(temporary.size(), std::string(".status.json.").size() + 36 + 4) << temporary;
    EXPECT_TRUE(temporary.starts_with(".status.json.")) << temporary;
    EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
    // 13 is the length of `.status.json.`, and the 36 characters after it are the UUID.
    const std::string uuid = temporary.substr(13, 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The conditional splits the check: a hyphen at its four places, and elsewhere a
        // hexadecimal digit that is not a lower-case letter. The casts are needed because the
        // character functions are undefined for negative values.
        EXPECT_TRUE(hyphen ? uuid[i] == '-' : std::isxdigit(static_cast<unsigned char>(uuid[i])) != 0 &&
                                                  std::islower(static_cast<unsigned char>(uuid[i])) == 0)
            << uuid;
    }
    struct stat status {};
    ASSERT_EQ(::lstat((storeDirectory() / temporary).c_str(), &status), 0);
    // The temporary of status.json already has the mode 0644 at the time of the rename.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    clean.withExclusiveSection([] {});
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
}

// Turning the ancestor check off drops the demands on mode and owner but not the refusal of
// symbolic links on the way to the store.
TEST_F(TrustedActivationStateDirectoryTest, UncheckedAncestorsAreStillWalkedWithoutFollowingLinks) {
    Directory::Configuration settings = configuration();
    settings.validateAncestors = false;
    // World-writable, which would be refused with the check on. Here both preparation and a
    // section must still succeed.
    ASSERT_EQ(::chmod((tree.root() / ancestors[1]).c_str(), 0777), 0);
    const Directory directory(settings);
    directory.prepare();
    directory.withExclusiveSection([] {});
    // The moved tree is complete, so following the link would lead to a valid store.
    fs::rename(tree.root() / ancestors[0], tree.root() / "moved");
    fs::create_symlink(tree.root() / "moved", tree.root() / ancestors[0]);
    // The same link is reported in two ways: a section finds its directory unavailable, while
    // preparation already fails at the parent.
    expectError([&] { directory.withExclusiveSection([] {}); }, Error::Case::commandFailed,
                "activation journal directory is unavailable");
    expectError([&] { directory.prepare(); }, Error::Case::poisoned, "activation journal parent is unavailable");
}

TEST_F(TrustedActivationStateDirectoryTest, ARelativePathIsRefused) {
    Directory::Configuration settings = configuration();
    // Without a leading slash the path would depend on the working directory. Both preparation and
    // a read must refuse it.
    settings.directoryPath = "Library/Application Support/Quillbank/Trusted/activation-admin";
    expectError([&] { Directory(settings).prepare(); }, Error::Case::poisoned,
                "activation journal path is not absolute");
    expectError([&] { Directory(settings).readStateFile("journal.json"); }, Error::Case::poisoned,
                "activation journal path is not absolute");
}

// Every refusal closes what it opened: the directory, its stream's duplicate,
// the entry, the temporary and the lock file.
TEST_F(TrustedActivationStateDirectoryTest, EveryRefusalClosesEveryDescriptorItOpened) {
    // The listing itself uses a descriptor, which appears in both snapshots under the same number
    // if nothing leaked. With 0, 1, 2 open it shows 0 to 3, and after a leak of 3 it shows 0 to 4.
    const auto openDescriptors = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    // What to plant, which step fails and which operation runs. Each case must end in an Error
    // with the same descriptors open as before.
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
    // The hook still compares against this step, so it means no fault only as long as the
    // operations listed with it do not ask about it.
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
             // A valid leftover that the section tries to sweep, so the injected removal fault
             // strikes in the middle of the sweep.
             activationStateWriteFile(store / (std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp"),
                                      "{", 0600);
         },
         Step::removal, section},
        {"empty journal read", [](const fs::path& store) { activationStateWriteFile(store / "journal.json", "", 0600); },
         none, readJournal},
        {"oversized journal read",
         [](const fs::path& store) {
             // One byte more than the limit of 1048576, so the read opens the file and then
             // refuses it.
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
    // Each of the seven steps is added twice, once with the write failing alone and once with the
    // removal of its temporary failing too.
    for (const Step step : {Step::create, Step::owner, Step::write, Step::mode, Step::fileSync, Step::rename,
                            Step::directorySync}) {
        cases.push_back({"write step " + std::to_string(static_cast<int>(step)), nothing, step, writeJournal});
        cases.push_back({"write step " + std::to_string(static_cast<int>(step)) + " and its clean-up", nothing, step,
                         writeJournal});
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const LeakCase& leakCase = cases[index];
        SCOPED_TRACE(leakCase.title);
        TempTree caseTree;
        for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
        Directory::Configuration settings = configuration();
        settings.systemRoot = caseTree.root();
        const Directory clean(settings);
        clean.prepare();
        // Creates the lock file before the planting. The case with an unsafe lock then changes the
        // mode of this existing file.
        clean.withExclusiveSection([] {});
        const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
        leakCase.plant(store);
        // The end of the title switches the second fault on, so these titles are part of the logic
        // and cannot be reworded freely.
        const bool failCleanUp = leakCase.title.ends_with("its clean-up");
        settings.faults = [&leakCase, failCleanUp](Step step, const std::string&) {
            return step == leakCase.faultStep || (failCleanUp && step == Step::removal) ? Fault::fail : Fault::none;
        };
        const Directory faulty(settings);
        // Taken after the directory object is built, so the comparison covers the operation alone.
        const std::vector<std::string> before = openDescriptors();
        // Checks just the type of the exception. The exact texts are the business of the other
        // tests.
        EXPECT_THROW(leakCase.operation(faulty), Error);
        EXPECT_EQ(openDescriptors(), before);
    }
    // A section refused because this process already holds the lock.
    const Directory directory = prepared();
    directory.withExclusiveSection([&] {
        // Taken inside the outer section, so the descriptors it holds, such as that of the lock,
        // count as already open.
        const std::vector<std::string> before = openDescriptors();
        expectError([&] { directory.withExclusiveSection([] {}); }, Error::Case::lockUnavailable, "");
        EXPECT_EQ(openDescriptors(), before);
    });
}

// A state file that changes between the first observation of its size and
// the end of the read is refused as commandFailed; a file renamed over the
// name meanwhile does not reach the read, which stays bound to its descriptor.
TEST_F(TrustedActivationStateDirectoryTest, AStateFileChangedWhileReadIsRefused) {
    // `change` is called from the fault hook at the read step, which lets the test alter the file
    // in the middle of a read without a second thread.
    struct ChangeCase {
        std::string title;
        std::function<void(const fs::path& journal)> change;  // run once the size was observed
        Fault fault;
        std::string text;  // empty: the read returns the original bytes
    };
    // 12 characters before the filler, 40000 of filler and 2 after it make 40014 bytes. Cutting it
    // in half leaves 20007.
    const std::string original = "{\"journal\":\"" + std::string(40000, 'o') + "\"}";
    const auto truncateTo = [](off_t size) {
        return [size](const fs::path& journal) { ASSERT_EQ(::truncate(journal.c_str(), size), 0); };
    };
    // Opens the file by name with O_APPEND, so the bytes land behind the part that the read
    // expects.
    const auto append = [](std::size_t count) {
        return [count](const fs::path& journal) {
            const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::string more(count, 'x');
            ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            ::close(fd);
        };
    };
    const auto unchanged = [](const fs::path&) {};
    // The two texts tell the directions apart: fewer bytes than the observed size, or a failing
    // read call, give one, and bytes beyond that size give the other.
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
             // The replacement is prepared next to the store, in the same tree, so that a rename
             // can put it in place in one step.
             const fs::path replacement = journal.parent_path().parent_path() / "replacement";
             activationStateWriteFile(replacement, "{\"journal\":\"new\"}", 0600);
             fs::rename(replacement, journal);
         },
         Fault::none, ""},
    };
    for (const ChangeCase& changeCase : cases) {
        SCOPED_TRACE(changeCase.title);
        const Directory clean = prepared();
        clean.writeStateFile(original, "journal.json", 0600);
        const fs::path journal = storeDirectory() / "journal.json";
        int asked = 0;
        Directory::Configuration settings = configuration();
        settings.faults = [&](Step step, const std::string& name) {
            // Other steps pass untouched, so the change happens at the read and nowhere else.
            if (step != Step::read) return Fault::none;
            ++asked;
            EXPECT_EQ(name, "journal.json");
            changeCase.change(journal);
            return changeCase.fault;
        };
        const Directory observed(settings);
        if (changeCase.text.empty()) {
            // The name now leads to the new file, but the read must return the complete original
            // from the descriptor it already had.
            EXPECT_EQ(observed.readStateFile("journal.json"), original);
        } else {
            expectError([&] { (void)observed.readStateFile("journal.json"); }, Error::Case::commandFailed,
                        changeCase.text);
        }
        // Shows that the change really took place, and that the hook is asked once per file and
        // not once per buffer.
        EXPECT_EQ(asked, 1);
        // The cases share the fixture's store, so the next one must start without a journal.
        ASSERT_EQ(::unlink(journal.c_str()), 0);
    }
}

// A read checks the state file itself, not only the sweep: another owner or
// group, an extended ACL, another mode or a second link refuse it as unsafe
// before a byte is read.
TEST_F(TrustedActivationStateDirectoryTest, AReadRefusesAStateFileNotExactlyAsWritten) {
    // `change` alters a file that writeStateFile has just produced, so the altered property is the
    // one thing that can cause the refusal.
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
             // The second name is placed outside the store, where a look at the inventory would
             // not find it.
             return ::link(file.c_str(), (file.parent_path().parent_path() / "second-link").c_str()) == 0;
         }},
    };
    std::vector<std::string> skipped;
    // Both files are written with mode 0600, so the same changes apply to them.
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
            directory.writeStateFile("{\"state\":1}", name, 0600);
            const fs::path file =
                caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin" / name;
            if (!readCase.change(file)) {
                skipped.push_back(readCase.title);
                continue;
            }
            // Called without a section, so no sweep has looked at the file before. The refusal
            // must come from the read.
            expectError([&] { (void)directory.readStateFile(name); }, Error::Case::poisoned,
                        std::string("unsafe activation state file: ") + name);
        }
    }
    // A link in the file's place is not followed, dangling or not, and is not
    // taken for a missing file.
    for (const char* target : {"elsewhere", "missing"}) {
        SCOPED_TRACE(std::string("symbolic link to ") + target);
        // Has to come before prepared(), whose section would refuse the link left by the previous
        // round. It removes the link and not its target, and does nothing if the name does not
        // exist.
        fs::remove(storeDirectory() / "journal.json");
        const Directory directory = prepared();
        activationStateWriteFile(storeDirectory().parent_path() / "elsewhere", "{\"state\":1}", 0600);
        // The first target exists with valid content and the second does not. Both must give the
        // same error, and neither an empty optional.
        fs::create_symlink(storeDirectory().parent_path() / target, storeDirectory() / "journal.json");
        expectError([&] { (void)directory.readStateFile("journal.json"); }, Error::Case::commandFailed,
                    "cannot open activation state");
    }
    for (const std::string& title : skipped) {
        // Owners need root; ACLs need a file system that keeps them.
        if (::geteuid() == 0) {
            // As root the owner and group cases must have run, so a skipped title has to be the
            // ACL one.
            EXPECT_NE(title.find("ACL"), std::string::npos) << "not changed: " << title;
        }
    }
}

// Preparation accepts only a directory under the store's name and reports a
// creation whose sync fails.
TEST_F(TrustedActivationStateDirectoryTest, PreparationRefusesAnythingButADirectoryAndAnUnsyncedCreation) {
    // `plant` runs before the first preparation here, so it can occupy the store's own name.
    struct PreparationCase {
        std::string title;
        std::function<void(const fs::path& store)> plant;
        bool failingBarrier;
        Error::Case errorCase;
        std::string text;
    };
    const std::vector<PreparationCase> cases = {
        {"a file", [](const fs::path& store) { activationStateWriteFile(store, "{}", 0700); }, false,
         Error::Case::poisoned, "activation journal directory cannot be opened"},
        {"a symbolic link to a directory",
         [](const fs::path& store) {
             // The link leads to a real directory with the right mode, and preparation must still
             // not go through it.
             ASSERT_EQ(::mkdir((store.parent_path() / "real").c_str(), 0700), 0);
             fs::create_symlink("real", store);
         },
         false, Error::Case::poisoned, "activation journal directory cannot be opened"},
        {"a FIFO", [](const fs::path& store) { ASSERT_EQ(::mkfifo(store.c_str(), 0700), 0); }, false,
         Error::Case::poisoned, "activation journal directory cannot be opened"},
        {"nothing, with a failing barrier", [](const fs::path&) {}, true, Error::Case::commandFailed,
         "activation journal directory creation could not be synced"},
    };
    for (const PreparationCase& preparationCase : cases) {
        SCOPED_TRACE(preparationCase.title);
        TempTree caseTree;
        for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
        const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
        preparationCase.plant(store);
        Directory::Configuration settings = configuration();
        settings.systemRoot = caseTree.root();
        if (preparationCase.failingBarrier) {
            // Behaves like a sync call that fails with an input/output error: it sets errno and
            // returns -1.
            const auto failing = [](int) {
                errno = EIO;
                return -1;
            };
            // Both functions of the barrier fail, so it cannot succeed by falling back from one to
            // the other.
            settings.durabilityBarrier = trusted_durability::TrustedDurabilityBarrier(failing, failing);
        }
        // In the last case the store does not exist beforehand, so preparation gets as far as
        // creating it and must then report the failed sync instead of returning normally.
        expectError([&] { Directory(settings).prepare(); }, preparationCase.errorCase, preparationCase.text);
    }
}

}  // namespace orvel::sync_model::activation_state_directory_tests
