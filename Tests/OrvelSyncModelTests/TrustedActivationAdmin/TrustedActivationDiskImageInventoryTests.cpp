/*
 * Checks how the JSON listing printed by losetup becomes a list of attachments, and which listings
 * are refused. A table of report texts goes through parse, where each row expects either
 * attachments or one exact refusal message. JSON errors are tested apart, because they reach the
 * caller as their own type. Lookups run on an inventory filled by hand, so they do not depend on
 * parsing. The last group runs the whole path, from the command through its termination to the
 * parsed result, against scripted answers.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDiskImageInventory.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TestSupport/TrustedActivationScriptedCommands.hpp"

namespace orvel::sync_model {
namespace {

// One row of the parse table. The refusal field picks the branch of the test: when it is empty the
// report must parse, otherwise the attachments field is not looked at.
struct DiskImageReportCase {
    std::string name;
    std::string report;
    // Expected attachments when `refusal` is empty.
    std::vector<TrustedActivationDiskImageInventory::Attachment> attachments;
    // The text that the commandFailed error must carry.
    std::string refusal;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name; without it
// a failing row would be shown as a dump of the object's raw bytes.
void PrintTo(const DiskImageReportCase& listing, std::ostream* out) { *out << listing.name; }

class TrustedActivationDiskImageInventoryParseTest : public ::testing::TestWithParam<DiskImageReportCase> {};

TEST_P(TrustedActivationDiskImageInventoryParseTest, ReadsTheLoopDeviceListing) {
    const auto& listing = GetParam();
    // The iterator copy carries each char over as one byte, so multi-byte UTF-8 letters in a
    // report reach the parser unchanged.
    const std::vector<std::uint8_t> bytes(listing.report.begin(), listing.report.end());
    if (listing.refusal.empty()) {
        EXPECT_EQ(TrustedActivationDiskImageInventory::parse(bytes).attachments, listing.attachments);
        return;
    }
    // Only the admin error is caught here. An exception of an unrelated type, such as a JSON
    // error, leaves the test body and GoogleTest counts it as a failure, so a row cannot pass on
    // the wrong kind of refusal.
    try {
        TrustedActivationDiskImageInventory::parse(bytes);
        ADD_FAILURE() << "accepted";
    } catch (const TrustedActivationAdminError& error) {
        EXPECT_EQ(error, TrustedActivationAdminError::commandFailed(listing.refusal));
    }
}

// The three messages tell apart where a report is refused: the shape or length of the list as a
// whole, the backing file of one entry, and the byte length of one device name. Rows with two
// faults rely on this difference to show which check ran first.
const std::string diskImageInventoryMalformed = "disk-image attachment inventory is malformed";
const std::string diskImageEntryMalformed = "disk-image attachment entry is malformed";
const std::string diskImageEntryOversized = "disk-image device entry is oversized";
const std::string diskImageCartridge = "/Library/Application Support/Quillbank/Trusted/cartridge.raw";

// Joins entries into a report laid out like the tool's own output. Each entry is pasted in as raw
// JSON text and not checked, which lets a row put a bare string where an object belongs.
std::string diskImageListing(const std::vector<std::string>& entries) {
    std::string text = "{\n   \"loopdevices\": [\n";
    // The comma goes in front of each entry except the first, so two entries get one comma and the
    // last has none after it, as JSON requires.
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ",\n      " : "      ") + entries[i];
    return text + "\n   ]\n}\n";
}

// Both arguments are complete JSON values, not plain text: a string must bring its own quotes.
// That is how the table can also pass null, 7 or an array for either member.
std::string diskImageEntry(const std::string& name, const std::string& backFile) {
    return "{\n         \"name\": " + name + ",\n         \"back-file\": " + backFile + "\n      }";
}

// Adds the quotes but escapes nothing, so the text must not hold a quote, a backslash or a control
// character.
std::string diskImageQuoted(const std::string& text) { return "\"" + text + "\""; }

// Numbers devices and images from zero: a count of 2 gives /dev/loop0 with /images/0.raw and
// /dev/loop1 with /images/1.raw. diskImageAttachments builds the expected result with the same
// numbering, so the two must change together.
std::vector<std::string> diskImageEntries(std::size_t count) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back(diskImageEntry(diskImageQuoted("/dev/loop" + std::to_string(i)),
                                         diskImageQuoted("/images/" + std::to_string(i) + ".raw")));
    return entries;
}

// `count` well-formed devices, the first with a relative backing file.
std::vector<std::string> diskImageEntriesFirstBad(std::size_t count) {
    std::vector<std::string> entries = diskImageEntries(count);
    // front() needs at least one entry, so the count must not be zero; the table passes 128 and
    // 129.
    entries.front() = diskImageEntry("\"/dev/loop0\"", "\"images/0.raw\"");
    return entries;
}

// Repeats a piece of several bytes, such as a two-byte UTF-8 letter, which the count-and-char
// constructor of std::string cannot do.
std::string diskImageRepeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// The result expected from parsing diskImageEntries(count): one attachment for each device, each
// with exactly one whole disk, in the same order.
std::vector<TrustedActivationDiskImageInventory::Attachment> diskImageAttachments(std::size_t count) {
    std::vector<TrustedActivationDiskImageInventory::Attachment> attachments;
    for (std::size_t i = 0; i < count; ++i)
        attachments.push_back({"/images/" + std::to_string(i) + ".raw", {"/dev/loop" + std::to_string(i)}});
    return attachments;
}

// The name lengths come from the prefixes: "/dev/loop" has 9 bytes, so 119 nines make 128 and 120
// make 129, while "/dev/" has 5, so 124 ones make 129. Several rows hold two faults to fix the
// order of checks. In EntryNotObject the first entry has a relative backing file and the second is
// a bare string, and the inventory message must win. The case names become test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Listings, TrustedActivationDiskImageInventoryParseTest,
    ::testing::Values(
        // What losetup prints with nothing attached, and with the cartridge attached.
        DiskImageReportCase{"Empty", "{\n   \"loopdevices\": [\n\n   ]\n}\n", {}, ""},
        DiskImageReportCase{"Cartridge",
                            diskImageListing({diskImageEntry("\"/dev/loop0\"", diskImageQuoted(diskImageCartridge))}),
                            {{diskImageCartridge, {"/dev/loop0"}}},
                            ""},
        // Each listed device is one attachment, in report order.
        DiskImageReportCase{"TwoDevicesOfOneImage",
                            diskImageListing({diskImageEntry("\"/dev/loop3\"", "\"/a.raw\""),
                                              diskImageEntry("\"/dev/loop1\"", "\"/b.raw\""),
                                              diskImageEntry("\"/dev/loop2\"", "\"/a.raw\"")}),
                            {{"/a.raw", {"/dev/loop3"}}, {"/b.raw", {"/dev/loop1"}}, {"/a.raw", {"/dev/loop2"}}},
                            ""},
        // A partition, another device, a name that is no text or absent: no whole disk.
        DiskImageReportCase{"PartitionSkipped", diskImageListing({diskImageEntry("\"/dev/loop0p1\"", "\"/a.raw\"")}),
                            {{"/a.raw", {}}}, ""},
        DiskImageReportCase{"OtherDeviceSkipped", diskImageListing({diskImageEntry("\"/dev/sda\"", "\"/a.raw\"")}),
                            {{"/a.raw", {}}}, ""},
        DiskImageReportCase{"NumberNameSkipped", diskImageListing({diskImageEntry("7", "\"/a.raw\"")}),
                            {{"/a.raw", {}}}, ""},
        DiskImageReportCase{"NullNameSkipped", diskImageListing({diskImageEntry("null", "\"/a.raw\"")}),
                            {{"/a.raw", {}}}, ""},
        DiskImageReportCase{"AbsentNameSkipped", diskImageListing({"{\"back-file\": \"/a.raw\"}"}), {{"/a.raw", {}}},
                            ""},
        DiskImageReportCase{"ExtraMembersIgnored",
                            "{\"loopdevices\": [{\"name\": \"/dev/loop4\", \"back-file\": \"/a.raw\", \"ro\": 1}], "
                            "\"more\": true}",
                            {{"/a.raw", {"/dev/loop4"}}},
                            ""},
        // The device name bound: 128 bytes are read, 129 or 200 refuse the whole report.
        DiskImageReportCase{"Name128Bytes",
                            diskImageListing({diskImageEntry(diskImageQuoted("/dev/loop" + std::string(119, '9')),
                                                             "\"/a.raw\"")}),
                            {{"/a.raw", {"/dev/loop" + std::string(119, '9')}}},
                            ""},
        DiskImageReportCase{"Name129Bytes",
                            diskImageListing({diskImageEntry(diskImageQuoted("/dev/loop" + std::string(120, '9')),
                                                             "\"/a.raw\"")}),
                            {},
                            diskImageEntryOversized},
        DiskImageReportCase{"Name200BytesAfterGoodEntry",
                            diskImageListing({diskImageEntry("\"/dev/loop0\"", "\"/a.raw\""),
                                              diskImageEntry(diskImageQuoted("/dev/" + std::string(195, 'x')),
                                                             "\"/b.raw\"")}),
                            {},
                            diskImageEntryOversized},
        // The bound counts UTF-8 bytes, not characters: 62 two-byte letters
        // after "/dev/" are 129 bytes; 61 and a digit are 128 (and no whole disk).
        DiskImageReportCase{"Name129BytesOf67Characters",
                            diskImageListing({diskImageEntry(diskImageQuoted("/dev/" + diskImageRepeated("\xc3\xa9", 62)),
                                                             "\"/a.raw\"")}),
                            {},
                            diskImageEntryOversized},
        DiskImageReportCase{"Name128BytesOf67Characters",
                            diskImageListing({diskImageEntry(
                                diskImageQuoted("/dev/" + diskImageRepeated("\xc3\xa9", 61) + "7"), "\"/a.raw\"")}),
                            {{"/a.raw", {}}},
                            ""},
        // Entries are judged in report order, each whole before the next.
        DiskImageReportCase{"OversizedNameBeforeLaterBadBackFile",
                            diskImageListing({diskImageEntry(diskImageQuoted("/dev/" + std::string(124, '1')),
                                                             "\"/a.raw\""),
                                              diskImageEntry("\"/dev/loop1\"", "\"b.raw\"")}),
                            {},
                            diskImageEntryOversized},
        DiskImageReportCase{"BadBackFileAfterGoodEntry",
                            diskImageListing({diskImageEntry("\"/dev/loop0\"", "\"/a.raw\""),
                                              diskImageEntry("\"/dev/loop1\"", "\"/b//c.raw\"")}),
                            {},
                            diskImageEntryMalformed},
        // The backing file must be a canonical activation path.
        DiskImageReportCase{"RelativeBackFile", diskImageListing({diskImageEntry("\"/dev/loop0\"", "\"a.raw\"")}), {},
                            diskImageEntryMalformed},
        DiskImageReportCase{"TrailingSlashBackFile",
                            diskImageListing({diskImageEntry("\"/dev/loop0\"", "\"/images/\"")}), {},
                            diskImageEntryMalformed},
        DiskImageReportCase{"DotDotBackFile",
                            diskImageListing({diskImageEntry("\"/dev/loop0\"", "\"/images/../a.raw\"")}), {},
                            diskImageEntryMalformed},
        DiskImageReportCase{"RootBackFile", diskImageListing({diskImageEntry("\"/dev/loop0\"", "\"/\"")}), {},
                            diskImageEntryMalformed},
        DiskImageReportCase{"NullBackFile", diskImageListing({diskImageEntry("\"/dev/loop0\"", "null")}), {},
                            diskImageEntryMalformed},
        DiskImageReportCase{"NumberBackFile", diskImageListing({diskImageEntry("\"/dev/loop0\"", "7")}), {},
                            diskImageEntryMalformed},
        DiskImageReportCase{"ArrayBackFile", diskImageListing({diskImageEntry("\"/dev/loop0\"", "[\"/a.raw\"]")}),
                            {}, diskImageEntryMalformed},
        DiskImageReportCase{"AbsentBackFile", diskImageListing({"{\"name\": \"/dev/loop0\"}"}), {},
                            diskImageEntryMalformed},
        // The entry's backing file is judged before its device name.
        DiskImageReportCase{"BadBackFileBeforeOversizedName",
                            diskImageListing({diskImageEntry(diskImageQuoted(std::string(200, 'x')), "\"a.raw\"")}),
                            {},
                            diskImageEntryMalformed},
        // The shape of the listing.
        DiskImageReportCase{"TopLevelArray", "[]", {}, diskImageInventoryMalformed},
        DiskImageReportCase{"TopLevelNull", "null", {}, diskImageInventoryMalformed},
        DiskImageReportCase{"DeviceListNull", "{\"loopdevices\": null}", {}, diskImageInventoryMalformed},
        DiskImageReportCase{"NoDeviceList", "{}", {}, diskImageInventoryMalformed},
        DiskImageReportCase{"OtherListName", "{\"images\": []}", {}, diskImageInventoryMalformed},
        DiskImageReportCase{"DeviceListObject", "{\"loopdevices\": {}}", {}, diskImageInventoryMalformed},
        DiskImageReportCase{"EntryNotObject",
                            diskImageListing({diskImageEntry("\"/dev/loop0\"", "\"a.raw\""), "\"/dev/loop1\""}),
                            {},
                            diskImageInventoryMalformed},
        // At most 128 devices, each well formed or not.
        DiskImageReportCase{"Entries128", diskImageListing(diskImageEntries(128)), diskImageAttachments(128), ""},
        DiskImageReportCase{"Entries129", diskImageListing(diskImageEntries(129)), {}, diskImageInventoryMalformed},
        // The bound and the shape of the list are judged before any entry.
        DiskImageReportCase{"Entries129FirstWithBadBackFile", diskImageListing(diskImageEntriesFirstBad(129)), {},
                            diskImageInventoryMalformed},
        DiskImageReportCase{"Entries128FirstWithBadBackFile", diskImageListing(diskImageEntriesFirstBad(128)), {},
                            diskImageEntryMalformed}),
    [](const ::testing::TestParamInfo<DiskImageReportCase>& info) { return info.param.name; });

// Text that the JSON reader refuses must surface as JsonError with its case intact, not be turned
// into one of the malformed-inventory errors. The texts cover empty input, plain tool output, a
// second value after the first, a repeated key and a byte that is not valid UTF-8.
TEST(TrustedActivationDiskImageInventory, PassesTheJsonReadersErrorOn) {
    const std::vector<std::pair<std::string, platform::json::JsonError::Case>> texts{
        {"", platform::json::JsonError::Case::invalidJson},
        {"losetup: /dev/loop0: failed\n", platform::json::JsonError::Case::invalidJson},
        {"{\"loopdevices\": []} {}", platform::json::JsonError::Case::invalidJson},
        {"{\"loopdevices\": [], \"loopdevices\": []}", platform::json::JsonError::Case::duplicateKey},
        {"{\"loopdevices\": [{\"name\": \"/dev/loop0\", \"back-file\": \"/a\xff\"}]}",
         platform::json::JsonError::Case::invalidJson},
    };
    for (const auto& [text, expected] : texts) {
        try {
            TrustedActivationDiskImageInventory::parse(std::vector<std::uint8_t>(text.begin(), text.end()));
            // Reached only if parse returned; the text is printed because all rows share this one
            // test.
            ADD_FAILURE() << "accepted " << text;
        } catch (const platform::json::JsonError& error) {
            EXPECT_EQ(error.errorCase(), expected) << text;
        }
    }
}

TEST(TrustedActivationDiskImageInventory, ContainsOnlyTheExactImageAndItsWholeDisks) {
    TrustedActivationDiskImageInventory inventory;
    // The cartridge image is listed twice, once with a disk and once with none, and loop3 belongs
    // to the other image. The lookups below therefore need image and disk to match within a single
    // attachment, and an attachment without disks must not spoil the match.
    inventory.attachments = {{"/Trusted/cartridge.raw", {"/dev/loop2"}},
                             {"/Trusted/other.raw", {"/dev/loop3"}},
                             {"/Trusted/cartridge.raw", {}}};
    EXPECT_TRUE(inventory.contains("/Trusted/cartridge.raw", "/dev/loop2"));
    // Both values occur in the inventory, but in different attachments, so testing each of them on
    // its own would wrongly answer true.
    EXPECT_FALSE(inventory.contains("/Trusted/cartridge.raw", "/dev/loop3"));
    // The image is compared as a whole string: neither a longer path with a suffix nor, on the
    // next line, a shorter prefix may match.
    EXPECT_FALSE(inventory.contains("/Trusted/cartridge.raw (deleted)", "/dev/loop2"));
    EXPECT_FALSE(inventory.contains("/Trusted/cartridge", "/dev/loop2"));
    EXPECT_FALSE(inventory.contains("/Trusted/cartridge.raw", "/dev/loop2p1"));
    // The disks of all attachments are merged into one set; the attachment with an empty list adds
    // nothing.
    EXPECT_EQ(inventory.allWholeDisks(), (std::set<std::string>{"/dev/loop2", "/dev/loop3"}));
    EXPECT_TRUE(TrustedActivationDiskImageInventory{}.allWholeDisks().empty());
}

// GoogleTest builds a new fixture object for each test, so scripted answers and recorded calls do
// not carry over. An answer or a failure has to be set on the commands before the inventory is
// requested.
class TrustedActivationDiskImageInventoryToolTest : public ::testing::Test {
protected:
    using Termination = TrustedActivationCommandResult::Termination;
    test_support::activation_admin::ScriptedActivationCommands commands;
    // A listing that parses without error, so that in the termination test a refusal can come only
    // from how the command ended.
    const std::string listing = "{\"loopdevices\": [{\"name\": \"/dev/loop5\", \"back-file\": \"/c.raw\"}]}\n";
};

TEST_F(TrustedActivationDiskImageInventoryToolTest, RunsLosetupListingAndParsesItsOutput) {
    TrustedActivationCommandResult result;
    result.termination = Termination::exited(0);
    result.standardOutput.assign(listing.begin(), listing.end());
    // Text on standard error together with exit code 0 is no failure. It must also stay out of the
    // parsed bytes, since this line in front of or behind the listing would make the JSON invalid.
    const std::string noise = "losetup: warning\n";
    result.standardError.assign(noise.begin(), noise.end());
    commands.answer(result);

    const auto inventory = TrustedActivationDiskImageInventory::diskImageInventory(commands);
    EXPECT_EQ(inventory.attachments,
              (std::vector<TrustedActivationDiskImageInventory::Attachment>{{"/c.raw", {"/dev/loop5"}}}));
    using Call = test_support::activation_admin::ScriptedActivationCommands::Call;
    // Pins the absolute tool path and the exact arguments. The two columns asked for are the ones
    // losetup reports under the keys "name" and "back-file", which the parser reads, so changing
    // the column list breaks parsing as well.
    EXPECT_EQ(commands.calls(),
              (std::vector<Call>{{"/usr/sbin/losetup", {"--list", "--json", "--output", "NAME,BACK-FILE"}}}));
}

// Success needs both the exited case and the value 0. signalled(0) is in the list because a check
// of the value alone would take it for success, and exited(-1) because a test for positive codes
// would let it through.
TEST_F(TrustedActivationDiskImageInventoryToolTest, AnyEndButExitZeroFailsWhateverWasPrinted) {
    for (const Termination& end : {Termination::exited(1), Termination::exited(-1), Termination::signalled(9),
                                   Termination::signalled(0), Termination::timedOut(),
                                   Termination::outputLimitExceeded()}) {
        TrustedActivationCommandResult result;
        result.termination = end;
        // The output is a good listing in each round, so an implementation that parsed before
        // looking at the termination would return normally and reach the failure below.
        result.standardOutput.assign(listing.begin(), listing.end());
        commands.answer(result);
        try {
            TrustedActivationDiskImageInventory::diskImageInventory(commands);
            ADD_FAILURE() << "accepted termination " << static_cast<int>(end.terminationCase) << " " << end.value;
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error, TrustedActivationAdminError::commandFailed("disk-image attachment inventory failed"));
        }
    }
}

// An exception thrown while the command is being run must not be replaced by the general
// "inventory failed" error, or the caller would lose the actual cause.
TEST_F(TrustedActivationDiskImageInventoryToolTest, ExecutorErrorsReachTheCallerUnchanged) {
    const auto launch = TrustedActivationAdminError::commandFailed("command output drains did not terminate");
    commands.fail(std::make_exception_ptr(launch));
    try {
        TrustedActivationDiskImageInventory::diskImageInventory(commands);
        ADD_FAILURE() << "accepted";
    } catch (const TrustedActivationAdminError& error) {
        EXPECT_EQ(error, launch);
    }
    // The second failure is a standard library type, which shows that passing errors on is not
    // limited to the admin error.
    commands.fail(std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "spawn")));
    EXPECT_THROW(TrustedActivationDiskImageInventory::diskImageInventory(commands), std::system_error);
}

}  // namespace
}  // namespace orvel::sync_model
