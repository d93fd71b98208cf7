#pragma once

// What the recover-drive-key view's tests share: the texts as the user
// reads and hears them, the view of one Drive folder over a store with
// hand-stepped executors, and image files with codes drawn in them.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/RecoverDriveControl.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoverDriveKeyView.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoveryMaterialField.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/EncryptedScopeResults.hpp"
#include "Platform/Log/Logger.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace recover_drive_key_view_tests {

using orvel::orvel_menu_bar::RecoverDriveKeyView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::platform::log::CapturingSink;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
using orvel::test_support::TemporaryRoots;
namespace fs = std::filesystem;
namespace sm = orvel::sync_model;

constexpr const char* drivePath = "/home/tester/Secret Drive";
constexpr const char* kitText = "QBK1-recovery-kit-v1\nscope=scope-7\nsealed=AAAAbbbbCCCCdddd";
constexpr const char* rejected = "That recovery key doesn't open this Drive. Nothing was changed.";


inline std::string qt(const QString& text) { return text.toStdString(); }

inline sm::RepoStatus project(const std::string& id) {
    sm::RepoStatus repo;
    repo.repoID = id;
    repo.name = "Project " + id;
    repo.localPath = "/home/tester/" + id;
    return repo;
}


// The view of one Drive folder over a store with hand-stepped executors, at
// the dropdown's width; its close action counts. Worker calls with no reply
// scripted fail at once as an unreachable worker.
struct Screen {
    Screen() {
        orvel::test_support::offscreenApplication();
        f.scripted->holdUnscriptedCalls(false);
        RecoverDriveKeyView::Options options;
        options.log = orvel::platform::log::Logger(log, std::string(RecoverDriveKeyView::logSubsystem),
                                                   std::string(RecoverDriveKeyView::logCategory));
        view = new RecoverDriveKeyView(f.store, drivePath, [closes = closes] { ++*closes; }, nullptr, options);
        view->setFixedWidth(360);
        view->show();
        f.settle();
    }
    // Tasks still queued (a worker call a test left waiting) run to their
    // end, as they would in the application.
    ~Screen() {
        delete view;
        f.settle();
    }

    // Puts `text` in the field as a paste or an edit does, and lets the
    // flow take it.
    void enter(const std::string& text) {
        view->materialField()->setText(QString::fromStdString(text));
        f.settle();
    }
    // Presses Recover and runs the main thread only: the worker call waits.
    void startRecovery() {
        view->recover();
        f.main->runAll();
    }
    std::vector<std::string> recoveredMaterials() const {
        std::vector<std::string> sent;
        for (const auto& call : f.scripted->calls("recover.scope")) {
            EXPECT_EQ(call.arguments.value("path", std::string()), drivePath);
            sent.push_back(call.arguments.value("recoveryMaterial", std::string()));
        }
        return sent;
    }
    std::size_t listings() const { return f.scripted->callCount("repo.list"); }
    std::string fieldText() const { return qt(view->materialField()->text()); }
    template <class T = QWidget>
    T* part(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    // The whole notice shown (the label may show it cut to its width).
    std::optional<std::string> notice() const {
        auto* label = part<QLabel>("notice");
        if (!label->isVisible()) return std::nullopt;
        return qt(label->property("fullText").toString());
    }
    bool logMentions(const std::string& secret) const {
        for (const auto& record : log->records()) {
            if (record.message.find(secret) != std::string::npos) return true;
        }
        return false;
    }

    StoreFixture f;
    const std::shared_ptr<CapturingSink> log = std::make_shared<CapturingSink>();
    const std::shared_ptr<int> closes = std::make_shared<int>(0);
    RecoverDriveKeyView* view = nullptr;
};

// An image file of `width` by `height` grey pixels with the code of each of
// `texts` drawn side by side from the left, `side` pixels wide.
inline fs::path codeImage(const fs::path& file, const std::vector<std::string>& texts, int side = 300) {
    QImage canvas(static_cast<int>(texts.size() + 1) * (side + 40), side + 80, QImage::Format_RGB32);
    canvas.fill(qRgb(235, 235, 235));
    QPainter painter(&canvas);
    int x = 40;
    for (const std::string& text : texts) {
        const auto code = sm::RecoveryQR::image(text, side);
        EXPECT_TRUE(code);
        const QImage drawn(code->bytes().data(), code->width(), code->height(),
                           static_cast<qsizetype>(code->stride()), QImage::Format_RGBA8888_Premultiplied);
        painter.drawImage(x, 40, drawn);
        x += side + 40;
    }
    painter.end();
    EXPECT_TRUE(canvas.save(QString::fromStdString(file.string()), "PNG")) << file;
    return file;
}

}  // namespace recover_drive_key_view_tests
