#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIOMediaProbe.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <variant>
#include <ostream>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "TestSupport/TrustedActivationFakeSysfs.hpp"

namespace orvel::sync_model {
namespace {

// A loop device "loop7" (7:7, 16 MiB, read-only) backed by the cartridge
// <root>/Library/Trusted/cartridge.raw, in a sysfs tree under <root>/sys; its
// node is answered by a fake lstat as a block device unless a case says else.
class TrustedActivationIOMediaProbeTest : public ::testing::Test {
protected:
    using Identity = TrustedActivationIOMediaProbe::Identity;
    using FakeDevice = test_support::activation_admin::FakeSysfsLoopDevice;

    static constexpr std::int64_t ioMediaByteCount = 16777216;
    static constexpr const char* ioMediaCartridge = "/Library/Trusted/cartridge.raw";

    FakeDevice device() const {
        FakeDevice fake;
        fake.backingFile = tree.root().string() + ioMediaCartridge + "\n";
        return fake;
    }

    TrustedActivationIOMediaProbe probe() {
        TrustedActivationIOMediaProbe::Roots roots;
        roots.systemRoot = tree.root().string();
        roots.sysRoot = (tree / "sys").string();
        roots.devRoot = (tree / "dev").string();
        return TrustedActivationIOMediaProbe(roots, [this](const std::string& path, struct stat& status) {
            nodesAsked.push_back(path);
            if (!node) {
                errno = ENOENT;
                return -1;
            }
            status = *node;
            return 0;
        });
    }

    // The probe's error, or nothing when it returned `expected`.
    std::optional<TrustedActivationAdminError> ioMediaOutcome(const Identity& expected,
                                                              const std::string& disk = "/dev/loop7",
                                                              std::int64_t byteCount = ioMediaByteCount,
                                                              const std::string& cartridge = ioMediaCartridge) {
        try {
            const Identity found = probe().identity(disk, byteCount, cartridge);
            EXPECT_EQ(found, expected);
            return std::nullopt;
        } catch (const TrustedActivationAdminError& error) {
            return error;
        }
    }

    const Identity sampleIdentity{"/sys/devices/virtual/block/loop7", 7, 7};
    test_support::TempTree tree;
    std::optional<struct stat> node = test_support::activation_admin::fakeBlockDeviceNode(7, 7);
    std::vector<std::string> nodesAsked;
};

const auto ioMediaAbsent =
    TrustedActivationAdminError::poisoned("IOMedia identity is absent, writable, mismatched, or ambiguous");
const auto ioMediaBooleanAbsent = TrustedActivationAdminError::poisoned("IOMedia boolean property is absent");
const auto ioMediaIntegerAbsent = TrustedActivationAdminError::poisoned("IOMedia integer property is absent");

struct IOMediaSysfsCase {
    std::string name;
    std::function<void(test_support::activation_admin::FakeSysfsLoopDevice&)> change;
    // Nothing when the identity is found.
    std::optional<TrustedActivationAdminError> refusal;
};

void PrintTo(const IOMediaSysfsCase& attributes, std::ostream* out) { *out << attributes.name; }

class TrustedActivationIOMediaProbeSysfsTest : public TrustedActivationIOMediaProbeTest,
                                               public ::testing::WithParamInterface<IOMediaSysfsCase> {};

TEST_P(TrustedActivationIOMediaProbeSysfsTest, AcceptsOnlyTheWholeReadOnlyCartridgeDevice) {
    FakeDevice fake = device();
    GetParam().change(fake);
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", fake);
    EXPECT_EQ(ioMediaOutcome(sampleIdentity), GetParam().refusal);
    EXPECT_EQ(nodesAsked, std::vector<std::string>{(tree / "dev/loop7").string()});
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, TrustedActivationIOMediaProbeSysfsTest,
    ::testing::Values(
        IOMediaSysfsCase{"Exact", [](auto&) {}, std::nullopt},
        IOMediaSysfsCase{"Partition", [](auto& d) { d.partition = "1\n"; }, ioMediaAbsent},
        IOMediaSysfsCase{"Writable", [](auto& d) { d.ro = "0\n"; }, ioMediaAbsent},
        IOMediaSysfsCase{"ReadOnlyMissing", [](auto& d) { d.ro.reset(); }, ioMediaBooleanAbsent},
        IOMediaSysfsCase{"ReadOnlyNotAFlag", [](auto& d) { d.ro = "2\n"; }, ioMediaBooleanAbsent},
        IOMediaSysfsCase{"ReadOnlyWithoutLineFeed", [](auto& d) { d.ro = "1"; }, ioMediaBooleanAbsent},
        IOMediaSysfsCase{"ReadOnlyPastOnePage", [](auto& d) { d.ro = "1\n" + std::string(4095, ' '); },
                         ioMediaBooleanAbsent},
        IOMediaSysfsCase{"EmptyPartitionAttribute", [](auto& d) { d.partition = ""; }, ioMediaAbsent},
        IOMediaSysfsCase{"SizeMissing", [](auto& d) { d.size.reset(); }, ioMediaIntegerAbsent},
        IOMediaSysfsCase{"SizeZero", [](auto& d) { d.size = "0\n"; }, ioMediaAbsent},
        IOMediaSysfsCase{"SizeWithoutLineFeed", [](auto& d) { d.size = "32768"; }, ioMediaIntegerAbsent},
        IOMediaSysfsCase{"SizeBeyondSixtyFourBits", [](auto& d) { d.size = "18446744073709551616\n"; },
                         ioMediaIntegerAbsent},
        // 2^64 / 512 sectors times 512 wraps to 0 in unsigned arithmetic.
        IOMediaSysfsCase{"SizeWrappingToZeroBytes", [](auto& d) { d.size = "36028797018963968\n"; }, ioMediaAbsent},
        IOMediaSysfsCase{"SizeNotANumber", [](auto& d) { d.size = "32768 \n"; }, ioMediaIntegerAbsent},
        IOMediaSysfsCase{"SizeOneSectorMore", [](auto& d) { d.size = "32769\n"; }, ioMediaAbsent},
        IOMediaSysfsCase{"SizeBeyondSixtyThreeBits", [](auto& d) { d.size = "18014398509481984\n"; },
                         ioMediaAbsent},
        IOMediaSysfsCase{"DeviceMissing", [](auto& d) { d.dev.reset(); }, ioMediaIntegerAbsent},
        IOMediaSysfsCase{"DeviceNotNumbers", [](auto& d) { d.dev = "7-7\n"; }, ioMediaIntegerAbsent},
        IOMediaSysfsCase{"DeviceOfAnotherNode", [](auto& d) { d.dev = "7:8\n"; }, ioMediaAbsent},
        IOMediaSysfsCase{"NoBackingFile", [](auto& d) { d.backingFile.reset(); }, ioMediaAbsent},
        IOMediaSysfsCase{"AnotherBackingFile", [](auto& d) { d.backingFile = "/Library/Trusted/cartridge.raw\n"; },
                         ioMediaAbsent},
        IOMediaSysfsCase{"DeletedBackingFile", [](auto& d) { d.backingFile->insert(d.backingFile->size() - 1,
                                                                                         " (deleted)"); },
                         ioMediaAbsent},
        IOMediaSysfsCase{"BackingFileWithoutLineFeed", [](auto& d) { d.backingFile->pop_back(); },
                         ioMediaAbsent},
        // The first property in order decides: whole, read-only, size, device, backing file.
        IOMediaSysfsCase{"PartitionBeforeReadOnly", [](auto& d) { d.partition = "1\n"; d.ro.reset(); },
                         ioMediaAbsent},
        IOMediaSysfsCase{"WritableBeforeSize", [](auto& d) { d.ro = "0\n"; d.size.reset(); }, ioMediaAbsent},
        IOMediaSysfsCase{"ReadOnlyBeforeSize", [](auto& d) { d.ro.reset(); d.size.reset(); },
                         ioMediaBooleanAbsent},
        IOMediaSysfsCase{"SizeBeforeDevice", [](auto& d) { d.size = "1\n"; d.dev.reset(); }, ioMediaAbsent},
        IOMediaSysfsCase{"DeviceBeforeBacking", [](auto& d) { d.dev = "x\n"; d.backingFile.reset(); },
                         ioMediaIntegerAbsent}),
    [](const ::testing::TestParamInfo<IOMediaSysfsCase>& info) { return info.param.name; });

TEST_F(TrustedActivationIOMediaProbeTest, AnAttributeReachedThroughALinkIsNotTheKernels) {
    // Each attribute, or the "loop" folder, replaced by a link to a copy
    // holding the very same bytes; a dangling "partition" link still names a
    // partition.
    struct LinkedAttribute {
        std::string relativePath;
        bool folder;
        TrustedActivationAdminError refusal;
    };
    const std::vector<LinkedAttribute> attributes{{"ro", false, ioMediaBooleanAbsent},
                                                  {"size", false, ioMediaIntegerAbsent},
                                                  {"dev", false, ioMediaIntegerAbsent},
                                                  {"loop/backing_file", false, ioMediaAbsent},
                                                  {"loop", true, ioMediaAbsent}};
    const std::filesystem::path object = tree / "sys/devices/virtual/block/loop7";
    for (const LinkedAttribute& attribute : attributes) {
        std::filesystem::remove_all(tree / "sys");
        std::filesystem::remove_all(tree / "copies");
        test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", device());
        const std::filesystem::path copy = tree / "copies" / attribute.relativePath;
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy(object / attribute.relativePath, copy, std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(object / attribute.relativePath);
        if (attribute.folder)
            std::filesystem::create_directory_symlink(copy, object / attribute.relativePath);
        else
            std::filesystem::create_symlink(copy, object / attribute.relativePath);
        EXPECT_EQ(ioMediaOutcome(sampleIdentity), attribute.refusal) << attribute.relativePath;
    }

    std::filesystem::remove_all(tree / "sys");
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", device());
    std::filesystem::create_symlink(tree / "nowhere", object / "partition");
    EXPECT_EQ(ioMediaOutcome(sampleIdentity), ioMediaAbsent);
}

TEST_F(TrustedActivationIOMediaProbeTest, TheLargestByteCountOfWholeSectorsIsCompared) {
    // 18014398509481983 sectors are the most whose byte count is a signed
    // 64-bit value; one more sector is another size, never a wrapped one.
    constexpr std::int64_t largest = 9223372036854775296;
    FakeDevice fake = device();
    fake.size = "18014398509481983\n";
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", fake);
    EXPECT_EQ(ioMediaOutcome(sampleIdentity, "/dev/loop7", largest), std::nullopt);
    EXPECT_EQ(ioMediaOutcome(sampleIdentity, "/dev/loop7", largest - 512), ioMediaAbsent);
    EXPECT_EQ(ioMediaOutcome(sampleIdentity, "/dev/loop7", std::numeric_limits<std::int64_t>::max()), ioMediaAbsent);
}

TEST_F(TrustedActivationIOMediaProbeTest, RefusesMalformedInputBeforeLookingAtAnything) {
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", device());
    const auto malformed = TrustedActivationAdminError::poisoned("IOMedia probe input is malformed");
    struct Input {
        std::string disk;
        std::int64_t byteCount;
        std::string cartridge;
    };
    for (const Input& input : std::vector<Input>{{"/dev/loop0p1", ioMediaByteCount, ioMediaCartridge},
                                                 {"/dev/disk7", ioMediaByteCount, ioMediaCartridge},
                                                 {"/dev/loop7\n", ioMediaByteCount, ioMediaCartridge},
                                                 {"loop7", ioMediaByteCount, ioMediaCartridge},
                                                 {"/dev/loop7", 0, ioMediaCartridge},
                                                 {"/dev/loop7", -512, ioMediaCartridge},
                                                 {"/dev/loop7", ioMediaByteCount, "Library/Trusted/cartridge.raw"},
                                                 {"/dev/loop7", ioMediaByteCount, "/Library/Trusted/"}})
        EXPECT_EQ(ioMediaOutcome(sampleIdentity, input.disk, input.byteCount, input.cartridge), malformed)
            << input.disk << " " << input.byteCount << " " << input.cartridge;
    EXPECT_TRUE(nodesAsked.empty());
}

TEST_F(TrustedActivationIOMediaProbeTest, TheNodeMustBeABlockDeviceOfTheListedNumbers) {
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", device());
    const auto notDevice =
        TrustedActivationAdminError::commandFailed("attached BSD device cannot be opened as a character device");
    struct stat character = *node;
    character.st_mode = S_IFCHR | 0600;
    struct stat regular = *node;
    regular.st_mode = S_IFREG | 0600;
    struct stat link = *node;
    link.st_mode = S_IFLNK | 0777;
    struct stat otherNumbers = test_support::activation_admin::fakeBlockDeviceNode(7, 8);
    struct stat largeNumbers = test_support::activation_admin::fakeBlockDeviceNode(259, 1048575);
    const std::vector<std::pair<std::optional<struct stat>, std::optional<TrustedActivationAdminError>>> nodes{
        {std::nullopt, notDevice}, {character, notDevice}, {regular, notDevice},
        {link, notDevice},         {otherNumbers, ioMediaAbsent}};
    for (const auto& [answer, refusal] : nodes) {
        node = answer;
        EXPECT_EQ(ioMediaOutcome(sampleIdentity), refusal);
    }

    // major() and minor() split the node's number, however large.
    std::filesystem::remove(tree / "sys/class/block/loop7");
    test_support::activation_admin::FakeSysfsLoopDevice large = device();
    large.dev = "259:1048575\n";
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", large);
    node = largeNumbers;
    EXPECT_EQ(ioMediaOutcome(Identity{"/sys/devices/virtual/block/loop7", 259, 1048575}), std::nullopt);
}

TEST_F(TrustedActivationIOMediaProbeTest, WithoutAClassEntryTheIdentityIsAbsent) {
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", device());
    EXPECT_EQ(ioMediaOutcome(sampleIdentity, "/dev/loop8"), ioMediaAbsent);
    // A class link to nothing.
    std::filesystem::remove_all(tree / "sys/devices/virtual/block/loop7");
    EXPECT_EQ(ioMediaOutcome(sampleIdentity), ioMediaAbsent);
    // A sysfs root without a class entry of that name: absent. One that
    // cannot be walked at all (a file in place of the root): a failed lookup.
    test_support::writeFile(tree / "not-a-directory", "", 0600);
    const std::vector<std::pair<std::string, TrustedActivationAdminError>> sysRoots{
        {(tree / "nothing").string(), ioMediaAbsent},
        {(tree / "not-a-directory").string(), TrustedActivationAdminError::commandFailed("IOMedia lookup failed")}};
    for (const auto& [sysRoot, refusal] : sysRoots) {
        TrustedActivationIOMediaProbe::Roots roots;
        roots.sysRoot = sysRoot;
        const TrustedActivationIOMediaProbe broken(roots, [this](const std::string&, struct stat& status) {
            status = *node;
            return 0;
        });
        try {
            broken.identity("/dev/loop7", ioMediaByteCount, ioMediaCartridge);
            ADD_FAILURE() << "found";
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error, refusal) << sysRoot;
        }
    }
}

TEST_F(TrustedActivationIOMediaProbeTest, TheRegistryPathIsTheRealPathBelowSys) {
    const auto malformed = TrustedActivationAdminError::poisoned("IOMedia registry path is malformed");
    const auto unavailable = TrustedActivationAdminError::commandFailed("IOMedia registry path is unavailable");
    const auto registryOutcome = [this](const std::string& entry) -> std::variant<std::string, TrustedActivationAdminError> {
        try {
            return probe().registryPath(entry);
        } catch (const TrustedActivationAdminError& error) {
            return error;
        }
    };
    using Outcome = std::variant<std::string, TrustedActivationAdminError>;

    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", device());
    // Another class entry that is a directory of its own, not under devices/.
    std::filesystem::create_directories(tree / "sys/class/block/loop9");
    // A link out of the sysfs tree.
    std::filesystem::create_directories(tree / "elsewhere/devices/loop10");
    std::filesystem::create_directory_symlink(tree / "elsewhere/devices/loop10", tree / "sys/class/block/loop10");
    // A real path that is not UTF-8.
    std::filesystem::create_directories(tree / "sys/devices/virtual/block/\xff/loop11");
    std::filesystem::create_directory_symlink("../../devices/virtual/block/\xff/loop11",
                                              tree / "sys/class/block/loop11");

    EXPECT_EQ(registryOutcome((tree / "sys/class/block/loop7").string()),
              Outcome("/sys/devices/virtual/block/loop7"));
    EXPECT_EQ(registryOutcome((tree / "sys/class/block/loop9").string()), Outcome(malformed));
    EXPECT_EQ(registryOutcome((tree / "sys/class/block/loop10").string()), Outcome(malformed));
    EXPECT_EQ(registryOutcome((tree / "sys/class/block/loop11").string()), Outcome(malformed));
    EXPECT_EQ(registryOutcome((tree / "sys/class/block/loop12").string()), Outcome(unavailable));
    EXPECT_EQ(registryOutcome((tree / "sys").string()), Outcome(malformed));

    // The identity carries the same verdicts for a class entry that passes every attribute.
    for (const std::string name : {"loop9", "loop10"}) {
        const std::filesystem::path object = std::filesystem::canonical(tree / "sys/class/block" / name);
        test_support::writeFile(object / "dev", "7:7\n", 0444);
        test_support::writeFile(object / "size", "32768\n", 0444);
        test_support::writeFile(object / "ro", "1\n", 0444);
        std::filesystem::create_directories(object / "loop");
        test_support::writeFile(object / "loop/backing_file", *device().backingFile, 0444);
        EXPECT_EQ(ioMediaOutcome(sampleIdentity, "/dev/" + name), malformed) << name;
    }
}

TEST_F(TrustedActivationIOMediaProbeTest, TheCartridgeIsResolvedBelowTheSystemRoot) {
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", device());
    TrustedActivationIOMediaProbe::Roots roots;
    roots.systemRoot = tree.root().string() + "/";
    roots.sysRoot = (tree / "sys").string() + "/";
    roots.devRoot = (tree / "dev").string() + "/";
    std::vector<std::string> asked;
    const TrustedActivationIOMediaProbe slashed(roots, [&](const std::string& path, struct stat& status) {
        asked.push_back(path);
        status = *node;
        return 0;
    });
    EXPECT_EQ(slashed.identity("/dev/loop7", ioMediaByteCount, ioMediaCartridge), sampleIdentity);
    EXPECT_EQ(slashed.kernelPath(ioMediaCartridge), tree.root().string() + ioMediaCartridge);
    EXPECT_EQ(asked, std::vector<std::string>{(tree / "dev/loop7").string()});

    // With the production system root the written path is the kernel's path.
    std::filesystem::remove(tree / "sys/class/block/loop7");
    FakeDevice rooted = device();
    rooted.backingFile = std::string(ioMediaCartridge) + "\n";
    test_support::activation_admin::writeFakeSysfsLoopDevice(tree / "sys", rooted);
    roots.systemRoot = "/";
    const TrustedActivationIOMediaProbe production(roots, [&](const std::string&, struct stat& status) {
        status = *node;
        return 0;
    });
    EXPECT_EQ(production.identity("/dev/loop7", ioMediaByteCount, ioMediaCartridge), sampleIdentity);
    EXPECT_EQ(production.kernelPath(ioMediaCartridge), ioMediaCartridge);
    EXPECT_EQ(ioMediaOutcome(sampleIdentity), ioMediaAbsent);

    const TrustedActivationIOMediaProbe defaults;
    EXPECT_EQ(defaults.roots().systemRoot, "/");
    EXPECT_EQ(defaults.roots().sysRoot, "/sys");
    EXPECT_EQ(defaults.roots().devRoot, "/dev");
}

}  // namespace
}  // namespace orvel::sync_model
