/*
 * Checks how short attribute texts are fetched relative to an open directory and parsed into a
 * sector count, a device number pair, a flag or a path. The parsers answer a refused text with
 * nullopt. The read function keeps more outcomes apart: the text itself, an empty string for an
 * entry that exists but is not acceptable, nullopt for an absent one, and an exception when the
 * directory descriptor is unusable. Since the parsers refuse empty text, an unacceptable entry
 * cannot turn into a value.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationSysfsAttributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {
namespace {

// Each text goes through all three parsers, so a row also states which of them must refuse it.
// "0\n" is both a count of 0 and the flag false, while "2048\n" is a count only.
struct SysfsTextCase {
    std::string text;
    // Nothing when the text is refused.
    std::optional<std::uint64_t> sectors;
    std::optional<TrustedActivationIdentityDigests::DeviceNumbers> device;
    std::optional<bool> readOnly;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SysfsTextCase. PrintToString quotes and escapes the text, which keeps line feeds and NUL bytes
// visible in a failure.
void PrintTo(const SysfsTextCase& attribute, std::ostream* out) { *out << ::testing::PrintToString(attribute.text); }

class TrustedActivationSysfsAttributesTextTest : public ::testing::TestWithParam<SysfsTextCase> {};

TEST_P(TrustedActivationSysfsAttributesTextTest, ParsesOnlyTheKernelsForm) {
    const auto& attribute = GetParam();
    EXPECT_EQ(TrustedActivationSysfsAttributes::sectorCount(attribute.text), attribute.sectors);
    EXPECT_EQ(TrustedActivationSysfsAttributes::deviceNumbers(attribute.text), attribute.device);
    EXPECT_EQ(TrustedActivationSysfsAttributes::readOnly(attribute.text), attribute.readOnly);
}

using SysfsNumbers = TrustedActivationIdentityDigests::DeviceNumbers;

// The large numbers sit on the limits: 18446744073709551615 is the highest 64-bit count and one
// more must be refused, not wrapped to 0; each half of a device pair ends at 4294967295. The NUL
// row passes its length of 3 because a plain literal would stop at the NUL. The last row is 4096
// bytes long and well formed, but its value overflows. Test names come from the row index, so
// inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrustedActivationSysfsAttributesTextTest,
    ::testing::Values(
        SysfsTextCase{"0\n", 0u, std::nullopt, false}, SysfsTextCase{"1\n", 1u, std::nullopt, true},
        SysfsTextCase{"2048\n", 2048u, std::nullopt, std::nullopt},
        SysfsTextCase{"18446744073709551615\n", 18446744073709551615u, std::nullopt, std::nullopt},
        SysfsTextCase{"18446744073709551616\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"7:0\n", std::nullopt, SysfsNumbers{7, 0}, std::nullopt},
        SysfsTextCase{"259:131071\n", std::nullopt, SysfsNumbers{259, 131071}, std::nullopt},
        SysfsTextCase{"4294967295:4294967295\n", std::nullopt, SysfsNumbers{4294967295u, 4294967295u},
                      std::nullopt},
        SysfsTextCase{"4294967296:0\n", std::nullopt, std::nullopt, std::nullopt},
        // Anything but digits (and one colon) before exactly one final line feed.
        SysfsTextCase{"1", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"1\n\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{" 1\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"+1\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"-1\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"01\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"1\r\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"0x10\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{std::string("1\0\n", 3), std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"7:\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{":7\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"7:07\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"7:0:0\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{"7 0\n", std::nullopt, std::nullopt, std::nullopt},
        SysfsTextCase{std::string(4095, '1') + "\n", std::nullopt, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<SysfsTextCase>& info) { return "Text" + std::to_string(info.index); });

// The path is returned without its line feed and otherwise unchanged, including spaces and a "
// (deleted)" suffix. The longest accepted path has 4095 characters, a slash and 4094 letters,
// which makes 4096 bytes with the line feed; one letter more is refused.
TEST(TrustedActivationSysfsAttributes, BackingFileIsOneAbsolutePathLine) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> texts{
        {"/tmp/q/cartridge.raw\n", "/tmp/q/cartridge.raw"},
        {"/Library/Application Support/Quillbank/Trusted/cartridge.raw\n",
         "/Library/Application Support/Quillbank/Trusted/cartridge.raw"},
        {"/tmp/q/cartridge.raw (deleted)\n", "/tmp/q/cartridge.raw (deleted)"},
        {"/" + std::string(4094, 'a') + "\n", "/" + std::string(4094, 'a')},
        {"/" + std::string(4095, 'a') + "\n", std::nullopt},
        {"/tmp/q/cartridge.raw", std::nullopt},
        {"tmp/q/cartridge.raw\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {std::string("/tmp/q\0/cartridge.raw\n", 22), std::nullopt},
    };
    // The trace is cut to 40 characters because two of the texts run to 4096 bytes or more.
    for (const auto& [text, expected] : texts)
        EXPECT_EQ(TrustedActivationSysfsAttributes::backingFile(text), expected) << text.substr(0, 40);
}

class TrustedActivationSysfsAttributesReadTest : public ::testing::Test {
protected:
    // The directories must exist before the open, and O_DIRECTORY makes the open fail on anything
    // else.
    void SetUp() override {
        std::filesystem::create_directories(tree / "object/loop");
        directory = ::open((tree / "object").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, when the descriptor may still be
    // negative.
    void TearDown() override {
        if (directory >= 0) ::close(directory);
    }

    test_support::TempTree tree;
    int directory = -1;
};

TEST_F(TrustedActivationSysfsAttributesReadTest, ReadsRegularFilesAndRefusesEverythingElse) {
    test_support::writeFile(tree / "object/size", "32768\n", 0444);
    test_support::writeFile(tree / "object/loop/backing_file", "/c.raw\n", 0444);
    // These two files mark the size limit: 4096 bytes are returned whole, while 4097 give an empty
    // text and not a shortened one.
    test_support::writeFile(tree / "object/page", std::string(4096, '7'), 0444);
    test_support::writeFile(tree / "object/beyond", std::string(4097, '7'), 0444);
    test_support::writeFile(tree / "elsewhere", "1\n", 0444);
    // The link leads to a readable regular file with valid text, so an empty result can only come
    // from refusing the link itself.
    std::filesystem::create_symlink(tree / "elsewhere", tree / "object/ro");
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo((tree / "object/dev").c_str(), 0600), 0);
    std::filesystem::create_directories(tree / "target");
    test_support::writeFile(tree / "target/backing_file", "/c.raw\n", 0444);
    std::filesystem::create_directories(tree / "other");
    // Here the link is the parent directory and the final file is regular, so checking just the
    // last path component would miss it.
    std::filesystem::create_symlink(tree / "target", tree / "other/loop");
    test_support::writeFile(tree / "object/flat", "x\n", 0444);

    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "size"), "32768\n");
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "loop/backing_file"), "/c.raw\n");
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "page"), std::string(4096, '7'));
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "beyond"), "");
    // A link or a FIFO (read at once, never waiting for a writer) reads as an empty text.
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "ro"), "");
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "dev"), "");
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "flat/backing_file"), "");
    // A missing name gives nullopt whether it is the last component or a parent, which lets a
    // caller tell absence from an unacceptable entry.
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "partition"), std::nullopt);
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "absent/backing_file"), std::nullopt);
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(directory, "loop/absent"), std::nullopt);

    // This needs its own descriptor because loop under object is a real directory.
    const int other = ::open((tree / "other").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(TrustedActivationSysfsAttributes::read(other, "loop/backing_file"), "");
    ::close(other);
}

// The same non-directory is treated differently by position: inside the relative path it reads as
// empty text, but as the base descriptor it throws. The file ro exists with valid text, so the
// failure stems from the descriptor alone, be it a regular file or -1.
TEST_F(TrustedActivationSysfsAttributesReadTest, AFailedSystemCallIsAFailedLookup) {
    test_support::writeFile(tree / "object/ro", "1\n", 0444);
    const int notDirectory = ::open((tree / "object/ro").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notDirectory, 0);
    for (const int descriptor : {notDirectory, -1}) {
        try {
            TrustedActivationSysfsAttributes::read(descriptor, "ro");
            ADD_FAILURE() << "read through " << descriptor;
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error, TrustedActivationAdminError::commandFailed("IOMedia lookup failed"));
        }
    }
    ::close(notDirectory);
}

}  // namespace
}  // namespace orvel::sync_model
