/*
 * Tests how mount-table text becomes snapshots and how the one trusted mount is picked from them.
 * Scripted readers and a temporary proc directory feed known tables through the line decoder, the
 * table decoder and the inventory that repeats its reads until two agree; one test reads the table
 * of the running process. exactMount is tested on snapshots built by hand. Errors are compared as
 * whole values, so malformed text, exceeded bounds and a mismatched mount must stay
 * distinguishable.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTable.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableDecoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableInventory.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProcMountTableReader.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model {
namespace {

class TrustedActivationMountTableTest : public ::testing::Test {
public:
    using Error = TrustedActivationAdminError;
    using Snapshot = TrustedActivationMountSnapshot;
    using Table = TrustedActivationMountTable;
    using Decoding = TrustedActivationMountTableDecoding;

    static TrustedActivationDeviceProbe device() {
        return test_support::activation_admin::sampleDevice(test_support::activation_admin::samplePlan());
    }
    // By default this is a mount that exactMount accepts; tests change one property at a time to
    // see it refused.
    static Snapshot trustedSnapshot(std::uint64_t flags = Table::requiredFlags) {
        return Snapshot{"/Volumes/Quillbank", device().bsdWholeDisk, "quillbank-t", flags, 7, 7};
    }
    // Returns the error so that a test can compare its message as well as its type. Other
    // exception types pass through and fail the test. If nothing is thrown, the failure is
    // recorded and an unrelated error is returned, so the caller's comparison can still run.
    static Error errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "no TrustedActivationAdminError was thrown";
        return Error::executorDisabled();
    }
    static Error malformed() { return Error::poisoned("mount table string is malformed"); }
    static Error capacity() { return Error::commandFailed("mount table inventory reached its bounded capacity"); }
};

// A mount-table reader answering from a script, one text per read.
class TrustedActivationScriptedMountTableReader final : public TrustedActivationMountTableReading {
public:
    explicit TrustedActivationScriptedMountTableReader(std::deque<std::string> reads) : reads_(std::move(reads)) {}
    std::string readMountTable() override {
        // Counted before the check for an empty script, so a read too many shows in the count as
        // well. The logic_error is not caught by errorOf.
        ++readCount;
        if (reads_.empty()) throw std::logic_error("more mount-table reads than scripted");
        std::string text = std::move(reads_.front());
        reads_.pop_front();
        return text;
    }
    int readCount = 0;

private:
    std::deque<std::string> reads_;
};

// For id 2 and "/a" this gives "2 1 8:1 / /a rw,relatime shared:1 - ext4 /dev/sda1 rw" and a line
// feed. The line feed is part of the entry because decodeTable refuses an unterminated line. The
// texts are inserted without escaping, so a mount point passed here must not contain spaces or
// backslashes.
std::string mountTableTestLine(int id, const std::string& mountPoint, const std::string& type = "ext4",
                               const std::string& source = "/dev/sda1") {
    return std::to_string(id) + " 1 8:1 / " + mountPoint + " rw,relatime shared:1 - " + type + " " + source +
           " rw\n";
}

TEST_F(TrustedActivationMountTableTest, ExactMountAcceptsOnlyTheOneTrustedMountWithItsFlags) {
    const Snapshot other{"/", "/dev/sda1", "ext4", 0x1000, 8, 1};
    // A mount below the trusted point has its own mount point and must not count as a second claim
    // on it.
    const Snapshot nested{"/Volumes/Quillbank/inner", "/dev/sda2", "quillbank-t", Table::requiredFlags, 8, 2};
    struct Case {
        std::string name;
        std::vector<Snapshot> snapshots;
        std::optional<Snapshot> expected;
        std::optional<Error> error;
    };
    // These bits lie outside the required mask. They must neither cause a refusal nor be removed
    // from the returned snapshot.
    const Snapshot extra = trustedSnapshot(Table::requiredFlags | 0x40 | 0x800 | 0x1000 | 0x2000 | (1ull << 40));
    Snapshot wrongSource = trustedSnapshot();
    wrongSource.source = "/dev/loop70";
    Snapshot wrongType = trustedSnapshot();
    // The type as the kernel writes it. The decoder strips the "fuse." prefix, so a snapshot that
    // still carries it does not match.
    wrongType.fileSystemType = "fuse.quillbank-t";
    Snapshot trailingSlash = trustedSnapshot();
    // Mount points are compared as exact texts, so this entry counts as no mount at the point and
    // not as a mismatched one.
    trailingSlash.mountPoint = "/Volumes/Quillbank/";
    const Error mismatched = Error::poisoned("trusted mount table identity is mismatched");
    // A missing mount is an ordinary empty result, while a wrong mount is an error. The number of
    // claims is judged before their identity: with two entries at the point the "multiple
    // filesystems" error is expected even when the first entry also has the wrong source. In the
    // "missing sync" case, 0x40e is 0x41e without the 0x10 bit.
    const std::vector<Case> cases = {
        {"exact flags", {other, trustedSnapshot(), nested}, trustedSnapshot(), std::nullopt},
        {"extra bits", {extra}, extra, std::nullopt},
        {"no mount at the point", {other, nested, trailingSlash}, std::nullopt, std::nullopt},
        {"empty table", {}, std::nullopt, std::nullopt},
        {"read-only", {trustedSnapshot(Table::requiredFlags | Table::readOnlyFlag)}, std::nullopt, mismatched},
        {"missing noatime", {trustedSnapshot(Table::requiredFlags & ~Table::noAccessTimeFlag)}, std::nullopt,
         mismatched},
        {"missing sync", {trustedSnapshot(0x40e)}, std::nullopt, mismatched},
        {"no flags", {trustedSnapshot(0)}, std::nullopt, mismatched},
        {"another source", {wrongSource}, std::nullopt, mismatched},
        {"undecoded type", {wrongType}, std::nullopt, mismatched},
        {"two mounts at the point", {trustedSnapshot(), other, trustedSnapshot()}, std::nullopt,
         Error::poisoned("multiple filesystems claim the trusted mount point")},
        {"two mounts, one wrong", {wrongSource, trustedSnapshot()}, std::nullopt,
         Error::poisoned("multiple filesystems claim the trusted mount point")},
    };
    for (const Case& c : cases) {
        if (c.error) {
            EXPECT_EQ(errorOf([&] { Table::exactMount(c.snapshots, "/Volumes/Quillbank", device()); }), *c.error)
                << c.name;
        } else {
            EXPECT_EQ(Table::exactMount(c.snapshots, "/Volumes/Quillbank", device()), c.expected) << c.name;
        }
    }
    // 0x41e is nosuid 0x2, nodev 0x4, noexec 0x8, sync 0x10 and noatime 0x400. The mask adds the
    // read-only bit 0x1, so that bit is examined and has to be clear.
    EXPECT_EQ(Table::requiredFlags, 0x41eu);
    EXPECT_EQ(Table::requiredFlagsMask, 0x41fu);
}

TEST_F(TrustedActivationMountTableTest, DecodesAMountInfoLineIntoItsSnapshot) {
    struct Case {
        std::string line;
        Snapshot expected;
    };
    // Flags come from both option fields, each with its own words. In the second case the mount
    // options give 0x2 + 0x4 + 0x8 + 0x400 = 0x40e, and sync from the super options adds 0x10,
    // making 0x41e. A ro in either field sets 0x1. Any number of optional fields may stand before
    // the lone "-", and the device numbers come from the third field. The subtype after "fuse." or
    // "fuseblk." replaces the type.
    const std::vector<Case> cases = {
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         {"/mnt2", "/dev/root", "ext3", 0x400, 98, 0}},
        {"612 29 7:3 / /Volumes/Quillbank rw,nosuid,nodev,noexec,noatime - fuseblk.quillbank-t /dev/loop3 "
         "rw,sync,user_id=0,group_id=0",
         {"/Volumes/Quillbank", "/dev/loop3", "quillbank-t", 0x41e, 7, 3}},
        {"613 29 0:55 / /Volumes/Quillbank rw,nosuid,nodev,noexec,noatime shared:4 master:2 - fuse.quillbank-t "
         "/dev/loop3 ro,sync",
         {"/Volumes/Quillbank", "/dev/loop3", "quillbank-t", 0x41f, 0, 55}},
        {"1 0 0:1 / /run ro,nodiratime,relatime,nosymfollow - tmpfs tmpfs rw,mand",
         {"/run", "tmpfs", "tmpfs", 0x1 | 0x800 | 0x1000 | 0x2000 | 0x40, 0, 1}},
        // A bare "fuse" type and an empty subtype stay as written.
        {"2 1 0:2 / /a rw - fuse /dev/fuse rw", {"/a", "/dev/fuse", "fuse", 0, 0, 2}},
        {"2 1 0:2 / /a rw - fuse. x rw", {"/a", "x", "fuse.", 0, 0, 2}},
        {"2 1 0:2 / /a rw - fusectl.x x rw", {"/a", "x", "fusectl.x", 0, 0, 2}},
        // The four escapes, in the mount point, the source and the type.
        {"3 1 4095:1048575 / /Volumes/My\\040Disk\\011tab\\012nl\\134bs rw - odd\\040type src\\134x rw",
         {"/Volumes/My Disk\ttab\nnl\\bs", "src\\x", "odd type", 0, 4095, 1048575}},
        // A file system's own options may escape further bytes in octal
        // (overlay writes ":" in its layers as "\072", options write "," and
        // "=" as "\054" and "\075"); they are looked through, not decoded.
        {"5 1 0:40 / /var/lib/c/merged rw,nosuid - overlay overlay "
         "rw,lowerdir=/l/a\\072b:/l/c,upperdir=/u/x\\054y,x\\075y=1,sync,workdir=/w\\134\\040",
         {"/var/lib/c/merged", "overlay", "overlay", 0x2 | 0x10, 0, 40}},
        // Option words inside other words or in the wrong field do not count.
        {"4 1 8:1 / /b rw,errors=noexec,sync - ext4 /dev/sda1 rw,noatime,nosuid",
         {"/b", "/dev/sda1", "ext4", 0, 8, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(Decoding::decodeLine(c.line), c.expected) << c.line;
}

TEST_F(TrustedActivationMountTableTest, RefusesMalformedLinesAndEscapes) {
    // 1 + 4096 = 4097 bytes, one more than a decoded text may have.
    const std::string longText = "/" + std::string(4096, 'a');
    // Each line departs from a valid one, and all must give the same error. Fields that do not
    // reach the snapshot, such as the mount ID, the root and the optional fields, are checked too.
    // Octal escapes beyond the usual four are tolerated in the super options alone, and even there
    // they need three octal digits.
    const std::vector<std::string> lines = {
        "",
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 ext3 /dev/root rw",           // no separator
        "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root",                             // no super options
        "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw extra",                    // a field too many
        "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw ",                         // trailing space
        "36 35 98:0 /mnt1  /mnt2 rw - ext3 /dev/root rw",                          // an empty field
        "36 35 98:0 /mnt1 /mnt2 rw -  /dev/root rw",                              // an empty type
        "36 35 98:0 /mnt1 /mnt2 rw - ext3  rw",                                   // an empty source
        "36 35 980 /mnt1 /mnt2 rw - ext3 /dev/root rw",                           // device without colon
        "36 35 98:x /mnt1 /mnt2 rw - ext3 /dev/root rw",                          // device not decimal
        "36 35 1234567890:0 /mnt1 /mnt2 rw - ext3 /dev/root rw",                  // device too large
        "x 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw",                           // mount ID not decimal
        "36 35 98:0 /mnt1 /mnt\\041 rw - ext3 /dev/root rw",                      // an unknown escape
        "36 35 98:0 /mnt1 /mnt\\04 rw - ext3 /dev/root rw",                       // a short escape
        "36 35 98:0 /mnt1 /mnt\\ rw - ext3 /dev/root rw",                         // a lone backslash
        "36 35 98:0 /mnt1 /mnt\\000 rw - ext3 /dev/root rw",                      // an escaped zero byte
        "36 35 98:0 /mnt\\x /mnt2 rw - ext3 /dev/root rw",                        // bad escape in the root
        "36 35 98:0 /mnt1 /mnt2 rw\\1 - ext3 /dev/root rw",                       // bad escape in options
        "36 35 98:0 /mnt1 /mnt2 rw sh\\ared:1 - ext3 /dev/root rw",               // bad escape, optional field
        "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw,x=\\9",                    // bad escape, super options
        "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw,x=\\058",                  // not octal, super options
        "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw,x=\\05",                   // short, super options
        "36 35 98:0 /mnt1 /mnt2 rw,x\\054y - ext3 /dev/root rw",                  // octal in mount options
        "36 35 98:0 /mnt1 /mn\\072t rw - ext3 /dev/root rw",                      // octal in a text
        "36 35 98:0 /mnt1 /mnt\xff rw - ext3 /dev/root rw",                       // not UTF-8
        std::string("36 35 98:0 /mnt1 /mnt\0x rw - ext3 /dev/root rw", 44),      // a zero byte
        "36 35 98:0 /mnt1 " + longText + " rw - ext3 /dev/root rw",               // 4097 bytes
        "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root\\040" + std::string(4094, 'a') + " rw",
    };
    for (const std::string& line : lines)
        EXPECT_EQ(errorOf([&] { Decoding::decodeLine(line); }), malformed()) << line;
    // 4096 decoded bytes are still a text.
    const std::string mostText = "/" + std::string(4095, 'a');
    EXPECT_EQ(Decoding::decodeLine("1 0 8:1 / " + mostText + " rw - ext4 /dev/sda1 rw").mountPoint, mostText);
    // Decoding is a single pass: "\134" becomes a backslash and the following "040" stays as it
    // is. A second pass would turn the result into a space.
    EXPECT_EQ(Decoding::mountTableString("\\134040"), "\\040");
}

TEST_F(TrustedActivationMountTableTest, DecodesWholeTablesWithinTheirEntryBound) {
    std::string full;
    // Fills the table to its limit with 4096 entries, "/m0" to "/m4095"; the first and last are
    // checked to show that order is kept.
    for (int i = 0; i < 4096; ++i) full += mountTableTestLine(i + 2, "/m" + std::to_string(i));
    const auto snapshots = Decoding::decodeTable(full);
    ASSERT_EQ(snapshots.size(), 4096u);
    EXPECT_EQ(snapshots.front().mountPoint, "/m0");
    EXPECT_EQ(snapshots.back().mountPoint, "/m4095");
    // The extra line is well formed, so the refusal must name the capacity and not malformed text.
    EXPECT_EQ(errorOf([&] { Decoding::decodeTable(full + mountTableTestLine(9999, "/more")); }), capacity());
    // An empty text is a valid table without entries, unlike an empty line inside a table.
    EXPECT_TRUE(Decoding::decodeTable("").empty());
    // A last line without its line feed, or an empty line.
    EXPECT_EQ(errorOf([&] { Decoding::decodeTable("1 0 8:1 / / rw - ext4 /dev/sda1 rw"); }), malformed());
    EXPECT_EQ(errorOf([&] { Decoding::decodeTable(mountTableTestLine(2, "/a") + "\n"); }), malformed());
    // The first malformed line aborts the whole table.
    EXPECT_EQ(errorOf([&] { Decoding::decodeTable(mountTableTestLine(2, "/a") + "2 1 8:1 / /\\9 rw - x y rw\n"); }),
              malformed());
}

TEST_F(TrustedActivationMountTableTest, InventoryTakesATableOnlyWhenTwoReadsAgree) {
    // Each table extends the one before it, so a, b and c have one, two and three entries and the
    // entry count tells which was accepted.
    const std::string a = mountTableTestLine(2, "/a");
    const std::string b = a + mountTableTestLine(3, "/b");
    const std::string c = b + mountTableTestLine(4, "/c");
    struct Case {
        std::string name;
        std::deque<std::string> reads;
        std::optional<std::size_t> entries;  // nothing: "mount table remained unstable"
        int readCount;
    };
    // An attempt is a pair of reads, and there are at most three. In {a, b, c, c} the first pair
    // differs and the second agrees, giving three entries after four reads. Equal neighbours from
    // different attempts do not count: in {a, b, b, c, c, a} reads two and three agree, as do four
    // and five, yet the pairs a-b, b-c and c-a all differ.
    const std::vector<Case> cases = {
        {"stable at once", {b, b}, 2, 2},
        {"stable on the second attempt", {a, b, c, c}, 3, 4},
        {"stable on the third attempt", {a, b, b, c, c, c}, 3, 6},
        {"never stable", {a, b, a, b, a, b}, std::nullopt, 6},
        {"each attempt differs", {a, b, b, c, c, a}, std::nullopt, 6},
    };
    for (const Case& c : cases) {
        TrustedActivationScriptedMountTableReader reader(c.reads);
        if (c.entries) {
            EXPECT_EQ(boundedMountTableInventory(reader).size(), *c.entries) << c.name;
        } else {
            EXPECT_EQ(errorOf([&] { boundedMountTableInventory(reader); }),
                      Error::commandFailed("mount table remained unstable"))
                << c.name;
        }
        // Checked for failures too, so the inventory may neither stop early nor try a fourth time.
        EXPECT_EQ(reader.readCount, c.readCount) << c.name;
    }
}

class TrustedActivationProcMountTableTest : public TrustedActivationMountTableTest {
public:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/mount-table-proc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        procRoot_ = pattern;
        // Creates the folder but not mountinfo itself, so a test starts with a table that cannot
        // be read.
        std::filesystem::create_directories(procRoot_ / "self");
    }
    void TearDown() override {
        // The error_code overload reports a failed removal without throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(procRoot_, ignored);
    }
    void writeMountInfo(const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before a reader opens it. Truncation removes what an earlier call wrote.
        std::ofstream(procRoot_ / "self" / "mountinfo", std::ios::binary | std::ios::trunc) << text;
    }

    std::filesystem::path procRoot_;
};

TEST_F(TrustedActivationProcMountTableTest, ReadsTheInjectedTableUpToItsByteBound) {
    // Nothing has been written yet, so this is the error for a missing file.
    EXPECT_EQ(errorOf([&] { boundedMountTableInventory(procRoot_); }),
              Error::commandFailed("mount table inventory is unavailable or oversized"));

    const std::string line = mountTableTestLine(2, "/Volumes/Quillbank", "fuseblk.quillbank-t", "/dev/loop3");
    writeMountInfo(mountTableTestLine(1, "/") + line);
    const auto snapshots = boundedMountTableInventory(procRoot_);
    ASSERT_EQ(snapshots.size(), 2u);
    // The helper's line carries relatime and no other flag word, hence 0x1000, and its device is
    // 8:1.
    EXPECT_EQ(snapshots[1], (Snapshot{"/Volumes/Quillbank", "/dev/loop3", "quillbank-t", 0x1000, 8, 1}));

    // Exactly the byte bound is read whole; one byte more is refused.
    TrustedActivationProcMountTableReader reader(procRoot_);
    // This text is no valid table, so the exact bound is tested on the reader itself; the
    // inventory would go on to decode it and refuse it as malformed.
    writeMountInfo(std::string(Decoding::maximumBytes, 'x'));
    EXPECT_EQ(reader.readMountTable().size(), Decoding::maximumBytes);
    writeMountInfo(std::string(Decoding::maximumBytes + 1, 'x'));
    EXPECT_EQ(errorOf([&] { reader.readMountTable(); }), capacity());
    // One byte over the bound is refused while reading, before decoding, so the inventory reports
    // the capacity and not a malformed text.
    EXPECT_EQ(errorOf([&] { boundedMountTableInventory(procRoot_); }), capacity());
}

TEST_F(TrustedActivationProcMountTableTest, ThisProcessTableDecodesAndNamesItsRoot) {
    // Without an argument the inventory reads the table of the running system.
    const auto snapshots = boundedMountTableInventory();
    ASSERT_FALSE(snapshots.empty());
    struct stat rootStatus {};
    // st_dev of a file inside proc is the device of the proc file system itself, which the table
    // entry for "/proc" must carry.
    ASSERT_EQ(::stat("/proc/self/mountinfo", &rootStatus), 0);
    bool procFound = false;
    for (const Snapshot& snapshot : snapshots)
        if (snapshot.mountPoint == "/proc" && snapshot.identifiesDevice(rootStatus.st_dev)) procFound = true;
    EXPECT_TRUE(procFound);
}

TEST_F(TrustedActivationMountTableTest, SnapshotIdentifiesTheDeviceOfItsMajorAndMinor) {
    const Snapshot snapshot{"/", "/dev/loop3", "quillbank-t", 0, 7, 3};
    EXPECT_TRUE(snapshot.identifiesDevice(makedev(7, 3)));
    EXPECT_FALSE(snapshot.identifiesDevice(makedev(7, 4)));
    EXPECT_FALSE(snapshot.identifiesDevice(makedev(3, 7)));
    // Minor 3 + 256 = 259 has the same low byte as 3, so a comparison cut to eight bits would
    // wrongly match.
    EXPECT_FALSE(snapshot.identifiesDevice(makedev(7, 3 + (1u << 8))));
    // Major 0 is an ordinary value here, used for file systems without a block device of their
    // own.
    const Snapshot fuse{"/", "/dev/loop3", "quillbank-t", 0, 0, 55};
    EXPECT_TRUE(fuse.identifiesDevice(makedev(0, 55)));
    // Converted to unsigned, -1 becomes 0xffffffff and would equal this major, so a negative
    // number must be refused before such a conversion.
    EXPECT_FALSE((Snapshot{"/", "x", "y", 0, -1, 3}).identifiesDevice(makedev(0xffffffffu, 3)));
}

}  // namespace
}  // namespace orvel::sync_model
