/*
 * Opens activation stores on temporary roots and checks which roots and LOCK files are accepted,
 * repaired or refused, and with which error. Table cases pair a closure that prepares the disk or
 * the configuration with the expected error, and run on a fixture of their own. Modes, owners,
 * names and open descriptors are compared around a refusal to show that it left no trace. Later
 * tests use an open store's directory() call and its durability barrier, and the last ones build a
 * production chain under a redirected system root, which needs euid 0.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "Platform/Files/PosixError.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::activation_test {
namespace {

using trusted_core_service::TrustedActivationAtomicStateCore;

// The iterator's own descriptor on /proc/self/fd is among the entries, so the result is one too
// high. Callers compare two results, where that cancels out: 6 before and 8 after still means two
// descriptors opened.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// lstat keeps a planted symbolic link from being followed, so the caller sees the link's own type,
// owner and mode. A failed call records a test failure and hands back an all-zero status rather
// than stopping the test.
struct stat statOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

TEST(TrustedActivationRoot, PlainRootRefusals) {
    struct Case {
        const char* name;
        // Runs against a fresh fixture and may change the disk before it returns; the store is
        // then opened with exactly what it returned.
        std::function<TrustedUnifiedActivationStoreConfiguration(const ActivationRootFixture&)> configure;
        TrustedUnifiedActivationError expected;
    };
    const std::vector<Case> cases{
        {"relative root URL",
         [](const ActivationRootFixture&) {
             return TrustedUnifiedActivationStoreConfiguration("relative/root", currentUser(), true, false);
         },
         insecureLayout("root URL")},
        {"missing root without creation",
         [](const ActivationRootFixture& f) {
             return TrustedUnifiedActivationStoreConfiguration(f.tree() / "absent", currentUser(), false, false);
         },
         TrustedUnifiedActivationError::of(TrustedUnifiedActivationError::Case::unprovisioned)},
        {"root with mode 0750",
         [](const ActivationRootFixture& f) {
             ::chmod(f.root().c_str(), 0750);
             // 0750 adds group read and search to the 0700 that a created root gets. Unlike LOCK,
             // whose mode is reset on opening, a root with a wrong mode is refused.
             return f.configuration();
         },
         insecureLayout("root")},
        {"root owned by another user",
         [](const ActivationRootFixture& f) {
             // Asking for an owner one above the current user makes the existing root the wrong
             // one without a chown, so the case runs unprivileged too.
             return TrustedUnifiedActivationStoreConfiguration(f.root(), currentUser() + 1, true, false);
         },
         insecureLayout("root")},
        {"root that is a symbolic link",
         [](const ActivationRootFixture& f) {
             // The link leads to a root that would open by its own path, so the link itself is
             // what gets refused.
             fs::create_directory_symlink(f.root(), f.tree() / "link");
             return TrustedUnifiedActivationStoreConfiguration(f.tree() / "link", currentUser(), true, false);
         },
         insecureLayout("root")},
        {"root that is a file",
         [](const ActivationRootFixture& f) {
             test_support::writeFile(f.tree() / "file", "x");
             return TrustedUnifiedActivationStoreConfiguration(f.tree() / "file", currentUser(), true, false);
         },
         insecureLayout("root")},
        {"production root with owner 5",
         [](const ActivationRootFixture&) {
             return TrustedUnifiedActivationStoreConfiguration(
                 "/Library/Application Support/Quillbank/Trusted/v2-activation/adapter-build", 5, false, true);
         },
         insecureLayout("production owner")},
    };
    for (const auto& c : cases) {
        ActivationRootFixture fixture;
        const auto configuration = c.configure(fixture);
        expectActivationError([&] { ActivationTestStore store(configuration); }, c.expected);
        // LOCK is looked for in the fixture's own root, where the mode, owner and link cases would
        // have left it. Its absence shows that the root is judged before LOCK is created.
        EXPECT_FALSE(fs::exists(fixture / "LOCK")) << c.name;
    }
}

TEST(TrustedActivationRoot, AProductionRootNeedsEffectiveUserZero) {
    if (test_support::runningAsRoot()) GTEST_SKIP() << "the refusal concerns a process whose euid is not 0";
    // Refused before the chain is walked: even a system root holding the
    // whole chain is never looked at.
    ActivationRootFixture fixture;
    TrustedUnifiedActivationStoreConfiguration configuration(
        "/Library/Application Support/Quillbank/Trusted/v2-activation/adapter-build", 0, true, true);
    configuration.systemRoot = fixture.tree() / "system";
    expectActivationError([&] { ActivationTestStore store(configuration); }, insecureLayout("production owner"));
    EXPECT_FALSE(fs::exists(fixture.tree() / "system"));
}

TEST(TrustedActivationRoot, MissingPlainRootIsCreatedOnlyWithItsParent) {
    ActivationRootFixture fixture;
    const fs::path created = fixture.tree() / "fresh";
    ActivationTestStore store(TrustedUnifiedActivationStoreConfiguration(created, currentUser(), true, false));
    EXPECT_EQ(statOf(created).st_mode & 07777, 0700u);
    EXPECT_EQ(test_support::namesIn(created), std::vector<std::string>{"LOCK"});

    // Creation covers one level: with the parent missing the call fails with ENOENT, and it
    // surfaces as a PosixError, not as an activation error.
    const fs::path orphan = fixture.tree() / "missing-parent" / "root";
    try {
        ActivationTestStore refused(TrustedUnifiedActivationStoreConfiguration(orphan, currentUser(), true, false));
        ADD_FAILURE() << "opened a root without its parent";
    } catch (const platform::files::PosixError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
}

TEST(TrustedActivationRoot, OpenersRacingOnAMissingRootBothOpenIt) {
    // Both openers see no root and both create it; the one that loses the
    // creation must open the winner's directory instead of failing.
    ActivationRootFixture fixture;
    for (int round = 0; round < 32; ++round) {
        const fs::path root = fixture.tree() / ("race-" + std::to_string(round));
        std::latch start(2);
        // Each thread writes its own element and the main thread reads both after the joins, so no
        // lock is needed. An empty string means that the opener did not throw.
        std::array<std::string, 2> failures;
        const auto open = [&](std::size_t index) {
            start.arrive_and_wait();
            try {
                ActivationTestStore store(TrustedUnifiedActivationStoreConfiguration(root, currentUser(), true, false));
            } catch (const std::exception& error) {
                failures[index] = error.what();
            }
        };
        std::thread first(open, 0);
        std::thread second(open, 1);
        first.join();
        second.join();
        EXPECT_EQ(failures[0], "") << "round " << round;
        EXPECT_EQ(failures[1], "") << "round " << round;
        EXPECT_EQ(statOf(root).st_mode & 07777, 0700u);
    }
}

TEST(TrustedActivationRoot, LockIsCreatedEmptyAndAnExistingOneIsResetTo0600) {
    ActivationRootFixture fixture;
    {
        const auto store = fixture.open();
        const auto lock = statOf(fixture / "LOCK");
        EXPECT_TRUE(S_ISREG(lock.st_mode));
        EXPECT_EQ(lock.st_mode & 07777, 0600u);
        EXPECT_EQ(lock.st_size, 0);
        EXPECT_GE(store->rootFD(), 0);
        EXPECT_GE(store->lockFD(), 0);
        EXPECT_FALSE(store->operationLockSnapshot());
    }
    ::chmod((fixture / "LOCK").c_str(), 0644);
    // A plain LOCK with one link and the right owner is repaired, not refused: 0644 goes back to
    // 0600. The planted kinds below get no such repair.
    const auto store = fixture.open();
    EXPECT_EQ(statOf(fixture / "LOCK").st_mode & 07777, 0600u);
}

TEST(TrustedActivationRoot, PlantedLockIsRefusedBeforeItsOwnerOrModeChanges) {
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        TrustedUnifiedActivationError expected;
        bool needsRoot = false;
    };
    const std::vector<Case> cases{
        {"hard link to a file outside the root",
         [](const ActivationRootFixture& f) {
             // The victim is a regular, empty file of the current user, so the second link is what
             // sets it apart from a LOCK that would be repaired. Resetting the mode through that
             // name would change the file outside the root.
             test_support::writeFile(f.tree() / "victim", "", 0644);
             ASSERT_EQ(::link((f.tree() / "victim").c_str(), (f / "LOCK").c_str()), 0);
         },
         insecureLayout("LOCK metadata")},
        {"directory", [](const ActivationRootFixture& f) { fs::create_directory(f / "LOCK"); }, insecureLayout("LOCK")},
        {"symbolic link",
         [](const ActivationRootFixture& f) {
             test_support::writeFile(f.tree() / "victim", "", 0644);
             fs::create_symlink(f.tree() / "victim", f / "LOCK");
         },
         insecureLayout("LOCK")},
        // A FIFO or a device would open read-write, so it fails as a LOCK of
        // the wrong type, never as one that cannot be opened.
        {"FIFO", [](const ActivationRootFixture& f) { ASSERT_EQ(::mkfifo((f / "LOCK").c_str(), 0644), 0); },
         insecureLayout("LOCK metadata")},
        {"character device",
         [](const ActivationRootFixture& f) {
             ASSERT_EQ(::mknod((f / "LOCK").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
         },
         insecureLayout("LOCK metadata"), true},
        {"socket",
         [](const ActivationRootFixture& f) {
             // A socket node cannot be opened, so it gets the shorter text "LOCK" of a failed
             // open, not the "LOCK metadata" that a FIFO gets after it was opened.
             ASSERT_EQ(::mknod((f / "LOCK").c_str(), S_IFSOCK | 0644, 0), 0);
         },
         insecureLayout("LOCK")},
        {"extended ACL",
         [](const ActivationRootFixture& f) {
             test_support::writeFile(f / "LOCK", "", 0600);
             ASSERT_EQ(test_support::addExtendedAcl(f / "LOCK"), 0);
         },
         insecureLayout("LOCK ACL")},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !test_support::runningAsRoot()) {
            // Making a device node needs CAP_MKNOD.
            continue;
        }
        ActivationRootFixture fixture;
        c.plant(fixture);
        const auto before = statOf(fixture / "LOCK");
        // Counted after planting and just before the opening, so that a descriptor left behind by
        // the refused opening shows up in the second count.
        const std::size_t descriptors = openDescriptorCount();
        expectActivationError([&] { fixture.open(); }, c.expected);
        EXPECT_EQ(openDescriptorCount(), descriptors) << c.name;
        const auto after = statOf(fixture / "LOCK");
        if (std::string(c.name) != "extended ACL") {
            EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
            EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
        }
    }
    if (test_support::runningAsRoot()) {
        // A hard link to a file of another owner keeps that owner.
        ActivationRootFixture fixture;
        test_support::writeFile(fixture.tree() / "victim", "", 0644);
        // Giving the file to another owner needs root, and root is also the caller whose chown or
        // chmod through the link would succeed. Both values are therefore read back from the
        // victim's own path.
        ASSERT_EQ(::chown((fixture.tree() / "victim").c_str(), 4242, 4242), 0);
        ASSERT_EQ(::link((fixture.tree() / "victim").c_str(), (fixture / "LOCK").c_str()), 0);
        expectActivationError([&] { fixture.open(); }, insecureLayout("LOCK metadata"));
        EXPECT_EQ(statOf(fixture.tree() / "victim").st_uid, 4242u);
        EXPECT_EQ(statOf(fixture.tree() / "victim").st_mode & 07777, 0644u);
    }
}

TEST(TrustedActivationRoot, RootWithAnExtendedACLIsRefused) {
    ActivationRootFixture fixture;
    // The expected text is "root ACL" and not the "root" of a wrong owner or mode, so the ACL
    // check is reached and fails by itself.
    ASSERT_EQ(addSilentExtendedAcl(fixture.root()), 0);
    expectActivationError([&] { fixture.open(); }, insecureLayout("root ACL"));
}

TEST(TrustedActivationRoot, ReleasingTheStoreClosesBothDescriptors) {
    ActivationRootFixture fixture;
    const std::size_t before = openDescriptorCount();
    {
        const auto store = fixture.open();
        // The two are the root's and LOCK's descriptors; a third one held open by the store would
        // fail here.
        EXPECT_EQ(openDescriptorCount(), before + 2);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(TrustedActivationRoot, PathComponentRule) {
    // The limit is 96 bytes. Dots are fine inside or in front of a name, so "..a" passes, while
    // the names "." and ".." are refused. The last entry gives a length of 3 because a plain
    // literal would end at the NUL and test the valid name "a".
    const std::vector<std::pair<std::string, bool>> cases{
        {std::string(96, 'a'), true},
        {std::string(97, 'a'), false},
        {"Core-1.2_b", true},
        {"..a", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a b", false},
        {"a/b", false},
        {"caf\xC3\xA9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [component, valid] : cases) {
        if (valid) {
            EXPECT_NO_THROW(TrustedActivationAtomicStateCore::validatePathComponent(component)) << component;
        } else {
            expectActivationError([&] { TrustedActivationAtomicStateCore::validatePathComponent(component); },
                                  invalidRequest("path component"));
        }
    }
}

TEST(TrustedActivationRoot, VerifiedSubdirectoriesAreCreatedOrReusedAndTheParentSynced) {
    ActivationRootFixture fixture;
    auto configuration = fixture.configuration();
    std::vector<int> synced;
    configuration.durabilityBarrier = trusted_durability::TrustedDurabilityBarrier(
        [&](int fd) {
            synced.push_back(fd);
            return ::fsync(fd);
        },
        [](int fd) { return ::fsync(fd); });
    const auto store = fixture.open(configuration);

    // Round 0 creates the directory and round 1 finds it. The parent is synced in both, so a
    // directory whose creator stopped before its own sync still gets a durable entry before it is
    // used.
    for (int round = 0; round < 2; ++round) {
        synced.clear();
        const int descriptor = store->directory(store->rootFD(), "authorities");
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(synced, std::vector<int>{store->rootFD()}) << "round " << round;
        ::close(descriptor);
        EXPECT_EQ(statOf(fixture / "authorities").st_mode & 07777, 0700u);
    }

    test_support::writeFile(fixture / "plain", "x");
    expectActivationError([&] { store->directory(store->rootFD(), "plain"); }, insecureLayout("directory"));
    fs::create_directory(fixture / "shared");
    ::chmod((fixture / "shared").c_str(), 0750);
    expectActivationError([&] { store->directory(store->rootFD(), "shared"); }, insecureLayout("directory"));
    fs::create_directory(fixture / "acl");
    ::chmod((fixture / "acl").c_str(), 0700);
    ASSERT_EQ(addSilentExtendedAcl(fixture / "acl"), 0);
    expectActivationError([&] { store->directory(store->rootFD(), "acl"); }, insecureLayout("acl ACL"));
    expectActivationError([&] { store->directory(store->rootFD(), "missing/child"); },
                          insecureLayout("create directory"));

    // Both calls of this barrier fail. The store still opens, and "authorities" exists from the
    // rounds above, so the error comes from syncing the parent of a reused directory; it is
    // reported as corrupt state, not as an insecure layout.
    configuration.durabilityBarrier =
        trusted_durability::TrustedDurabilityBarrier([](int) { errno = EIO; return -1; },
                                                     [](int) { errno = EIO; return -1; });
    const auto failing = fixture.open(configuration);
    expectActivationError([&] { failing->directory(failing->rootFD(), "authorities"); },
                          corruptState("sync directory"));
}

// A production root in a temporary system root: the chain's owners and modes
// need euid 0.
class TrustedActivationProductionRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::runningAsRoot()) GTEST_SKIP() << "production roots need euid 0 to own the chain";
        system_ = roots_.folder() / "system";
        makeDirectory(system_, 0755);
    }

    // The chain down to `count` components of the adapter-build root.
    void build(std::size_t count) const {
        // Running this over an existing chain is fine: makeDirectory leaves a present directory in
        // place and sets its mode and owner again. A count above six stops at the last component.
        fs::path path = system_;
        for (std::size_t i = 0; i < count && i < components().size(); ++i) {
            path /= components()[i];
            makeDirectory(path, policies()[i].permissions);
        }
    }

    TrustedUnifiedActivationStoreConfiguration configuration(bool create, const std::string& logical = kLogical) const {
        TrustedUnifiedActivationStoreConfiguration configuration(logical, 0, create, true);
        configuration.systemRoot = system_;
        return configuration;
    }

    static constexpr const char* kLogical = "/Library/Application Support/Quillbank/Trusted/v2-activation/adapter-build";
    static const std::vector<std::string>& components() {
        static const std::vector<std::string> list{"Library",  "Application Support", "Quillbank",
                                                   "Trusted",  "v2-activation",       "adapter-build"};
        return list;
    }
    static std::vector<trusted_core::TrustedProductionDirectoryPolicy> policies() {
        return *trusted_core::TrustedProductionHierarchy::policies(components());
    }
    static void makeDirectory(const fs::path& path, mode_t mode) {
        // The umask may cut the mode used at creation, so chmod sets it afterwards.
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }

    test_support::TemporaryRoots roots_{"orvel-activation-production"};
    fs::path system_;
};

TEST_F(TrustedActivationProductionRoot, CreatesTheMissingChainBelowTheSystemsDirectories) {
    // Two components, "Library" and "Application Support", are in place; the opening has to add
    // the other four.
    build(2);
    {
        ActivationTestStore store(configuration(true));
        fs::path path = system_;
        for (const auto& component : components()) path /= component;
        EXPECT_EQ(statOf(path).st_mode & 07777, 0700u);
        EXPECT_EQ(statOf(path / "LOCK").st_mode & 07777, 0600u);
        EXPECT_EQ(statOf(path / "LOCK").st_uid, 0u);
    }
    // Reopened without creation.
    EXPECT_NO_THROW(ActivationTestStore store(configuration(false)));
}

TEST_F(TrustedActivationProductionRoot, RefusesRootsOutsideTheHierarchyAndAMissingChain) {
    // With the full chain present, the two policy refusals below cannot come from a missing
    // directory. The second path holds "..", which is refused rather than resolved.
    build(6);
    expectActivationError([&] { ActivationTestStore store(configuration(true, "/Library/Elsewhere/adapter-build")); },
                          insecureLayout("production policy"));
    expectActivationError(
        [&] { ActivationTestStore store(configuration(true, "/Library/Application Support/Quillbank/Trusted/../x")); },
        insecureLayout("production policy"));

    // build(1) adds nothing to the full chain; removing "Application Support" then leaves
    // "Library" alone. Creation is on, yet this second component is not made, whereas the four
    // below it were made in the test above.
    build(1);
    fs::remove_all(system_ / "Library" / "Application Support");
    // The chain's own error passes through with its type.
    EXPECT_THROW(ActivationTestStore store(configuration(true)), trusted_core_service::TrustedUnifiedAuthorityError);
}

}  // namespace
}  // namespace orvel::activation_test
