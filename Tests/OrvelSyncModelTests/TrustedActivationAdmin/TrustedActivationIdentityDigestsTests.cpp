/*
 * Checks the identity digests against SHA-256 hashes of JSON texts spelled out by hand, so a
 * renamed member, another number format or another member order shows up as a different digest.
 * The fixture's helpers produce the expected hashes, one from a literal text and one from a JSON
 * object put into canonical form, and the tests compare them with what the digest functions
 * return. The other tests cover the splitting of device numbers, the canonical path rule, the
 * activation root rules and the production probe configuration.
 */
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <string>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionProbeConfiguration.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {
namespace {

class TrustedActivationIdentityDigestsTest : public ::testing::Test {
protected:
    using Digests = TrustedActivationIdentityDigests;
    using Json = OrvelCanonicalJSON::Json;

    static std::string hexOf(const std::string& text) { return platform::crypto::Sha256::hex(std::string_view(text)); }
    static std::string hexOfJson(const Json& object) { return hexOf(OrvelCanonicalJSON::canonicalString(object)); }
};

TEST_F(TrustedActivationIdentityDigestsTest, BackingWritesDeviceAndInodeAsTextsAndCountsAsNumbers) {
    // The inode is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly;
    // as text it keeps all its digits. The two sizes stay JSON numbers.
    const std::string expectedText =
        R"({"backingDevice":"64769","backingInode":"18446744073709551615","blockSize":4096,"byteCount":8192,)"
        R"("policy":"backing-dev-inode-size-v1"})";
    // The byte count is passed before the block size, although blockSize comes first in the text.
    const std::string digest = Digests::backing(64769, 18446744073709551615ULL, 8192, 4096);
    EXPECT_EQ(digest, hexOf(expectedText));
    EXPECT_EQ(digest.size(), 64u);

    // The same five members with other JSON types. A digest that wrote the sizes as texts would
    // match the first object, and one that wrote device and inode as numbers would match the
    // second.
    Json allTexts = Json::object();
    allTexts["policy"] = "backing-dev-inode-size-v1";
    allTexts["backingDevice"] = "64769";
    allTexts["backingInode"] = "18446744073709551615";
    allTexts["byteCount"] = "8192";
    allTexts["blockSize"] = "4096";
    Json allNumbers = Json::object();
    allNumbers["policy"] = "backing-dev-inode-size-v1";
    allNumbers["backingDevice"] = 64769;
    allNumbers["backingInode"] = 18446744073709551615ULL;
    allNumbers["byteCount"] = 8192;
    allNumbers["blockSize"] = 4096;
    EXPECT_NE(digest, hexOfJson(allTexts));
    EXPECT_NE(digest, hexOfJson(allNumbers));
    // Every input counts.
    EXPECT_NE(digest, Digests::backing(64769, 18446744073709551615ULL, 8192 + 4096, 4096));
    EXPECT_NE(digest, Digests::backing(64770, 18446744073709551615ULL, 8192, 4096));
}

TEST_F(TrustedActivationIdentityDigestsTest, DeviceWritesEveryMemberAsText) {
    const std::string expectedText =
        R"({"backingDevice":"2049","backingInode":"131","bsdMajor":"7","bsdMinor":"3",)"
        R"("ioMediaPath":"IOService:/loop3","policy":"iomedia-path+bsd-major-minor+backing-dev-inode-v1"})";
    EXPECT_EQ(Digests::device("IOService:/loop3", 7, 3, 2049, 131), hexOf(expectedText));
    // Major and minor swapped: 7 and 3 go into separately named members, so 3 and 7 must hash
    // differently.
    EXPECT_NE(Digests::device("IOService:/loop3", 3, 7, 2049, 131), hexOf(expectedText));
}

TEST_F(TrustedActivationIdentityDigestsTest, MountWritesANegativeFsidWithItsMinusSign) {
    const std::string deviceDigest(64, 'a');
    const std::string expectedText = R"({"deviceIdentityDigest":")" + deviceDigest +
                                     R"(","fileSystemType":"quillbank-t","flags":"18446744073709551615",)"
                                     R"("fsid0":"-2147483648","fsid1":"17","mountPoint":"/Volumes/Quillbank",)"
                                     R"("policy":"statfs-fsid+source+flags+device-v1","source":"/dev/loop3"})";
    // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
    // int. The flags have all 64 bits set and must appear unsigned.
    EXPECT_EQ(Digests::mount("/Volumes/Quillbank", "/dev/loop3", "quillbank-t", 18446744073709551615ULL,
                             -2147483647 - 1, 17, deviceDigest),
              hexOf(expectedText));
}

TEST_F(TrustedActivationIdentityDigestsTest, SplitsDeviceNumbersAsTheSystemDoes) {
    // Major 259 needs nine bits and minor 1048575 (2^20 - 1) needs twenty. The system keeps the
    // upper minor bits apart from the low eight, so taking the low byte as the minor and the rest
    // as the major would fail here.
    const dev_t number = makedev(259, 1048575);
    EXPECT_EQ(Digests::deviceNumbers(number), (Digests::DeviceNumbers{259, 1048575}));
    EXPECT_EQ(Digests::deviceNumbers(makedev(7, 0)), (Digests::DeviceNumbers{7, 0}));
}

struct TrustedActivationPathCase {
    std::string path;
    bool canonical;
};

class TrustedActivationCanonicalPathTest : public ::testing::TestWithParam<TrustedActivationPathCase> {};

TEST_P(TrustedActivationCanonicalPathTest, AcceptsOnlyCanonicalPaths) {
    EXPECT_EQ(isCanonicalActivationPath(GetParam().path), GetParam().canonical) << GetParam().path;
}

// Only whole components "." and ".." are refused, so ".hidden" and "..b" pass. The length limit
// counts the leading slash: 1 + 4095 = 4096 bytes are accepted, 1 + 4096 are not.
INSTANTIATE_TEST_SUITE_P(
    Paths, TrustedActivationCanonicalPathTest,
    ::testing::Values(TrustedActivationPathCase{"/a/b", true}, TrustedActivationPathCase{"/", false},
                      TrustedActivationPathCase{"/a/", false}, TrustedActivationPathCase{"/a//b", false},
                      TrustedActivationPathCase{"/a/./b", false}, TrustedActivationPathCase{"/a/../b", false},
                      TrustedActivationPathCase{"/..", false}, TrustedActivationPathCase{"/.", false},
                      TrustedActivationPathCase{"a/b", false}, TrustedActivationPathCase{"", false},
                      TrustedActivationPathCase{"/a/.hidden/..b", true},
                      TrustedActivationPathCase{"/Library/Application Support/Quillbank/Trusted/cartridge.raw", true},
                      TrustedActivationPathCase{"/" + std::string(4095, 'x'), true},
                      TrustedActivationPathCase{"/" + std::string(4096, 'x'), false}));

TEST(TrustedActivationActivationRoot, AdmitsRootsAndPlacesPathsUnderThem) {
    // The bare "/" is admitted as a root, although isCanonicalActivationPath refuses it as a path.
    EXPECT_TRUE(isAdmittedActivationRoot("/"));
    EXPECT_TRUE(isAdmittedActivationRoot("/Volumes"));
    EXPECT_FALSE(isAdmittedActivationRoot("/Volumes/"));
    EXPECT_FALSE(isAdmittedActivationRoot(""));
    EXPECT_TRUE(liesUnderActivationRoot("/Volumes/a", "/Volumes"));
    // A plain prefix comparison would accept this one, as "/VolumesX/a" begins with "/Volumes";
    // the match has to end at a component boundary. The root itself does not lie under itself
    // either.
    EXPECT_FALSE(liesUnderActivationRoot("/VolumesX/a", "/Volumes"));
    EXPECT_FALSE(liesUnderActivationRoot("/Volumes", "/Volumes"));
    // The root "/" already ends in the separator, so a check that appended another slash would
    // look for "//" and miss this path.
    EXPECT_TRUE(liesUnderActivationRoot("/anything", "/"));
}

TEST(TrustedActivationProbeConfiguration, ProductionNamesTheInstalledPaths) {
    const auto& production = TrustedActivationProductionProbeConfiguration::production();
    EXPECT_EQ(production.anchorPath, "/");
    EXPECT_EQ(production.trustedAppPath, "/Applications/Quillbank.app");
    EXPECT_EQ(production.cartridgePath, "/Library/Application Support/Quillbank/Trusted/cartridge.raw");
    EXPECT_EQ(production.mountPoint, "/Volumes/Quillbank");
    EXPECT_EQ(production.requiredOwnerUID, 0u);
    EXPECT_TRUE(production.validateAncestorOwnership);
    EXPECT_EQ(production.systemRoot, "/");
    // Both calls must return the same object, not two equal ones.
    EXPECT_EQ(&production, &TrustedActivationProductionProbeConfiguration::production());
    // auto drops the reference and makes a copy, so the change below does not reach the shared
    // configuration.
    auto other = production;
    other.validateAncestorOwnership = false;
    EXPECT_NE(other, production);
}

}  // namespace
}  // namespace orvel::sync_model
