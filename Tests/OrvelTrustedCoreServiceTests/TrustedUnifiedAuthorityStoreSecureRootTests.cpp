/*
 * These tests drive the store's directory-chain opener and its two companions, the
 * single-directory check and the directory identity comparison, against real directories. The
 * first fixture walks a temporary base without policies, as the current user. The last one walks
 * the production chain under chroot with policies, and needs root. Both plant one fault at a time
 * on the base or on one component and compare the refusal text, which names the spot that was
 * refused. A chain has to be rebuilt before each new fault, because a planted fault stays on disk.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalTestSupport.hpp"
#include "UnifiedProductionChainTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_secure_root_tests {

using Store = TrustedUnifiedAuthorityStore;
using Error = TrustedUnifiedAuthorityError;
using platform::files::FileStat;
using platform::files::UniqueFd;
using trusted_core::TrustedProductionDirectoryPolicy;
using trusted_core::TrustedProductionHierarchy;
using unified_authority_store_test_support::openDescriptorCount;
using unified_journal_test_support::authorityError;
namespace fs = std::filesystem;

// The effective user is the one that owns what the tests create, so it is the owner the walk is
// told to expect.
std::uint32_t me() { return static_cast<std::uint32_t>(::geteuid()); }

void makeDirectory(const fs::path& path, fs::perms mode) {
    // create_directory is subject to the process umask, so the mode is set in a second step to be
    // exact.
    fs::create_directory(path);
    fs::permissions(path, mode);
}

// Sets or clears the no-access-time inode flag, one of the flags that count.
bool setNoAccessTimeFlag(const fs::path& path) {
    // O_DIRECTORY makes the open fail on anything but a directory, and the false result then
    // reaches the test as a fault that could not be planted.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    // The flags already on the inode are read first and kept, so the no-access-time bit is the one
    // difference the walk can find.
    flags |= FS_NOATIME_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The error text of a call, or "ok" when it returns (its descriptor closed).
std::string outcome(const std::function<int()>& call) {
    // A returned descriptor belongs to the caller, so it is closed here; the tests that count
    // descriptors depend on that. An exception of another type is not caught and fails the test by
    // itself.
    try {
        ::close(call());
        return "ok";
    } catch (const Error& error) {
        return error.rendered();
    }
}

// One fault planted on one directory of a chain.
struct Fault {
    // The label appears in the failure trace, and in the production test it also selects the row
    // that is skipped at the base.
    const char* label;
    std::function<bool(const fs::path&)> plant;  // false: cannot be planted here (the row is skipped)
    std::string suffix;                          // appended to the component in the expected text
    // Changing an owner needs root, so such a row is left out of the run for any other user.
    bool rootOnly = false;
};

// The real directory survives under the "-moved" name with its mode and contents, so the link
// resolves to a directory that would pass. A refusal can then come only from the link itself.
bool symlinkInstead(const fs::path& directory) {
    const fs::path moved = directory.string() + "-moved";
    fs::rename(directory, moved);
    fs::create_directory_symlink(moved, directory);
    return true;
}

// An extended ACL whose mask is narrowed back to the directory's own mode:
// only the named entry differs.
bool aclKeepingMode(const fs::path& directory) {
    // The mode is saved before the entry is added, because adding an extended ACL can change the
    // group bits that stat reports.
    const auto mode = fs::status(directory).permissions();
    if (test_support::addExtendedAcl(directory) != 0) return false;
    // On a file with an extended ACL, chmod writes the group bits into the ACL mask. This brings
    // the reported mode back while the named entry stays, so a check of the mode bits alone would
    // see no difference.
    fs::permissions(directory, mode);
    return true;
}

// A default ACL alone (the one new entries would inherit): the directory's
// own access is its mode, yet it carries an ACL with entries.
bool defaultAcl(const fs::path& directory) { return test_support::addDefaultAcl(directory) == 0; }

// These faults apply whoever owns the chain, except the last, which hands the directory to user
// 12345 and therefore runs as root only. The group argument of -1 leaves the group alone, so the
// owner is the single difference. The suffixes are empty: the expected text is the bare component
// name.
const std::vector<Fault>& ownerAgnosticFaults() {
    static const std::vector<Fault> faults{
        {"symbolic link", symlinkInstead, ""},
        {"group-writable",
         [](const fs::path& d) {
             // Mode 0770 adds group write; group read and execute alone are accepted, as the
             // group-readable test shows.
             fs::permissions(d, fs::perms::owner_all | fs::perms::group_all);
             return true;
         },
         ""},
        {"other-writable",
         [](const fs::path& d) {
             // Mode 0702 gives others nothing but write, so that bit alone has to cause the
             // refusal.
             fs::permissions(d, fs::perms::owner_all | fs::perms::others_write);
             return true;
         },
         ""},
        {"extended ACL", aclKeepingMode, ""},
        {"default ACL", defaultAcl, ""},
        {"foreign owner", [](const fs::path& d) { return ::chown(d.c_str(), 12345, static_cast<gid_t>(-1)) == 0; }, "",
         true},
    };
    return faults;
}

// --- without policies

class SecureDirectoryChain : public ::testing::Test {
protected:
    // Parents are listed before their children, since create_directory makes one level at a time.
    // The fault test calls this again after removing the base to get a clean chain.
    void SetUp() override {
        makeDirectory(base(), fs::perms::owner_all);
        for (const char* c : {"a", "a/b", "a/b/c"}) makeDirectory(base() / c, fs::perms::owner_all);
    }
    // The seams are shared by the whole process, so a hook left behind by one test would fire in
    // the next.
    void TearDown() override { unified_store_internal::secureRootSeams() = {}; }

    fs::path base() const { return roots_.folder() / "base"; }
    // With createStartingAt absent nothing may be created. The last argument is the absent policy
    // list, so the walk applies its general rules and expects the current user as owner.
    std::string open(const std::vector<std::string>& components, std::optional<std::size_t> createStartingAt = {}) {
        return outcome([&] {
            return Store::openSecureDirectoryChain(base().string(), components, me(), createStartingAt, std::nullopt);
        });
    }

    test_support::TemporaryRoots roots_{"orvel-unified-chain"};
};

TEST_F(SecureDirectoryChain, OpensTheLastComponentOrTheBase) {
    // UniqueFd takes ownership of the returned descriptor. The test compares its identity with a
    // separate lookup by path, which proves that the descriptor is for a/b/c itself and not for a
    // parent.
    UniqueFd last(Store::openSecureDirectoryChain(base().string(), {"a", "b", "c"}, me(), std::nullopt, std::nullopt));
    FileStat opened, expected;
    ASSERT_EQ(platform::files::statDescriptor(last.get(), opened), 0);
    ASSERT_EQ(platform::files::statAt(AT_FDCWD, (base() / "a/b/c").c_str(), expected), 0);
    EXPECT_TRUE(Store::sameDirectoryIdentity(opened, expected));
    // With no components the walk ends where it began, and the descriptor of the base is the
    // result.
    UniqueFd baseFD(Store::openSecureDirectoryChain(base().string(), {}, me(), std::nullopt, std::nullopt));
    ASSERT_EQ(platform::files::statDescriptor(baseFD.get(), opened), 0);
    ASSERT_EQ(platform::files::statAt(AT_FDCWD, base().c_str(), expected), 0);
    EXPECT_TRUE(Store::sameDirectoryIdentity(opened, expected));
}

TEST_F(SecureDirectoryChain, CreatesMissingComponentsFromTheCreatableIndexOnly) {
    // The index counts components from zero: "a" is 0 and must exist, while n1 and n2 are 1 and 2
    // and may be created, each with mode 0700.
    EXPECT_EQ(open({"a", "n1", "n2"}, 1), "ok");
    EXPECT_EQ(test_support::permissionsOf(base() / "a/n1"), 0700u);
    EXPECT_EQ(test_support::permissionsOf(base() / "a/n1/n2"), 0700u);
    // m1 has index 0, below the creatable index 1, so it is refused although m2 after it could
    // have been created. The next call gives no index, and there even the last component must
    // exist.
    EXPECT_EQ(open({"m1", "m2"}, 1), Error::insecureLayout("m1").rendered());
    EXPECT_EQ(open({"a", "m2"}), Error::insecureLayout("m2").rendered());
    // A refused walk must leave nothing behind on disk.
    EXPECT_FALSE(fs::exists(base() / "m1"));
    EXPECT_FALSE(fs::exists(base() / "a/m2"));
}

TEST_F(SecureDirectoryChain, GroupReadableDirectoriesPass) {
    for (const char* c : {"", "a", "a/b", "a/b/c"}) {
        // Mode 0750 on the base (the empty string) and on each component is accepted here, whereas
        // validateDirectory refuses a directory with group read.
        fs::permissions(base() / c, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    EXPECT_EQ(open({"a", "b", "c"}), "ok");
}

// The walk must stop at the faulty directory and name it, whether it is the base (index 0, "secure
// base") or a component. For example, index 2 plants the fault on a/b and expects "b".
TEST_F(SecureDirectoryChain, EveryComponentFaultNamesTheComponent) {
    const std::vector<std::string> components{"a", "b", "c"};
    for (const auto& fault : ownerAgnosticFaults()) {
        if (fault.rootOnly && ::geteuid() != 0) continue;
        for (std::size_t index = 0; index <= components.size(); ++index) {
            const bool atBase = index == 0;
            SCOPED_TRACE(std::string(fault.label) + " at " + (atBase ? "the base" : components[index - 1]));
            fs::remove_all(base());
            // The previous fault is still on disk, so the chain is removed and built anew.
            // remove_all does not follow a symbolic link, so a base replaced by a link is simply
            // unlinked.
            SetUp();
            fs::path target = base();
            for (std::size_t i = 0; i < index; ++i) target /= components[i];
            if (!fault.plant(target)) {
                ADD_FAILURE() << "cannot plant";
                continue;
            }
            const std::string expected = atBase ? "secure base" : components[index - 1] + fault.suffix;
            // Counted after planting and compared after the refusal: descriptors of the
            // directories already passed must be closed on the error path too.
            const std::size_t before = openDescriptorCount();
            EXPECT_EQ(open(components), Error::insecureLayout(expected).rendered());
            EXPECT_EQ(openDescriptorCount(), before);
        }
    }
}

TEST_F(SecureDirectoryChain, MalformedComponentsAreRefusedBeforeAnyLookup) {
    // The last sample is three bytes long with a NUL in the middle; passed to a system call as a C
    // string it would shorten to "a". Creation is allowed from index 0, yet the error is the
    // generic "path component" and does not repeat the bad text.
    for (const std::string& bad :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
        EXPECT_EQ(open({"a", bad}, 0), Error::insecureLayout("path component").rendered());
    }
}

TEST_F(SecureDirectoryChain, MissingBaseAndComponentUnderAFileAreRefused) {
    EXPECT_EQ(
        outcome([&] { return Store::openSecureDirectoryChain((base() / "none").string(), {}, me(), 0, std::nullopt); }),
        Error::insecureLayout("secure base").rendered());
    // A regular file stands where a directory is needed. Being allowed to create from index 0 does
    // not let the walk replace it, and the error names the file rather than the component below
    // it.
    test_support::writeFile(base() / "file", "x");
    EXPECT_EQ(open({"file", "x"}, 0), Error::insecureLayout("file").rendered());
}

TEST_F(SecureDirectoryChain, DirectorySwappedBetweenLookupAndOpenFailsItsIdentity) {
    const fs::path b = base() / "a/b";
    // The hook runs after "b" has been looked up and before it is opened. The old directory is
    // renamed rather than removed, so its inode stays in use and the new "b" cannot receive the
    // same number.
    unified_store_internal::secureRootSeams().afterComponentLookup = [b](const std::string& component) {
        if (component != "b") return;
        fs::rename(b, b.string() + "-old");
        makeDirectory(b, fs::perms::owner_all);
    };
    const std::size_t before = openDescriptorCount();
    EXPECT_EQ(open({"a", "b"}), Error::insecureLayout("b identity").rendered());
    EXPECT_EQ(openDescriptorCount(), before);
}

// --- validateDirectory and identity

TEST_F(SecureDirectoryChain, ValidateDirectoryWantsAPrivateOwnedDirectory) {
    // This check is stricter than the chain walk and reports the full path instead of a component
    // name.
    EXPECT_NO_THROW(Store::validateDirectory(base(), me()));
    const auto refusal = [&](const fs::path& path) {
        return authorityError([&] { Store::validateDirectory(path, me()); });
    };
    EXPECT_EQ(refusal(base() / "none"), Error::insecureLayout((base() / "none").string()));
    // The link points to "a", which would pass under its own name.
    fs::create_directory_symlink(base() / "a", base() / "link");
    EXPECT_EQ(refusal(base() / "link"), Error::insecureLayout((base() / "link").string()));
    fs::permissions(base() / "a", fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(refusal(base() / "a"), Error::insecureLayout((base() / "a").string()));
    // The mode of "a" is put back before the next refusal is tested.
    fs::permissions(base() / "a", fs::perms::owner_all);
    test_support::writeFile(base() / "file", "x");
    EXPECT_EQ(refusal(base() / "file"), Error::insecureLayout((base() / "file").string()));
    // Where the file system does not take the ACL, this part is passed over without failing the
    // test.
    if (test_support::addExtendedAcl(base() / "a/b") == 0) {
        fs::permissions(base() / "a/b", fs::perms::owner_all);  // narrows the mask, keeps the entry
        EXPECT_EQ(refusal(base() / "a/b"), Error::insecureLayout((base() / "a/b").string()));
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((base() / "a/b/c").c_str(), 12345, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(refusal(base() / "a/b/c"), Error::insecureLayout((base() / "a/b/c").string()));
    }
}

// The sample is compared with copies that differ in one respect each. Permission bits and size may
// change during a directory's life and are ignored, while the file type must be a directory. A
// generation missing on one side does not count as a difference, but two known generations must be
// equal.
TEST(TrustedUnifiedDirectoryIdentity, AllOfDeviceInodeGenerationAndBirthTimeMustAgree) {
    FileStat a;
    a.mode = S_IFDIR | 0700;
    a.device = 1;
    a.inode = 2;
    a.generation = 3;
    a.birthTime = {4, 5};
    struct Row {
        const char* label;
        std::function<void(FileStat&)> change;
        bool same;
    };
    const Row rows[] = {
        {"identical", [](FileStat&) {}, true},
        {"generation unknown on one side", [](FileStat& b) { b.generation.reset(); }, true},
        {"other mode bits and size",
         [](FileStat& b) {
             b.mode = S_IFDIR | 0755;
             b.size = 99;
         },
         true},
        {"device", [](FileStat& b) { b.device = 9; }, false},
        {"inode", [](FileStat& b) { b.inode = 9; }, false},
        {"generation", [](FileStat& b) { b.generation = 9; }, false},
        {"birth seconds", [](FileStat& b) { b.birthTime.seconds = 9; }, false},
        {"birth nanoseconds", [](FileStat& b) { b.birthTime.nanoseconds = 9; }, false},
        {"not a directory", [](FileStat& b) { b.mode = S_IFREG | 0700; }, false},
    };
    for (const auto& row : rows) {
        FileStat b = a;
        row.change(b);
        // Both orders are tried, so the comparison has to be symmetric, including when the
        // generation is missing on the left or on the right.
        EXPECT_EQ(Store::sameDirectoryIdentity(a, b), row.same) << row.label;
        EXPECT_EQ(Store::sameDirectoryIdentity(b, a), row.same) << row.label;
    }
}

// --- with the production policies

using unified_production_chain_test_support::productionComponents;
using unified_production_chain_test_support::productionPolicies;

TEST(TrustedUnifiedSecurePolicy, PoliciesMustBeTheProductionHierarchyFromTheSystemRoot) {
    // No system root is passed in this test, so the default applies. Each attempt has to be
    // refused as "secure policy", before any directory is blamed.
    auto policies = productionPolicies();
    const auto attempt = [](const std::string& basePath, const std::vector<std::string>& components,
                            const std::vector<TrustedProductionDirectoryPolicy>& given) {
        return outcome([&] { return Store::openSecureDirectoryChain(basePath, components, 0, std::nullopt, given); });
    };
    const std::string refused = Error::insecureLayout("secure policy").rendered();
    EXPECT_EQ(attempt("/tmp", productionComponents(), policies), refused);
    // The last policy is dropped, so the list no longer covers the full hierarchy.
    EXPECT_EQ(attempt("/", productionComponents(), {policies.begin(), policies.end() - 1}), refused);
    // One changed mode, 0755 on the last entry, is enough: the policies must match in content and
    // not just in number.
    auto loose = policies;
    loose.back().permissions = 0755;
    EXPECT_EQ(attempt("/", productionComponents(), loose), refused);
    // Genuine policies paired with other component names are refused too.
    EXPECT_EQ(attempt("/", {"tmp", "x"}, {policies[0], policies[1]}), refused);
}

// The production policies are walked from the given system root only: from
// there the walk goes on to judge the base itself.
TEST(TrustedUnifiedSecurePolicy, PoliciesAreTakenFromTheGivenSystemRoot) {
    const auto policies = productionPolicies();
    const auto attempt = [&](const std::string& basePath, const std::string& systemRoot) {
        return outcome([&] {
            return Store::openSecureDirectoryChain(basePath, productionComponents(), 0, std::nullopt, policies,
                                                   systemRoot);
        });
    };
    const std::string policy = Error::insecureLayout("secure policy").rendered();
    // The base and the system root differ, once in each direction; both are refused on the policy
    // before the directories are judged.
    EXPECT_EQ(attempt("/tmp", "/"), policy);
    EXPECT_EQ(attempt("/", "/tmp"), policy);
    // "/tmp" is writable by everyone: past the policy check, its base is refused.
    EXPECT_EQ(attempt("/tmp", "/tmp"), Error::insecureLayout("secure base").rendered());
}

// The production chain below a fake system root, walked under chroot.
class ProductionChain : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests below may assume root.
        if (::geteuid() != 0) GTEST_SKIP() << "the production chain is root-owned and walked under chroot: needs root";
        build(productionComponents().size());
    }

    void build(std::size_t count) { fake_.build(count); }
    // Counts from one, with 0 standing for the fake root itself. The walk's creatable index counts
    // from zero, so index 2 is component(3).
    fs::path component(std::size_t count) const { return fake_.component(count); }

    // The chain's outcome inside the fake root.
    std::string openInside(std::optional<std::size_t> createStartingAt = std::nullopt) {
        // The error is turned into text inside the callback, so the result of the walk leaves the
        // fake root as a plain string.
        return fake_.inside([&] {
            return outcome([&] {
                return Store::openSecureDirectoryChain("/", productionComponents(), 0, createStartingAt,
                                                       productionPolicies());
            });
        });
    }

    unified_production_chain_test_support::FakeProductionSystem fake_;
};

TEST_F(ProductionChain, ExactChainOpens) { EXPECT_EQ(openInside(), "ok"); }

TEST_F(ProductionChain, CreatesTheStoreDirectoriesWithTheirPolicies) {
    // Two components exist, and creation is allowed from index 2, which is component(3) onwards.
    // Each new directory must get the mode of its own policy, 0755 or 0700, rather than one common
    // mode.
    build(2);
    EXPECT_EQ(openInside(2), "ok");
    EXPECT_EQ(test_support::permissionsOf(component(3)), 0755u);
    EXPECT_EQ(test_support::permissionsOf(component(4)), 0700u);
    EXPECT_EQ(test_support::permissionsOf(component(5)), 0700u);
    // The second walk finds the directories it made and must accept them under the same policies.
    EXPECT_EQ(openInside(2), "ok");
}

TEST_F(ProductionChain, MissingComponentBelowTheCreatableIndexIsNeverCreated) {
    // Only the first component exists, so the missing one has index 1, just below the creatable
    // index 2. With build(0) the missing one has index 0.
    build(1);
    EXPECT_EQ(openInside(2), Error::insecureLayout("Application Support").rendered());
    EXPECT_FALSE(fs::exists(component(2)));
    build(0);
    EXPECT_EQ(openInside(2), Error::insecureLayout("Library").rendered());
    EXPECT_FALSE(fs::exists(component(1)));
}

// Under policies a directory must match exactly, so harmless-looking differences such as 0750,
// another group or an inode flag are refused as well. A foreign attribute is reported with "
// metadata" after the name, for example "Library metadata" or "secure base metadata".
TEST_F(ProductionChain, EveryComponentFaultNamesTheComponent) {
    const auto policies = productionPolicies();
    const std::vector<Fault> faults{
        {"symbolic link", symlinkInstead, ""},
        {"other permission bits",
         [](const fs::path& d) {
             fs::permissions(d, fs::perms(0750));
             return true;
         },
         ""},
        {"foreign group", [](const fs::path& d) { return ::chown(d.c_str(), 0, 12345) == 0; }, ""},
        {"foreign owner", [](const fs::path& d) { return ::chown(d.c_str(), 12345, 0) == 0; }, ""},
        {"inode flag", setNoAccessTimeFlag, ""},
        {"extended ACL", aclKeepingMode, ""},
        {"default ACL", defaultAcl, ""},
        {"foreign attribute", [](const fs::path& d) { return test_support::setAttribute(d, "user.planted", "x") == 0; },
         " metadata"},
    };
    for (const auto& fault : faults) {
        for (std::size_t index = 0; index <= productionComponents().size(); ++index) {
            const bool atBase = index == 0;
            if (atBase && std::string(fault.label) == "symbolic link") continue;  // the base is the chroot itself
            SCOPED_TRACE(std::string(fault.label) + " at " + (atBase ? "/" : productionComponents()[index - 1]));
            // Rebuilt for each row, so that faults do not add up.
            build(productionComponents().size());
            // The fault is planted from outside, before the walk enters the fake root. If planting
            // fails, the test is marked failed and the loop goes on with the next directory.
            if (!fault.plant(component(index))) {
                ADD_FAILURE() << "cannot plant";
                continue;
            }
            const std::string expected =
                atBase ? "secure base" + fault.suffix : productionComponents()[index - 1] + fault.suffix;
            EXPECT_EQ(openInside(), Error::insecureLayout(expected).rendered());
        }
    }
}

}  // namespace trusted_unified_authority_store_secure_root_tests
}  // namespace orvel::trusted_core_service
