/*
 * The tests drive RecoveryKitFile against real files in a fresh temporary home and judge it by
 * what the disk holds afterwards: the file's bytes, its mode and the names in its folder. Small
 * helpers read those three back, a scoped creation mask varies the process's surroundings, and a
 * DurableFileManager with a throwing hook or a failing flush breaks a write at a chosen point. The
 * write call reports trouble by throwing and save by answering false, so the failure cases run
 * both. The last test goes through save alone and reads the PDF back from the stored bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "OrvelMenuBar/EncryptDriveView/RecoveryKitFile.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace recovery_kit_file_tests {

using orvel::orvel_menu_bar::RecoveryKitFile;
using orvel::sync_model::DurableFileManager;
using orvel::sync_model::DurableFileStep;
using orvel::sync_model::DurableStepMoment;
using orvel::sync_model::RecoveryKitDocument;
using orvel::sync_model::RecoveryKitPDF;
using orvel::test_support::TemporaryRoots;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing kit fails the comparison
// with its expected text instead of throwing.
std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a link is measured itself and not the file it names. The mask drops the file type
// and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
mode_t modeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

// Directory order is unspecified, hence the sort. Names with a leading dot are listed too, so a
// hidden leftover of a write would show up.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The span borrows the string's bytes, so the string must outlive it. A temporary made from a
// literal lasts until the end of the full call expression, which is enough for a write.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sets the process's file creation mask for one scope.
class Umask {
public:
    // umask answers the mask it replaces, which is the only way the old one is learned here. The
    // mask belongs to the whole process, so it has to be put back.
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }

private:
    mode_t before_;
};

// Stops a write with an error at one moment of one step.
DurableFileManager failingAt(DurableFileStep step, DurableStepMoment moment) {
    // The hook compares both step and moment and lets every other call pass, so the steps before
    // the chosen one really run on the system barrier. Both values are captured by copy because
    // the manager outlives this function.
    return DurableFileManager(orvel::trusted_durability::TrustedDurabilityBarrier::system(),
                              [step, moment](DurableFileStep at, DurableStepMoment when, const fs::path&) {
                                  if (at == step && when == moment) throw std::runtime_error("stopped");
                              });
}

// The default time point is the clock's epoch, which keeps the document the same on each run.
const RecoveryKitDocument kitDocument{
    "Quillbank", "ada@example.com", std::chrono::system_clock::time_point{},
    "able acid acorn actor adapt agent agree aisle alarm album",
    "QBK1-recovery-kit-v1\nscope=5f2c7a0e9b1d4c3a8f6e2d1c0b9a8f7e\nsealed=AAAAbbbbCCCCdddd"};

// A kit written anew, or over an older file of any mode, is readable by its
// owner alone whatever the creation mask, and holds exactly the new bytes.
TEST(RecoveryKitFileTest, ANewKitIsTheOwnersAloneWhateverTheMaskAndTheOldMode) {
    struct Case {
        const char* name;
        mode_t mask;
        // Empty means that no file stands at the path before the write.
        std::optional<mode_t> oldMode;
    };
    const std::vector<Case> cases{
        {"new file, usual mask", 022, std::nullopt},
        {"new file, no mask", 0, std::nullopt},
        {"over a world-readable kit", 022, 0644},
        {"over a kit everyone may write", 0, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRoots roots("recovery-kit-file");
        const fs::path kit = roots.home() / "Quillbank Recovery Kit.pdf";
        if (c.oldMode) {
            TemporaryRoots::write(kit, "OLD KIT");
            // Set explicitly because the mode a file gets at creation depends on the mask; this
            // gives exactly 0644 or 0666.
            fs::permissions(kit, static_cast<fs::perms>(*c.oldMode));
        }
        // Declared after the roots and therefore destroyed before them: the mask covers the write
        // and the checks, while the folder is cleaned up under the old one.
        const Umask mask(c.mask);
        RecoveryKitFile::write(bytesOf("%PDF-1.5 new kit"), kit);
        EXPECT_EQ(contentsOf(kit), "%PDF-1.5 new kit");
        // A file created with 0666 and left so would show 0644 under mask 022 and 0666 under mask
        // 0, so both masks are needed to tell a deliberate 0600 from a lucky one.
        EXPECT_EQ(modeOf(kit), 0600u);
        EXPECT_EQ(namesIn(roots.home()), std::vector<std::string>{"Quillbank Recovery Kit.pdf"});
    }
}

// A write that fails at any step leaves the old kit exactly as it was
// (bytes and mode) and nothing beside it; the error reaches the caller, and
// save answers false.
TEST(RecoveryKitFileTest, AFailedWriteKeepsTheOldKit) {
    struct Case {
        const char* name;
        DurableFileManager manager;
    };
    // In the order of a write, ending just before the replace: from there on the old kit could no
    // longer be expected to survive.
    const std::vector<Case> cases{
        {"temporary created", failingAt(DurableFileStep::createTemporary, DurableStepMoment::after)},
        {"before the bytes", failingAt(DurableFileStep::writeTemporary, DurableStepMoment::before)},
        {"bytes written", failingAt(DurableFileStep::writeTemporary, DurableStepMoment::after)},
        {"before the flush", failingAt(DurableFileStep::synchronizeTemporary, DurableStepMoment::before)},
        {"flush failing",
         DurableFileManager(orvel::trusted_durability::TrustedDurabilityBarrier(
             [](int) {
                 // Here the flush itself reports failure through -1 and errno, as a system call
                 // does, rather than the hook throwing.
                 errno = EIO;
                 return -1;
             },
             [](int) {
                 errno = EIO;
                 return -1;
             }))},
        {"before the replace", failingAt(DurableFileStep::replaceTarget, DurableStepMoment::before)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRoots roots("recovery-kit-file");
        const fs::path kit = roots.home() / "Quillbank Recovery Kit.pdf";
        TemporaryRoots::write(kit, "OLD KIT");
        fs::permissions(kit, static_cast<fs::perms>(0600));
        // Both calls run before the disk is checked, so the checks below cover what either of them
        // might have left behind.
        EXPECT_ANY_THROW(RecoveryKitFile::write(bytesOf("%PDF-1.5 new kit"), kit, c.manager));
        EXPECT_FALSE(RecoveryKitFile::save(kitDocument, kit, c.manager));
        EXPECT_EQ(contentsOf(kit), "OLD KIT");
        EXPECT_EQ(modeOf(kit), 0600u);
        EXPECT_EQ(namesIn(roots.home()), std::vector<std::string>{"Quillbank Recovery Kit.pdf"});
    }
}

// Places a write cannot go: the file system refuses, and what was there stays.
TEST(RecoveryKitFileTest, RefusedPlacesStayAsTheyWere) {
    TemporaryRoots roots("recovery-kit-file");
    EXPECT_FALSE(RecoveryKitFile::save(kitDocument, roots.home() / "missing" / "kit.pdf"));
    EXPECT_FALSE(fs::exists(roots.home() / "missing"));

    const fs::path folder = roots.home() / "Kit.pdf";
    fs::create_directory(folder);
    // A file inside makes the loss of the folder visible, should a save remove or replace it.
    TemporaryRoots::write(folder / "inside.txt", "kept");
    EXPECT_FALSE(RecoveryKitFile::save(kitDocument, folder));
    EXPECT_EQ(contentsOf(folder / "inside.txt"), "kept");
    EXPECT_EQ(namesIn(roots.home()), std::vector<std::string>{"Kit.pdf"});

    // A link is replaced by the kit; the file it named is left alone.
    const fs::path target = roots.home() / "notes.txt";
    TemporaryRoots::write(target, "notes");
    const fs::path link = roots.home() / "link.pdf";
    fs::create_symlink(target, link);
    EXPECT_TRUE(RecoveryKitFile::save(kitDocument, link));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(contentsOf(target), "notes");
    // Since modeOf does not follow links, this is the mode of the new file at the link's path, not
    // that of notes.txt.
    EXPECT_EQ(modeOf(link), 0600u);
}

// The saved file is the kit's PDF: its text and its code read back, under
// the proposed name of the product's name and " Recovery Kit.pdf".
TEST(RecoveryKitFileTest, TheSavedKitReadsBack) {
    EXPECT_EQ(RecoveryKitFile::proposedName(), orvel::sync_model::Brand::productName() + " Recovery Kit.pdf");
    TemporaryRoots roots("recovery-kit-file");
    const fs::path kit = roots.home() / RecoveryKitFile::proposedName();
    ASSERT_TRUE(RecoveryKitFile::save(kitDocument, kit));
    // Kept in a named string because the span on the next line points into it until the test ends.
    const std::string saved = contentsOf(kit);
    const std::span<const std::uint8_t> pdf = bytesOf(saved);
    EXPECT_TRUE(saved.starts_with("%PDF-"));
    const std::string text = RecoveryKitPDF::text(pdf);
    EXPECT_NE(text.find("able"), std::string::npos);
    EXPECT_NE(text.find("ada@example.com"), std::string::npos);
    // Compared whole, so all three lines of the payload and the breaks between them must survive
    // the code.
    EXPECT_EQ(RecoveryKitPDF::qrPayload(pdf), kitDocument.kit);
    EXPECT_EQ(modeOf(kit), 0600u);
}

}  // namespace recovery_kit_file_tests
