// The published fields: each operation writes only its own, in order.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

// Each case is arranged, then recorded, acted on and settled, and the list of written field names
// must match exactly. An extra write, a missing one or a swapped order fails the case, so a new
// field written by an operation has to be added here.
TEST_F(EncryptDriveFlowTest, EachOperationWritesOnlyItsOwnFieldsInOrder) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(EncryptDriveFlowTest&)> arrange;
        std::function<void(EncryptDriveFlowTest&)> act;
        Names writes;
    };
    const auto none = [](EncryptDriveFlowTest&) {};
    const auto prepared = [](EncryptDriveFlowTest& t) { t.prepareWorkerPhrase("scope-1"); };
    const auto confirmed = [](EncryptDriveFlowTest& t) {
        t.prepareWorkerPhrase("scope-1");
        t.confirmWords();
    };
    // The group written when the flow takes on a phrase. The step comes last, so whoever reacts to
    // it finds the phrase, the kit and the confirmation already in place.
    const Names preparing = {"recoveryPhrase", "kit", "confirmation", "step"};
    const auto then = [](Names first, const Names& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    // A successful begin makes 2 + 4 + 4 = 10 writes: the mode and the notice, the group for the
    // generated phrase, and the group again for the worker's answer.
    const std::vector<Case> cases = {
        {"begin", none,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepare({workerPhrase, "KIT", "scope-1"});
             t.flow->begin();
         },
         then(then({"customPhraseMode", "saveNotice"}, preparing), preparing)},
        {"begin over a prepared scope", prepared,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptPrepare({workerPhrase, "KIT", "scope-2"});
             t.flow->begin();
         },
         then(then({"customPhraseMode", "saveNotice"}, preparing), preparing)},
        {"begin refused", none,
         [](EncryptDriveFlowTest& t) {
             // A refusal brings no new phrase, so only the step follows the first group: 2 + 4 + 1
             // = 7 writes.
             t.client->scriptPrepareFailure(std::make_exception_ptr(DaemonProtocolError::repoNotEmpty()));
             t.flow->begin();
         },
         then({"customPhraseMode", "saveNotice"}, then(preparing, {"step"}))},
        {"useCustomPhrase", none, [](EncryptDriveFlowTest& t) { t.flow->useCustomPhrase("my own words"); },
         {"customPhraseMode", "recoveryPhrase", "kit", "saveNotice", "confirmation"}},
        {"prepareCustom", [](EncryptDriveFlowTest& t) { t.flow->useCustomPhrase("my own words"); },
         [](EncryptDriveFlowTest& t) {
             // Unlike begin, prepareCustom leaves the save notice alone, which useCustomPhrase has
             // already written: 1 + 4 + 4 = 9 writes.
             t.client->scriptPrepare({"My own words", "KIT", "scope-1"});
             t.flow->prepareCustom();
         },
         then(then({"customPhraseMode"}, preparing), preparing)},
        {"provision", confirmed,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptProvision({"ok", "scope-1"});
             t.flow->provision();
         },
         {"step", "step"}},
        {"resetAndRetry", confirmed,
         [](EncryptDriveFlowTest& t) {
             t.client->scriptProvision({"ok", "scope-1"});
             // Emptying the folder first costs one step write more than provisioning alone.
             t.flow->resetAndRetry([] {});
         },
         {"step", "step", "step"}},
        {"discardIfUnprovisioned", prepared, [](EncryptDriveFlowTest& t) { t.flow->discardIfUnprovisioned(); }, {}},
        {"setConfirmationFirst", prepared,
         [](EncryptDriveFlowTest& t) { t.flow->setConfirmationFirst("ab", true); }, {"confirmation"}},
        {"setConfirmationSecond", prepared,
         [](EncryptDriveFlowTest& t) { t.flow->setConfirmationSecond("a", false); }, {"confirmation"}},
        {"saveToPasswords", prepared,
         [](EncryptDriveFlowTest& t) {
             t.flow->saveToPasswords(std::make_shared<MemoryRecoveryKeyStore>(), std::string("ada"));
         },
         {"saveNotice"}},
        {"noteKitSavedToFile", none, [](EncryptDriveFlowTest& t) { t.flow->noteKitSavedToFile(); }, {"saveNotice"}},
        {"noteSaveFailed", none, [](EncryptDriveFlowTest& t) { t.flow->noteSaveFailed("no"); }, {"saveNotice"}},
        {"clipboard", none,
         [](EncryptDriveFlowTest& t) {
             const auto generation = t.flow->noteClipboardCopied(5);
             (void)t.flow->clipboardShouldClear(generation, 5);
         },
         {"clipboard", "clipboard"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_shared<Scripted>();
        SetUp();
        c.arrange(*this);
        // Recording starts after the arrangement; otherwise the writes of preparing and confirming
        // would be counted as the operation's own.
        recordWrites();
        c.act(*this);
        // Operations finish through the two executors, so comparing before everything pending has
        // run would miss the later writes.
        settle();
        EXPECT_EQ(writes, c.writes);
    }
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
