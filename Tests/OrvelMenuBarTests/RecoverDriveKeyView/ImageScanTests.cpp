// Reading a code from an image: the field filled or a notice that there
// is no code, and a scan that ends late or after a failed one.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/RecoverDriveKeyView/RecoverDriveKeyViewTesting.hpp"

namespace recover_drive_key_view_tests {

std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// A PNG of under a hundred bytes whose header claims width x height pixels.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           pngChunk("IHDR", bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
           pngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) + pngChunk("IEND", "");
}

// The image chosen through the open panel: a code fills the field, replacing
// what was typed; an image without a code, or one refused by the caps, says
// so and leaves the field alone; a file that is no image changes nothing.
TEST(RecoverDriveKeyView, ScanningAnImageFillsTheFieldOrSaysItHasNoCode) {
    TemporaryRoots roots("recover-drive-key-scan");
    const fs::path withCode = codeImage(roots.folder() / "kit.png", {kitText});
    // A code whose bytes are no text first, then the kit's.
    const fs::path twoCodes = codeImage(roots.folder() / "two.png", {std::string("\xff\xfe\x80 bytes", 9), kitText});
    const fs::path blank = codeImage(roots.folder() / "blank.png", {});
    const fs::path huge = roots.folder() / "huge.png";
    TemporaryRoots::write(huge, pngClaiming(30000, 30000));
    const fs::path heavy = roots.folder() / "heavy.png";
    TemporaryRoots::write(heavy, pngClaiming(64, 64));
    // Sparse: one byte over the cap without writing the bytes.
    fs::resize_file(heavy,
                    static_cast<std::uintmax_t>(orvel::orvel_menu_bar::RecoveryImageScan::maxImageFileBytes) + 1);
    const fs::path text = roots.folder() / "notes.png";
    TemporaryRoots::write(text, "just some words, no picture");

    const std::string readNotice = "Read the recovery code from the image. It stays on this Mac.";
    const std::string noCode = "That image has no recovery code.";
    struct Case {
        const char* name;
        std::optional<fs::path> chosen;  // none: the panel is cancelled
        std::string fieldAfter;
        std::optional<std::string> notice;
    };
    const std::vector<Case> cases = {
        {"a code", withCode, kitText, readNotice},
        {"a code without text before the kit's", twoCodes, kitText, readNotice},
        {"no code", blank, "typed words", noCode},
        {"a header beyond the pixel cap", huge, "typed words", noCode},
        {"a file beyond the byte cap", heavy, "typed words", noCode},
        {"not an image", text, "typed words", std::nullopt},
        {"cancelled", std::nullopt, "typed words", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.enter("typed words");
        s.f.desktop->setChosenImageFile(c.chosen ? std::optional<std::string>(c.chosen->string()) : std::nullopt);
        s.view->scanButton()->click();
        EXPECT_EQ(s.f.desktop->imageRequests(), std::vector<std::string>{"Scan"});
        // The image is read away from the main thread; the button waits.
        EXPECT_EQ(s.view->isScanning(), c.chosen.has_value());
        EXPECT_EQ(s.view->scanButton()->isEnabled(), !c.chosen.has_value());
        s.f.settle();
        EXPECT_FALSE(s.view->isScanning());
        EXPECT_TRUE(s.view->scanButton()->isEnabled());
        EXPECT_EQ(s.fieldText(), c.fieldAfter);
        EXPECT_EQ(s.view->flow->material().value(), c.fieldAfter);
        EXPECT_EQ(s.notice(), c.notice);
        EXPECT_TRUE(s.view->recoverButton()->isEnabled());
        EXPECT_TRUE(s.recoveredMaterials().empty());
        if (c.chosen == withCode) orvel::test_support::saveWidgetScreenshot(*s.view, "recover-drive-key-scanned");
    }
}

// A later failed scan changes only the notice; a read that ends after the
// view is gone or once a recovery started changes nothing.
TEST(RecoverDriveKeyView, AScanEndingLateOrAfterAFailedOneChangesOnlyWhatItShould) {
    TemporaryRoots roots("recover-drive-key-late");
    const fs::path withCode = codeImage(roots.folder() / "kit.png", {kitText});
    const fs::path blank = codeImage(roots.folder() / "blank.png", {});
    {
        Screen s;
        s.f.desktop->setChosenImageFile(withCode.string());
        s.view->scanImage();
        s.f.settle();
        s.f.desktop->setChosenImageFile(blank.string());
        s.view->scanImage();
        s.f.settle();
        EXPECT_EQ(s.fieldText(), kitText);
        EXPECT_EQ(s.notice(), "That image has no recovery code.");
    }
    {
        // A recovery started while the image was read took the typed text.
        Screen s;
        s.f.scripted->scriptError("recover.scope", sm::DaemonError::daemonUnreachable());
        s.enter("typed words");
        s.f.desktop->setChosenImageFile(withCode.string());
        s.view->scanImage();
        s.view->recover();
        s.f.settle();
        EXPECT_EQ(s.recoveredMaterials(), std::vector<std::string>{"typed words"});
        EXPECT_EQ(s.view->flow->material().value(), "");
        s.view->tryAgain();
        s.f.settle();
        EXPECT_EQ(s.fieldText(), "");
        EXPECT_EQ(s.notice(), std::nullopt);
    }
    {
        // The view closes while the open panel is up, or while the image is
        // read.
        Screen s;
        s.f.desktop->setChosenImageFile(withCode.string());
        s.f.desktop->setWhileChoosing([&] { delete std::exchange(s.view, nullptr); });
        QPointer<QPushButton> button = s.part<QPushButton>("scan");
        button->click();
        EXPECT_TRUE(button.isNull());
        s.f.settle();
        Screen t;
        t.f.desktop->setChosenImageFile(withCode.string());
        t.view->scanImage();
        delete std::exchange(t.view, nullptr);
        t.f.settle();
    }
}

}  // namespace recover_drive_key_view_tests
