/*
 * Exercises two stores for recovery keys: one in memory that keeps a record of each save, and one
 * over a keychain service that keeps a single item per account. The keychain store passes saves
 * and lookups to a fake service and reports its failures as RecoveryKeychainError with a status.
 * The fixture shares that service and a capturing log sink with the stores from storeWith(), so
 * tests can inject failures, inspect items and search the log.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/MemoryRecoveryKeyStore.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainError.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainStore.hpp"
#include "Platform/Keychain/FakeRecoveryKeyService.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::sync_model {
namespace {

class RecoveryKeyStoreTest : public ::testing::Test {
protected:
    using FakeService = platform::keychain::FakeRecoveryKeyService;
    using Case = platform::keychain::KeychainError::Case;

    // Both kits contain "recovery kit:", the marker searched for in log lines and error texts.
    // Without it in these strings, the secrecy checks would pass without checking anything.
    static constexpr const char* firstKit = "Quillbank recovery kit: amber canyon tigress velvet";
    static constexpr const char* secondKit = "Quillbank recovery kit: zesty album agent aisle";

    // Gives a copy of the error, or nothing if the action succeeded. Other exception types pass
    // through and fail the test, so they can't be mistaken for a keychain failure.
    template <typename Action>
    static std::optional<RecoveryKeychainError> keychainFailureOf(Action&& action) {
        try {
            action();
        } catch (const RecoveryKeychainError& error) {
            return error;
        }
        return std::nullopt;
    }

    // Stores built here share the fixture's service and sink, so items and injected failures
    // outlive a single store.
    RecoveryKeychainStore storeWith(const std::optional<std::string>& accessGroup) {
        return RecoveryKeychainStore(accessGroup, service, platform::log::Logger(sink, "com.vorne.orvel.app", "recovery"));
    }

    // No secret in any log line.
    void expectNoSecretLogged() const {
        for (const auto& message : sink->messages()) {
            EXPECT_EQ(message.find("recovery kit:"), std::string::npos) << message;
        }
    }

    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();
};

TEST_F(RecoveryKeyStoreTest, TheMemoryStoreRecordsEverySaveWithTheItemsAttributes) {
    struct Row {
        std::optional<std::string> accessGroup;
        std::optional<std::string> recordedGroup;
    };
    // An empty group is recorded on the items as none, but " TEAM.g " keeps its spaces, unlike in
    // the keychain store, which trims.
    for (const Row& row : std::vector<Row>{{std::nullopt, std::nullopt},
                                           {std::string(""), std::nullopt},
                                           {std::string(" TEAM.g "), std::string(" TEAM.g ")}}) {
        MemoryRecoveryKeyStore store(row.accessGroup);
        EXPECT_EQ(store.accessGroup(), row.accessGroup) << "kept as given";
        EXPECT_EQ(store.load("acct-42"), std::nullopt);
        store.save("acct-42", "label one", firstKit);
        store.save("acct-42", "label two", secondKit);
        store.save("/Users/ana/Drive", "label three", "other");
        // Saving acct-42 twice leaves both items, in the order saved. load() therefore has to pick
        // the later one, while the history stays readable through items().
        const std::vector<MemoryRecoveryKeyItem> expected = {
            {"acct-42", "label one", firstKit, "Quillbank Recovery Key", false, "ck", row.recordedGroup, true},
            {"acct-42", "label two", secondKit, "Quillbank Recovery Key", false, "ck", row.recordedGroup, true},
            {"/Users/ana/Drive", "label three", "other", "Quillbank Recovery Key", false, "ck", row.recordedGroup,
             true},
        };
        EXPECT_EQ(store.items(), expected);
        EXPECT_EQ(store.load("acct-42"), secondKit) << "the latest save of the account";
        EXPECT_EQ(store.load("acct-4"), std::nullopt) << "accounts match exactly";
        // Ties the literal "ck" above to the constant of the keychain request, so the two can't
        // drift apart unnoticed.
        EXPECT_EQ(store.items().front().accessible, std::string(RecoveryKeychainRequest::accessibleAfterFirstUnlock));
    }
}

TEST_F(RecoveryKeyStoreTest, TheKeychainStoreTrimsItsAccessGroupAndBlankIsNone) {
    struct Row {
        std::optional<std::string> given;
        std::optional<std::string> kept;
    };
    for (const Row& row : std::vector<Row>{{std::nullopt, std::nullopt},
                                           {std::string(""), std::nullopt},
                                           {std::string(" \t\n "), std::nullopt},
                                           {std::string(" TEAM.com.vorne.orvel\n"), std::string("TEAM.com.vorne.orvel")}}) {
        // A service of its own for each row keeps the count at one item, and the group on that
        // item is the one from this row.
        auto fresh = std::make_shared<FakeService>();
        RecoveryKeychainStore store(row.given, fresh);
        EXPECT_EQ(store.accessGroup(), row.kept);
        store.save("acct-42", "label", firstKit);
        ASSERT_EQ(fresh->items().size(), 1u);
        EXPECT_EQ(fresh->items()[0].attributes.accessGroup, row.kept) << "the item carries no blank access group";
        EXPECT_EQ(store.load("acct-42"), firstKit);
    }
}

TEST_F(RecoveryKeyStoreTest, SavingTwiceLeavesOneItemWithTheSecondSecretAndAbsentGivesNone) {
    RecoveryKeychainStore store = storeWith(std::nullopt);
    EXPECT_EQ(store.load("acct-42"), std::nullopt) << "nothing stored: no value and no error";
    store.save("acct-42", "label one", firstKit);
    store.save("acct-42", "label two", secondKit);
    const auto items = service->items();
    ASSERT_EQ(items.size(), 1u);
    // The second save replaces the label along with the secret. The empty second part of the key
    // is the access group, which this store doesn't have.
    EXPECT_EQ(items[0], (FakeService::Item{{"acct-42", std::nullopt}, "label two", secondKit}));
    EXPECT_EQ(store.load("acct-42"), secondKit);
    EXPECT_EQ(service->storeCount(), 2u) << "one keychain call per save";
}

// A save used to delete the item and then add the new one, so a failed add
// left the account with no key at all. Now the one replacing call either
// stores the new key or leaves the old one.
TEST_F(RecoveryKeyStoreTest, AFailedSaveKeepsThePreviousSecretAndNamesNoSecret) {
    RecoveryKeychainStore store = storeWith(std::nullopt);
    store.save("acct-42", "label one", firstKit);
    for (const Case failure : {Case::locked, Case::unavailable, Case::failed}) {
        // Injected after the first save, so there is an older secret to lose when the replacing
        // call fails.
        service->failStores(failure);
        const auto error = keychainFailureOf([&] { store.save("acct-42", "label two", secondKit); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->status(), platform::keychain::KeychainError::statusOf(failure));
        EXPECT_EQ(std::string(error->what()).find("recovery kit:"), std::string::npos) << error->what();
        // Lifted before loading, so the lookup and the next round start from a working service.
        service->failStores(std::nullopt);
        EXPECT_EQ(store.load("acct-42"), firstKit) << "the previous secret stays";
    }
    // Three failures give three lines, so the successful first save and the loads in between log
    // nothing.
    EXPECT_EQ(sink->messages().size(), 3u) << "each failure is logged, by status";
    expectNoSecretLogged();
}

TEST_F(RecoveryKeyStoreTest, LoadFailuresCarryTheKeychainStatus) {
    RecoveryKeychainStore store = storeWith(std::nullopt);
    store.save("acct-42", "label", firstKit);
    service->failLookups(Case::locked);
    const auto locked = keychainFailureOf([&] { store.load("acct-42"); });
    ASSERT_TRUE(locked.has_value());
    // Errors compare by status, so this ties the locked case to -25308.
    EXPECT_EQ(*locked, RecoveryKeychainError(-25308));
    EXPECT_EQ(std::string(locked->what()), "Keychain error -25308: the keychain is locked.");
    // Lookups have to work again, or the locked error would hide the one for the unreadable value
    // below.
    service->failLookups(std::nullopt);

    // Planted straight into the service, past the store's save(). The bytes FF and FE never occur
    // in valid UTF-8, so the lookup succeeds but its value can't be returned as text; status 0
    // marks that case.
    service->plant({{"acct-bytes", std::nullopt}, "label", "kit \xFF\xFE"});
    const auto notText = keychainFailureOf([&] { store.load("acct-bytes"); });
    ASSERT_TRUE(notText.has_value());
    EXPECT_EQ(notText->status(), 0) << "a stored value that is not text";

    const auto refused = keychainFailureOf([&] { store.save("", "label", secondKit); });
    ASSERT_TRUE(refused.has_value()) << "an empty account cannot name an item";
    EXPECT_EQ(refused->status(), -50);
    expectNoSecretLogged();
}

TEST_F(RecoveryKeyStoreTest, ErrorsAreEqualByStatusWithAStableText) {
    EXPECT_EQ(RecoveryKeychainError(-25300), RecoveryKeychainError(-25300));
    EXPECT_FALSE(RecoveryKeychainError(-25300) == RecoveryKeychainError(-25308));
    EXPECT_EQ(std::string(RecoveryKeychainError(-25291).what()), "Keychain error -25291: no keychain is available.");
    // A status without a text of its own, such as 7, gets the general wording but still shows its
    // number. Status 0 isn't treated as success: it has its own message.
    EXPECT_EQ(std::string(RecoveryKeychainError(7).what()), "Keychain error 7: the keychain failed.");
    EXPECT_EQ(std::string(RecoveryKeychainError(0).what()), "Keychain error 0: the stored recovery key is not text.");
}

}  // namespace
}  // namespace orvel::sync_model
