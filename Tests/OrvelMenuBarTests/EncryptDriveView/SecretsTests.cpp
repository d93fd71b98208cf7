// No recovery phrase, kit or typed word reaches the log, nor a message of
// Qt's, on any road through the panel.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QString>
#include <QTest>
#include <QToolButton>
#include <QtGlobal>

#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBarTests/EncryptDriveView/EncryptDriveViewTesting.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace encrypt_drive_view_tests {

// Qt's own messages while a test runs.
std::vector<std::string>& qtMessages() {
    static std::vector<std::string> messages;
    return messages;
}

void keepQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    qtMessages().push_back(message.toStdString());
}

// Through every road of the view (a typed key, copy, save, a failed save, a
// failed clearing, provisioning, the refresh), no phrase, kit or typed word
// reaches the log, nor a message of Qt's.
TEST_F(EncryptDriveViewTest, NoPhraseKitOrWordReachesTheLog) {
    qtMessages().clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepQtMessage);
    const std::string typed = "Secret Typed Key, 2026!";
    std::vector<std::string> secrets = {workerPhrase, workerKit, "sealed=AAAA", typed, "Typed Key"};
    for (const std::string& word : sm::RecoveryPassphrase::words(workerPhrase)) secrets.push_back(word);
    std::vector<std::string> messages;
    {
        Panel p;
        p.worker->repos.reset();
        p.prepare();
        p.button("copyKit")->click();
        p.f.desktop->setChosenSaveLocation(p.home.home.string());  // a folder: the write fails
        p.button("saveKit")->click();
        p.child<QToolButton>("advanced")->click();
        p.button("typeOwn")->click();
        QTest::keyClicks(p.child<QLineEdit>("customKey"), QString::fromStdString(typed));
        p.worker->recovery.scriptPrepare({typed, std::string(workerKit), "scope-typed"});
        p.button("useKey")->click();
        p.settle();
        p.typeWords();
        p.worker->recovery.scriptProvision({"ok", "scope-typed"});
        p.button("continue")->click();
        p.settle();
        EXPECT_EQ(p.flow().step().value(), Step::done("scope-typed"));
        for (auto& m : p.log->messages()) messages.push_back(m);
    }
    {
        Panel p(::geteuid() + 1);
        p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
        p.button("turnOn")->click();
        p.settle();
        p.button("clearAndEncrypt")->click();
        p.settle();
        for (auto& m : p.log->messages()) messages.push_back(m);
    }
    qInstallMessageHandler(previous);
    ASSERT_GE(messages.size(), 3u);  // the failed save, the refresh, the refused clearing
    messages.insert(messages.end(), qtMessages().begin(), qtMessages().end());
    for (const auto& message : messages) {
        for (const auto& secret : secrets) {
            if (secret.size() < 4) continue;
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
}

}  // namespace encrypt_drive_view_tests
