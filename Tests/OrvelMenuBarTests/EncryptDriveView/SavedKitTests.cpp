// The recovery kit saved as a PDF: readable by its owner alone, naming the
// account or else the Drive folder, with the phrase and the kit; a cancelled
// dialog or a failed write, and a view made without a home of its own.

#include <gtest/gtest.h>

#include <QImage>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBarTests/EncryptDriveView/EncryptDriveViewTesting.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/Pdf/PdfDocument.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace encrypt_drive_view_tests {

// "Save recovery kit (PDF)": the dialog proposes the product's name followed
// by " Recovery Kit.pdf"; the kit is written there readable by its owner
// alone, names the credentials file's account or else the Drive folder, and
// reads back with the phrase and the kit; "Saved the recovery kit." only
// once it is written. A cancelled dialog shows nothing; a failed write
// keeps what was there and says so.
TEST_F(EncryptDriveViewTest, SavedKitIsAPrivatePdfNamingTheAccountWithThePhraseAndKit) {
    struct Case {
        const char* name;
        std::optional<std::string> credentials;
        std::string account;
    };
    const std::vector<Case> cases = {
        {"no credentials file: the Drive folder", std::nullopt, ""},
        {"the credentials file's account",
         std::string("ORVEL_COORDINATOR_URL=https://coordinator.example\nORVEL_ACCOUNT_ID=acct-42\n"), "acct-42"},
        {"a credentials file that is no UTF-8 text: the Drive folder",
         std::string("ORVEL_COORDINATOR_URL=https://coordinator.example/\xff\xfe\nORVEL_ACCOUNT_ID=acct-42\n"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        if (c.credentials) p.home.writeCredentials(*c.credentials);
        const std::string account = c.account.empty() ? p.home.folder.string() : c.account;
        p.prepare();
        const fs::path file = p.home.home / "Kit.pdf";
        p.f.desktop->setChosenSaveLocation(file.string());
        p.button("saveKit")->click();
        p.settle();
        ASSERT_EQ(p.f.desktop->saveRequests(),
                  (std::vector<orvel::platform::workspace::RecordingDesktopWorkspace::SaveRequest>{
                      {sm::Brand::productName() + " Recovery Kit.pdf", "Save"}}));
        EXPECT_EQ(p.flow().saveNotice().value(), std::optional<std::string>("Saved the recovery kit."));
        EXPECT_TRUE(p.shows("saveNotice"));
        EXPECT_EQ(p.text("saveNotice"), "Saved the recovery kit.");
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);

        const std::string bytes = readAll(file);
        const auto document = orvel::platform::pdf::PdfDocument::open(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(document);
        const std::string text = document->text();
        EXPECT_NE(text.find(sm::Brand::productName()), std::string::npos) << text;
        EXPECT_NE(text.find(account), std::string::npos) << text;
        for (const char* word : {"Able", "acorn", "album"}) EXPECT_NE(text.find(word), std::string::npos) << word;
        if (c.account.empty()) {
            EXPECT_EQ(text.find("acct-42"), std::string::npos) << text;
        }
        if (c.credentials && !c.account.empty()) {
            const auto page = document->rasterFirstPage(1.5, 2000);
            ASSERT_TRUE(page);
            QImage image(reinterpret_cast<const uchar*>(page->bytes().data()), page->width(), page->height(),
                         static_cast<qsizetype>(page->stride()), QImage::Format_RGBA8888);
            orvel::test_support::saveTestArtifact(image.copy(), "encrypt-drive-saved-kit-page1");
        }
    }
    {
        SCOPED_TRACE("cancelled: nothing written, no notice");
        Panel p;
        p.prepare();
        p.f.desktop->setChosenSaveLocation(std::nullopt);
        p.button("saveKit")->click();
        p.settle();
        EXPECT_EQ(p.f.desktop->saveRequests().size(), 1u);
        EXPECT_EQ(p.flow().saveNotice().value(), std::nullopt);
        EXPECT_FALSE(p.shows("saveNotice"));
    }
    {
        SCOPED_TRACE("a write that fails: the old content stays, the kit can still be copied");
        Panel p;
        p.prepare();
        const fs::path taken = p.home.home / "Taken.pdf";
        fs::create_directories(taken);
        std::ofstream(taken / "inside") << "kept";
        p.f.desktop->setChosenSaveLocation(taken.string());
        p.button("saveKit")->click();
        p.settle();
        EXPECT_EQ(p.text("saveNotice"), "The recovery kit couldn\u2019t be saved. You can copy it.");
        EXPECT_EQ(readAll(taken / "inside"), "kept");
        EXPECT_TRUE(p.button("copyKit")->isEnabled());
        EXPECT_TRUE(p.log->contains("the recovery kit could not be saved"));
    }
    {
        SCOPED_TRACE("the dropdown left the panel while the dialog was open: nothing written");
        Panel p;
        p.prepare();
        const fs::path file = p.home.home / "Late.pdf";
        p.f.desktop->setChosenSaveLocation(file.string());
        p.f.desktop->setWhileChoosing([&] { delete p.view.data(); });
        p.button("saveKit")->click();
        p.settle();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(p.worker->recovery.calls(Scripted::discardMethod).size(), 1u);
    }
}

// The view made with the store, the folder and the project alone finds the
// home in HOME; given a home that is no absolute path, it still saves the
// kit (naming the Drive folder) and clears nothing.
TEST_F(EncryptDriveViewTest, WithoutAGivenHomeTheKitIsStillSavedAndNothingIsCleared) {
    struct Case {
        const char* name;
        bool threeArguments;  // else a relative home
        bool namesTheAccount;
    };
    const std::vector<Case> cases = {
        {"store, folder and project alone: the home from HOME", true, true},
        {"a relative home", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.home.writeCredentials("ORVEL_ACCOUNT_ID=acct-42\n");
        delete p.view.data();
        p.settle();
        const char* previousHome = std::getenv("HOME");
        const std::optional<std::string> savedHome = previousHome ? std::optional<std::string>(previousHome) : std::nullopt;
        ::setenv("HOME", p.home.home.c_str(), 1);
        if (c.threeArguments) {
            p.view = new EncryptDriveView(p.f.store, p.home.folder.string(), std::nullopt);
        } else {
            auto environment = p.environment(::geteuid());
            environment.home = "relative/home";
            p.view = new EncryptDriveView(p.f.store, p.home.folder.string(), std::nullopt, environment);
        }
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        p.view->show();
        p.settle();
        p.prepare();
        const fs::path file = p.home.root / "Kit.pdf";
        p.f.desktop->setChosenSaveLocation(file.string());
        p.button("saveKit")->click();
        p.settle();
        EXPECT_EQ(p.text("saveNotice"), "Saved the recovery kit.");
        const std::string bytes = readAll(file);
        const auto document = orvel::platform::pdf::PdfDocument::open(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(document);
        EXPECT_EQ(document->text().find("acct-42") != std::string::npos, c.namesTheAccount) << document->text();
        if (!c.namesTheAccount) {
            EXPECT_NE(document->text().find(p.home.folder.string()), std::string::npos) << document->text();
            // Nothing is known to be safe to clear.
            p.worker->recovery.scriptProvisionFailure(
                std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
            p.typeWords();
            p.button("continue")->click();
            p.settle();
            ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
            p.button("clearAndEncrypt")->click();
            p.settle();
            EXPECT_EQ(p.flow().step().value(),
                      Step::failed("Reset failed: directory-removal-home-folder-unknown: " + p.home.folder.string()));
            EXPECT_TRUE(p.f.desktop->trashed().empty());
        }
    }
}

}  // namespace encrypt_drive_view_tests
