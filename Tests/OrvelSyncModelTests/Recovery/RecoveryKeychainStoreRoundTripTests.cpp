// A real Secret Service under the keychain store. Compiled on its own: glib's
// macros (TRUE, FALSE, MIN, MAX, ...) must not reach other test files.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainStore.hpp"
#include "TestSupport/PrivateSecretService.hpp"

namespace orvel::sync_model {
namespace {

TEST(RecoveryKeychainStoreRoundTrip, ThroughARealSecretServiceOneItemPerAccountAndAccessGroup) {
    ORVEL_START_PRIVATE_SECRET_SERVICE(secrets);
    // Stopping the private bus later must not end this process.
    GError* busError = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError);
    ASSERT_NE(bus, nullptr) << (busError != nullptr ? busError->message : "");
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    RecoveryKeychainStore store(std::string("  "));
    RecoveryKeychainStore grouped(std::string("TEAM.com.vorne.orvel"));
    EXPECT_EQ(store.load("acct-42"), std::nullopt);
    const auto account = RecoveryKeychainRequest::account(std::string(" acct-42\n"), "/Users/ana/Drive");
    const auto label = RecoveryKeychainRequest::label(account.account, account.usedDrivePath, "Quillbank");
    store.save(account.account, label, "Quillbank recovery kit: amber canyon tigress velvet");
    store.save(account.account, label, "Quillbank recovery kit: zesty album agent aisle");
    EXPECT_EQ(store.load("acct-42"), "Quillbank recovery kit: zesty album agent aisle");
    EXPECT_EQ(grouped.load("acct-42"), std::nullopt) << "an access group sees only its own items";
    grouped.save("acct-42", label, "Quillbank recovery kit: amber canyon tigress velvet");
    EXPECT_EQ(grouped.load("acct-42"), "Quillbank recovery kit: amber canyon tigress velvet");
    EXPECT_EQ(store.load("/Users/ana/Drive"), std::nullopt);

    secret_service_disconnect();
    g_object_unref(bus);
}

}  // namespace
}  // namespace orvel::sync_model
