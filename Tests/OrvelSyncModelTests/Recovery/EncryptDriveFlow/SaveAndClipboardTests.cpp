// Saving the kit to the passwords and the notes and clipboard: the kit
// kept under the account or the drive path, and a failed save.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Recovery/EncryptDriveFlow/EncryptDriveFlowTesting.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

// The first save runs without a kit, the next three with one and with different accounts. The kit
// is the secret; the account decides the item's name and label.
TEST_F(EncryptDriveFlowTest, SaveToPasswordsKeepsTheKitUnderTheAccountOrTheDrivePath) {
    // The labels begin with the bundle's display name, so a fixed one is in force for this test.
    const platform::bundle::ScopedMainBundle bundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    auto store = std::make_shared<MemoryRecoveryKeyStore>();

    // Without a kit nothing is saved and the notice stays.
    flow->noteSaveFailed("Could not write the file.");
    // Two levels: an empty optional means the completion has not run, a null pointer inside it
    // means it ran without an error.
    std::optional<std::exception_ptr> outcome;
    flow->saveToPasswords(store, std::string("ada@example.com"), [&](std::exception_ptr e) { outcome = e; });
    settle();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, nullptr);
    EXPECT_TRUE(store->items().empty());
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Could not write the file."));

    client->scriptPrepare({workerPhrase, "KIT-TEXT", "scope-1"});
    flow->begin();
    settle();
    // The first account is stored without its surrounding blanks. A blank one and a missing one
    // both fall back to the drive path.
    for (const std::optional<std::string>& account :
         {std::optional<std::string>(" \tada@example.com\n"), std::optional<std::string>(" \n"),
          std::optional<std::string>()}) {
        outcome.reset();
        flow->saveToPasswords(store, account, [&](std::exception_ptr e) { outcome = e; });
        settle();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, nullptr);
        EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Saved the recovery key."));
    }
    ASSERT_EQ(store->items().size(), 3u);
    EXPECT_EQ(store->items()[0].account, "ada@example.com");
    EXPECT_EQ(store->items()[0].label,
              "Quillbank recovery key for ada@example.com. Keep it. It will be required for recovery.");
    for (const std::size_t k : {1u, 2u}) {
        EXPECT_EQ(store->items()[k].account, drivePath);
        EXPECT_EQ(store->items()[k].label, std::string("Quillbank recovery key for the Drive at ") + drivePath +
                                               ". No account id was available, so this item is named for that Drive.");
    }
    for (const auto& item : store->items()) EXPECT_EQ(item.secret, "KIT-TEXT");
}

// The notice set beforehand must survive, so a failed save cannot look like a successful one.
TEST_F(EncryptDriveFlowTest, AFailedSaveReachesTheCallerUnchangedAndKeepsTheNotice) {
    prepareWorkerPhrase();
    flow->noteKitSavedToFile();
    const auto error = std::make_exception_ptr(std::runtime_error("keychain locked"));
    auto store = std::make_shared<FailingKeyStore>(error);
    std::optional<std::exception_ptr> outcome;
    flow->saveToPasswords(store, std::string("ada"), [&](std::exception_ptr e) { outcome = e; });
    settle();
    EXPECT_EQ(store->saves, 1);
    ASSERT_TRUE(outcome.has_value());
    // Exception pointers are equal when they refer to the same exception object, so a copy or a
    // wrapper with the same text would fail here.
    EXPECT_EQ(*outcome, error);
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Saved the recovery kit."));
}

TEST_F(EncryptDriveFlowTest, NotesAndClipboard) {
    flow->noteKitSavedToFile();
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("Saved the recovery kit."));
    flow->noteSaveFailed("The disk is full.");
    EXPECT_EQ(flow->saveNotice().value(), std::optional<std::string>("The disk is full."));

    int clipboardChanges = 0;
    const auto connection = flow->clipboard().subscribe([&](const RecoveryClipboardWatch&) { ++clipboardChanges; });
    EXPECT_EQ(flow->noteClipboardCopied(10), 1);
    EXPECT_EQ(flow->noteClipboardCopied(11), 2);
    // Generation 1 was overtaken by the second copy, so its request to clear is refused although
    // the change count 11 matches.
    EXPECT_FALSE(flow->clipboardShouldClear(1, 11));
    EXPECT_TRUE(flow->clipboardShouldClear(2, 11));
    EXPECT_EQ(flow->clipboard().value(), (RecoveryClipboardWatch{11, 2, false}));
    // Two copies and two questions give four notifications; the refused question counts too.
    EXPECT_EQ(clipboardChanges, 4);
}

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
