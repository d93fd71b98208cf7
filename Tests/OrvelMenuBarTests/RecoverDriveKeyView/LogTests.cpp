// The log: no material or code in any line, and what happened logged.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/RecoverDriveKeyView/RecoverDriveKeyViewTesting.hpp"

namespace recover_drive_key_view_tests {

// Neither the material, the code read from an image nor a worker's message
// that repeats them reaches a log line; the view does log what happened.
TEST(RecoverDriveKeyView, NoMaterialOrCodeInAnyLogLine) {
    TemporaryRoots roots("recover-drive-key-log");
    const std::string typed = "correct horse battery staple umbrella";
    const std::string scanned = std::string(kitText) + "-scanned";
    const fs::path withCode = codeImage(roots.folder() / "kit.png", {scanned});
    std::vector<std::string> qtMessages;
    // A Qt message handler is a plain function pointer, so the lambda cannot capture; it reaches
    // the local vector through this static pointer.
    static std::vector<std::string>* sink = nullptr;
    sink = &qtMessages;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { sink->push_back(message.toStdString()); });

    Screen s;
    // Replies are used in order: the first attempt fails with an error that quotes the typed
    // words, the second succeeds.
    s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("bad_request: " + typed));
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    s.enter(typed);
    s.view->recover();
    s.f.settle();
    // Recover sends nothing from the failed screen, so the form must come back before the second
    // attempt.
    s.view->tryAgain();
    s.f.desktop->setChosenImageFile(withCode.string());
    s.view->scanImage();
    s.f.settle();
    ASSERT_EQ(s.fieldText(), scanned);
    s.view->recover();
    s.f.settle();
    s.view->finish();
    s.f.settle();
    // Restored while qtMessages still exists, since the handler writes through a pointer to it.
    qInstallMessageHandler(previous);

    // Both secrets did reach the worker, so their absence from the logs means something.
    EXPECT_EQ(s.recoveredMaterials(), (std::vector<std::string>{typed, scanned}));
    // With no records, the loops below would pass without checking anything.
    EXPECT_GE(s.log->records().size(), 3u);
    // The two fragments catch a partial leak, such as one line of the kit or one typed word.
    for (const std::string& secret : {typed, scanned, std::string("sealed=AAAAbbbbCCCCdddd"), std::string("horse")}) {
        EXPECT_FALSE(s.logMentions(secret)) << secret;
        for (const std::string& line : qtMessages) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    for (const auto& record : s.log->records()) {
        EXPECT_EQ(record.subsystem, "com.vorne.orvel.app");
        EXPECT_EQ(record.message.find(drivePath), std::string::npos) << record.message;
    }
    EXPECT_TRUE(s.log->contains("recovered"));
    EXPECT_TRUE(s.log->contains("failed"));
}

}  // namespace recover_drive_key_view_tests
