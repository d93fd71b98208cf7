/*
 * Checks how a recovery keychain item is named and described, without touching a real keychain.
 * The expected values follow the order in which a request is built: an account is chosen from
 * explicit text or a drive path, the flag returned with it selects the wording of the label, and
 * account and label then go into the attribute dictionary. The delete query is built from the
 * account alone. The cases share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"

namespace orvel::sync_model {
namespace {

class RecoveryKeychainRequestTest : public ::testing::Test {
protected:
    using Request = RecoveryKeychainRequest;
    using Key = RecoveryKeychainRequest::Key;
    using Dictionary = RecoveryKeychainRequest::Dictionary;

    // Turns a key constant into the owned string that the dictionary entries below are built with.
    static std::string k(std::string_view key) { return std::string(key); }
};

TEST_F(RecoveryKeychainRequestTest, AccountIsTheTrimmedExplicitTextOrElseTheDrivePath) {
    struct Row {
        std::optional<std::string> explicitAccount;
        std::string drivePath;
        Request::Account expected;
    };
    // The flag is true when the drive path was used. Explicit text of nothing but whitespace trims
    // to empty and so counts as absent, while the path itself is passed on untrimmed, spaces
    // included. The fourth row puts an em space before the text and a line separator after it, so
    // trimming has to cover Unicode whitespace too. Its literal is split because the hex escape
    // would otherwise swallow the letters "acc" as further digits.
    const std::vector<Row> rows = {
        {std::string(" \t acct-42\n"), "/Users/ana/Drive", {"acct-42", false}},
        {std::string("acct-42"), "/Users/ana/Drive", {"acct-42", false}},
        {std::string("a b"), "/d", {"a b", false}},
        {std::string("\xE2\x80\x83" "acct\xE2\x80\xA8"), "/d", {"acct", false}},
        {std::string(" \n\t\r\n "), " /Users/ana/Drive ", {" /Users/ana/Drive ", true}},
        {std::string(), "/Users/ana/Drive", {"/Users/ana/Drive", true}},
        {std::nullopt, "/Users/ana/Drive", {"/Users/ana/Drive", true}},
        {std::nullopt, "", {"", true}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Request::account(row.explicitAccount, row.drivePath), row.expected)
            << row.explicitAccount.value_or("<none>") << " | " << row.drivePath;
    }
}

TEST_F(RecoveryKeychainRequestTest, LabelsNameTheAccountOrTheDrive) {
    EXPECT_EQ(Request::label("acct-42", false, "Quillbank"),
              "Quillbank recovery key for acct-42. Keep it. It will be required for recovery.");
    EXPECT_EQ(Request::label("/Users/ana/Drive", true, "Quillbank"),
              "Quillbank recovery key for the Drive at /Users/ana/Drive. No account id was available, so this item is "
              "named for that Drive.");
    // A search limited to position 0 finds only a prefix, so the result 0 means that the label
    // starts with the given product name.
    const std::string product = "Orvel Beta";
    EXPECT_EQ(Request::label("/d", true, product).rfind(product + " recovery key for the Drive at ", 0), 0u);
}

TEST_F(RecoveryKeychainRequestTest, AttributesAndDeleteQueryCarryTheAccessGroupOnlyWhenNotEmpty) {
    const Dictionary base = {
        {k(Key::itemClass), std::string("genp")},
        {k(Key::service), std::string("Quillbank Recovery Key")},
        {k(Key::account), std::string("acct-42")},
        {k(Key::label), std::string("the label")},
        {k(Key::accessible), std::string("ck")},
        {k(Key::useDataProtectionKeychain), true},
    };
    // The query leaves out label and accessibility, so neither narrows which item a delete
    // matches.
    const Dictionary query = {
        {k(Key::itemClass), std::string("genp")},
        {k(Key::service), std::string("Quillbank Recovery Key")},
        {k(Key::account), std::string("acct-42")},
        {k(Key::useDataProtectionKeychain), true},
    };
    // An absent group and an empty one must both give no access group entry at all, not an entry
    // with empty text.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EXPECT_EQ(Request::attributes("acct-42", "the label", none), base);
        EXPECT_EQ(Request::deleteQuery("acct-42", none), query);
    }
    Dictionary grouped = base;
    grouped.emplace(k(Key::accessGroup), std::string("TEAM.com.vorne.orvel"));
    Dictionary groupedQuery = query;
    groupedQuery.emplace(k(Key::accessGroup), std::string("TEAM.com.vorne.orvel"));
    EXPECT_EQ(Request::attributes("acct-42", "the label", "TEAM.com.vorne.orvel"), grouped);
    EXPECT_EQ(Request::deleteQuery("acct-42", "TEAM.com.vorne.orvel"), groupedQuery);
    EXPECT_EQ(Request::attributes("a", "l", std::nullopt).count(k(Key::synchronizable)), 0u)
        << "the item is never synchronised";
}

// Service and class are part of the delete query, so changing either text would stop it matching
// items saved under the old one.
TEST_F(RecoveryKeychainRequestTest, ConstantsAreTheKeychainTexts) {
    EXPECT_EQ(Request::service, "Quillbank Recovery Key");
    EXPECT_EQ(Request::genericPasswordClass, "genp");
    EXPECT_EQ(Request::accessibleAfterFirstUnlock, "ck");
    EXPECT_EQ(Request::accessibleAfterFirstUnlockThisDeviceOnly, "cku");
}

}  // namespace
}  // namespace orvel::sync_model
