/*
 * Holds the in-memory fake and the libsecret-backed recovery key service to the same rules on
 * replacement, access groups, refused input and error statuses. The tests that need a real service
 * first start a private Secret Service, then open the session bus and turn off its exit-on-close,
 * and finish by disconnecting libsecret before they drop their bus reference. What the real
 * service stored is read back over plain D-Bus rather than through the class under test, so labels
 * and attributes are checked independently of it. Thrown errors are caught as KeychainError
 * values, and several tests search the message text to show that the secret does not appear in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Platform/Keychain/FakeRecoveryKeyService.hpp"
#include "Platform/Keychain/LibsecretErrors.hpp"
#include "Platform/Keychain/RecoveryKeyService.hpp"
#include "TestSupport/PrivateSecretService.hpp"

namespace orvel::platform::keychain {
namespace {

// The fixture holds no data, just aliases and static helpers. Tests create their own service
// objects, so a fake's items and counters start fresh in a test that makes one.
class RecoveryKeyServiceTest : public ::testing::Test {
protected:
    using Case = KeychainError::Case;
    using Attributes = RecoveryKeyAttributes;

    // Gives back a copy of the thrown KeychainError, or nullopt when the action finishes normally.
    // An exception of another type is not turned into a value here; it leaves the helper and fails
    // the test.
    template <typename Action>
    static std::optional<KeychainError> failureOf(Action&& action) {
        try {
            action();
        } catch (const KeychainError& error) {
            return error;
        }
        return std::nullopt;
    }

    // Store and lookup behaviour every implementation shares.
    static void checkReplacesAndSeparates(RecoveryKeyService& service) {
        // The service must hold nothing for acct-42 or acct-7 on entry. On return it holds three
        // items: acct-42 without a group, acct-42 in TEAM.com.vorne.orvel, and acct-7 with an
        // empty secret. Callers go on to check these, so a store added here changes their expected
        // counts.
        const Attributes plain{"acct-42", std::nullopt};
        const Attributes grouped{"acct-42", std::string("TEAM.com.vorne.orvel")};
        EXPECT_EQ(service.lookup(plain), std::nullopt) << "absent gives none";
        // The two stores differ in label and secret but not in attributes, so the second has to
        // overwrite the first: the label is not part of an item's identity. The second secret
        // carries a two-byte and a three-byte UTF-8 character, which must come back byte for byte.
        service.store(plain, "label one", "tigress amber canyon");
        service.store(plain, "label two", "second k\xC3\xAFt \xE2\x80\x94 text");
        EXPECT_EQ(service.lookup(plain), "second k\xC3\xAFt \xE2\x80\x94 text");
        EXPECT_EQ(service.lookup({"acct-42", std::string("")}), "second k\xC3\xAFt \xE2\x80\x94 text")
            << "an empty access group is none";
        EXPECT_EQ(service.lookup(grouped), std::nullopt) << "an access group never sees items outside it";
        // From here on acct-42 is not looked up without a group again, because such a lookup may
        // match an item in any group and both items now exist.
        service.store(grouped, "grouped", "grouped secret");
        EXPECT_EQ(service.lookup(grouped), "grouped secret");
        EXPECT_EQ(service.lookup({"acct-42", std::string("TEAM.other")}), std::nullopt);
        EXPECT_EQ(service.lookup({"acct-7", std::nullopt}), std::nullopt);
        service.store({"acct-7", std::nullopt}, "", "");
        // Comparing with std::string() needs an optional that holds an empty string; nullopt would
        // not be equal, so a missing item cannot pass for an empty secret.
        EXPECT_EQ(service.lookup({"acct-7", std::nullopt}), std::string()) << "an empty secret is stored as such";
    }
};

TEST_F(RecoveryKeyServiceTest, EveryCaseHasItsStableStatus) {
    struct Row {
        Case c;
        std::int32_t status;
    };
    // The numbers are written out rather than taken from KeychainError's constants, so that
    // changing a constant fails here.
    for (const Row& row : std::vector<Row>{{Case::invalidValue, -50},
                                           {Case::unavailable, -25291},
                                           {Case::locked, -25308},
                                           {Case::failed, -2070}}) {
        EXPECT_EQ(KeychainError(row.c, "detail").status(), row.status);
    }
}

TEST_F(RecoveryKeyServiceTest, ServiceFailuresMapToStableStatuses) {
    struct Row {
        GQuark domain;
        int code;
        std::int32_t status;
    };
    // The error domains are macros that call a quark function, so the table is built at run time.
    // Two of the D-Bus rows differ in outcome: an unknown service counts as unavailable, a denied
    // access as a plain failure.
    const std::vector<Row> rows = {
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, -25308},
        {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, -2070},
        {SECRET_ERROR, SECRET_ERROR_PROTOCOL, -2070},
        {G_IO_ERROR, G_IO_ERROR_CLOSED, -25291},
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, -25291},
        {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, -2070},
    };
    for (const Row& row : rows) {
        // Goes through both steps, domain and code to case, then case to status. For example
        // SECRET_ERROR_IS_LOCKED becomes Case::locked, whose status is -25308. The domain is
        // handed over by its name, not by its quark number.
        EXPECT_EQ(KeychainError::statusOf(keychainCaseOf(g_quark_to_string(row.domain), row.code)), row.status)
            << g_quark_to_string(row.domain) << " " << row.code;
    }
}

TEST_F(RecoveryKeyServiceTest, TheFakeReplacesByAttributesAndSeparatesAccessGroups) {
    FakeRecoveryKeyService service;
    checkReplacesAndSeparates(service);
    const auto items = service.items();
    // The size is asserted fatally because the next line indexes the list. Position 0 also shows
    // that the replaced item comes ahead of the items stored after it, with the new label and the
    // new secret.
    ASSERT_EQ(items.size(), 3u) << "one item per account and access group";
    EXPECT_EQ(items[0], (FakeRecoveryKeyService::Item{{"acct-42", std::nullopt}, "label two",
                                                      "second k\xC3\xAFt \xE2\x80\x94 text"}));
}

TEST_F(RecoveryKeyServiceTest, AScriptedFailureKeepsTheEarlierItemAndNamesNoSecret) {
    FakeRecoveryKeyService service;
    const Attributes account{"acct-42", std::nullopt};
    service.store(account, "label", "first-secret-words");
    for (const Case failure : {Case::locked, Case::unavailable, Case::failed}) {
        // A scripted store failure leaves lookups working, which is how the loop can confirm after
        // each refused store that the first secret is still there.
        service.failStores(failure);
        const auto error = failureOf([&] { service.store(account, "label", "second-secret-words"); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->status(), KeychainError::statusOf(failure));
        EXPECT_EQ(std::string(error->what()).find("second-secret-words"), std::string::npos);
        EXPECT_EQ(service.lookup(account), "first-secret-words");
    }
    // Store and lookup failures are scripted separately, and nullopt switches one off. The store
    // failure is cleared before the lookup failure is set, so the next error can come from the
    // lookup alone.
    service.failStores(std::nullopt);
    service.failLookups(Case::locked);
    const auto lookupError = failureOf([&] { service.lookup(account); });
    ASSERT_TRUE(lookupError.has_value());
    EXPECT_EQ(lookupError->status(), -25308);
    EXPECT_EQ(std::string(lookupError->what()).find("first-secret-words"), std::string::npos);
    service.failLookups(std::nullopt);
    EXPECT_EQ(service.lookup(account), "first-secret-words");
    // Failed calls count too. Stores: one that succeeded and three refused in the loop, which
    // makes 4. Lookups: three in the loop, one that failed as locked and the final one, which
    // makes 5.
    EXPECT_EQ(service.storeCount(), 4u);
    EXPECT_EQ(service.lookupCount(), 5u);
}

struct RecoveryKeyBadInput {
    // Doubles as the suffix of the generated test name, so it has to be unique in the table and
    // made of letters, digits and underscores.
    const char* title;
    RecoveryKeyAttributes attributes;
    std::string label;
    std::string secret;
};

// The title only: the raw bytes would put the secret in the test log.
void PrintTo(const RecoveryKeyBadInput& input, std::ostream* out) { *out << input.title; }

class RecoveryKeyServiceBadInput : public ::testing::TestWithParam<RecoveryKeyBadInput> {};

TEST_P(RecoveryKeyServiceBadInput, IsRefusedByBothServicesBeforeAnyCallAndStoresNothing) {
    FakeRecoveryKeyService fake;
    // Refused before the service is asked, so no bus is needed.
    LibsecretRecoveryKeyService real;
    const auto& input = GetParam();
    // Both services get identical input through the common interface. A store that wrongly
    // succeeds is recorded without ending the test, so the other service is still tried.
    for (RecoveryKeyService* service : std::vector<RecoveryKeyService*>{&fake, &real}) {
        try {
            service->store(input.attributes, input.label, input.secret);
            ADD_FAILURE() << "stored";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.errorCase(), KeychainError::Case::invalidValue);
            EXPECT_EQ(error.status(), -50);
            // The secrets in the table all begin with this text, so one search also covers the
            // rows whose secret continues with a NUL or a broken UTF-8 sequence.
            EXPECT_EQ(std::string(error.what()).find("hidden-secret"), std::string::npos);
        }
    }
    EXPECT_TRUE(fake.items().empty());
}

// Strings with an embedded NUL are built with an explicit length, since a plain literal would stop
// at the NUL and turn into valid input: "hidden-secret" is 13 bytes, and the NUL and the x make
// 15. The UTF-8 rows use a byte that cannot occur in UTF-8 (FF), a lead byte without its
// continuation (C3) and a three-byte sequence cut after two bytes (E2 80).
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryKeyServiceBadInput,
    ::testing::Values(
        RecoveryKeyBadInput{"emptyAccount", {"", std::nullopt}, "label", "hidden-secret"},
        RecoveryKeyBadInput{"accountWithNul", {std::string("a\0b", 3), std::nullopt}, "label", "hidden-secret"},
        RecoveryKeyBadInput{"accountNotUtf8", {"a\xFF", std::nullopt}, "label", "hidden-secret"},
        RecoveryKeyBadInput{"groupNotUtf8", {"a", std::string("g\xC3")}, "label", "hidden-secret"},
        RecoveryKeyBadInput{"labelWithNul", {"a", std::nullopt}, std::string("l\0l", 3), "hidden-secret"},
        RecoveryKeyBadInput{"secretWithNul", {"a", std::nullopt}, "label", std::string("hidden-secret\0x", 15)},
        RecoveryKeyBadInput{"secretNotUtf8", {"a", std::nullopt}, "label", "hidden-secret\xE2\x80"}),
    [](const auto& info) { return std::string(info.param.title); });

// One recovery key item as the service shows it to any D-Bus client.
struct RecoveryKeyItemOnBus {
    std::string label;
    std::map<std::string, std::string> attributes;
};

// A D-Bus property of a Secret Service item, or nothing (with a failure added).
GVariant* recoveryKeyItemProperty(GDBusConnection* bus, const gchar* path, const char* name) {
    GError* error = nullptr;
    // The call takes over the floating argument tuple, so there is nothing to free for it. Because
    // a reply type is given, a reply of another shape arrives as an error with a null result. The
    // wait is limited to 5000 milliseconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (reply == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    // Get answers with a tuple around a variant. Unpacking it gives the inner value with a
    // reference of its own, so it outlives the reply released below, and the caller has to unref
    // it.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The recovery key items the service holds for the account, with their
// labels and attributes, asked of the service over D-Bus as any other client
// would.
std::vector<RecoveryKeyItemOnBus> recoveryKeyItemsOnBus(GDBusConnection* bus, const std::string& account) {
    std::vector<RecoveryKeyItemOnBus> items;
    // Lives on the stack and is used up when its address is passed to g_variant_new below, so it
    // needs no clearing and must not be used again after that.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // A search returns the items that carry at least the given attributes. The access group is
    // left out on purpose of the match, so items of the account come back whether or not they are
    // in a group.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.vorne.orvel.RecoveryKey");
    g_variant_builder_add(&attributes, "{ss}", "service", "Quillbank Recovery Key");
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GError* error = nullptr;
    GVariant* found = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (found == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return items;
    }
    // The reply lists unlocked and locked item paths separately. Just the unlocked ones are
    // walked, so an item in a locked collection would not be in the result.
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(found, "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    // The "&o" format borrows the path from the reply instead of copying it, so the reply must
    // stay referenced until the loop is done.
    while (g_variant_iter_next(unlocked, "&o", &path)) {
        // If a property cannot be read, the failure is already recorded and the item is still
        // added with that field empty, so counts of items stay right.
        RecoveryKeyItemOnBus item;
        if (GVariant* label = recoveryKeyItemProperty(bus, path, "Label")) {
            item.label = g_variant_get_string(label, nullptr);
            g_variant_unref(label);
        }
        if (GVariant* pairs = recoveryKeyItemProperty(bus, path, "Attributes")) {
            // The iterator takes no reference and the "&s" strings point into the variant. The map
            // copies them, and the variant may be released after the loop but not before.
            GVariantIter iter;
            g_variant_iter_init(&iter, pairs);
            const gchar* key = nullptr;
            const gchar* value = nullptr;
            while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) item.attributes.emplace(key, value);
            g_variant_unref(pairs);
        }
        items.push_back(std::move(item));
    }
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(found);
    return items;
}

// Gives one label per item with repeats kept, so the size of the result is the number of items
// found.
std::vector<std::string> recoveryKeyItemLabels(GDBusConnection* bus, const std::string& account) {
    std::vector<std::string> labels;
    for (const auto& item : recoveryKeyItemsOnBus(bus, account)) labels.push_back(item.label);
    return labels;
}

TEST_F(RecoveryKeyServiceTest, RoundTripThroughARealSecretService) {
    // Has to come before the bus is opened: g_bus_get_sync connects to the session bus in effect
    // at that moment and shares that connection with later callers in the process.
    ORVEL_START_PRIVATE_SECRET_SERVICE(secrets);
    // Stopping the private bus later must not end this process.
    GError* busError = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError);
    ASSERT_NE(bus, nullptr) << (busError != nullptr ? busError->message : "");
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    LibsecretRecoveryKeyService service;
    checkReplacesAndSeparates(service);
    const auto labels = recoveryKeyItemLabels(bus, "acct-42");
    EXPECT_EQ(labels.size(), 2u) << "one item without and one with the access group";
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "label two"), 1) << "replaced in place";
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "label one"), 0);

    // The items carry the schema's attributes only, the access group only
    // when the item has one: a blank access group is stored as none.
    using Pairs = std::map<std::string, std::string>;
    // Sorted because the order in which the service lists items is not relied on; the expected
    // list is sorted the same way. Whole maps are compared, so an additional attribute on an item
    // fails the test as surely as a missing one.
    const auto pairsOf = [&](const std::string& account) {
        std::vector<Pairs> pairs;
        for (const auto& item : recoveryKeyItemsOnBus(bus, account)) pairs.push_back(item.attributes);
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    const auto plainPairs = [](const std::string& account) {
        return Pairs{{"xdg:schema", "com.vorne.orvel.RecoveryKey"},
                     {"service", "Quillbank Recovery Key"},
                     {"account", account}};
    };
    Pairs groupedPairs = plainPairs("acct-42");
    groupedPairs.emplace("access-group", "TEAM.com.vorne.orvel");
    std::vector<Pairs> expected = {plainPairs("acct-42"), groupedPairs};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pairsOf("acct-42"), expected);
    // An empty group and no group name the same item, so the second store has to replace the
    // first: one item is left, and the lookup gives the second secret.
    service.store({"acct-9", std::string("")}, "blank group", "blank group secret");
    service.store({"acct-9", std::nullopt}, "no group", "no group secret");
    EXPECT_EQ(pairsOf("acct-9"), std::vector<Pairs>{plainPairs("acct-9")}) << "one item, without an access group";
    EXPECT_EQ(service.lookup({"acct-9", std::nullopt}), "no group secret");

    // A refused store leaves the stored item as it was.
    const auto refused = failureOf([&] {
        service.store({"acct-7", std::nullopt}, std::string("bad\0label", 9), "never-stored");
    });
    ASSERT_TRUE(refused.has_value());
    // The shared check left an empty secret for acct-7. An optional holding an empty string
    // therefore means the item survived, while nullopt would mean it was lost.
    EXPECT_EQ(service.lookup({"acct-7", std::nullopt}), std::string());

    // Drops libsecret's shared default service object, which is tied to this private bus, so that
    // a later test in the process does not get it back.
    secret_service_disconnect();
    g_object_unref(bus);
}

TEST_F(RecoveryKeyServiceTest, AStoreWithoutAccessGroupIsWhatALookupWithoutOneGivesBack) {
    ORVEL_START_PRIVATE_SECRET_SERVICE(secrets);
    GError* busError = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError);
    ASSERT_NE(bus, nullptr) << (busError != nullptr ? busError->message : "");
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    LibsecretRecoveryKeyService real;
    FakeRecoveryKeyService fake;
    for (RecoveryKeyService* service : std::vector<RecoveryKeyService*>{&real, &fake}) {
        const Attributes plain{"acct-42", std::nullopt};
        EXPECT_EQ(service->lookup(plain), std::nullopt);
        service->store({"acct-42", std::string("TEAM.g")}, "grouped", "grouped secret");
        EXPECT_EQ(service->lookup(plain), "grouped secret") << "without an access group any item of the account matches";
        // From here the plain item has to win over the older grouped one, although a lookup
        // without a group may match either. Storing twice also shows that the newest plain secret
        // is the one returned.
        service->store(plain, "plain", "old plain secret");
        service->store(plain, "plain", "new plain secret");
        EXPECT_EQ(service->lookup(plain), "new plain secret");
    }
    secret_service_disconnect();
    g_object_unref(bus);
}

// A store replaces the account's item; once it has succeeded no other item of
// the account is left: without an access group in any access group, with one
// within that group.
TEST_F(RecoveryKeyServiceTest, AStoreLeavesOneItemPerAccountWithinItsAccessGroup) {
    ORVEL_START_PRIVATE_SECRET_SERVICE(secrets);
    GError* busError = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError);
    ASSERT_NE(bus, nullptr) << (busError != nullptr ? busError->message : "");
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    // Each store's label is its secret; items are (label, access group or "-").
    using Stored = std::pair<std::string, std::string>;
    struct Row {
        const char* title;
        std::vector<Stored> stores;  // (secret, access group or "")
        std::vector<Stored> items;   // sorted
        std::vector<Stored> lookups;  // (access group or "", expected secret)
    };
    // In the first row p1 and g1 are stored, then p2 without a group removes both, so one item is
    // left and a lookup in G1 finds nothing. In the third row g1b replaces g1 inside G1 and leaves
    // the plain p alone. The last two rows list no lookup without a group, because either
    // remaining item could match it.
    const std::vector<Row> rows = {
        {"plain, grouped, plain", {{"p1", ""}, {"g1", "G1"}, {"p2", ""}}, {{"p2", "-"}}, {{"", "p2"}, {"G1", ""}}},
        {"two groups, then plain", {{"g1", "G1"}, {"g2", "G2"}, {"p", ""}}, {{"p", "-"}}, {{"", "p"}, {"G2", ""}}},
        {"plain, then a group twice",
         {{"p", ""}, {"g1", "G1"}, {"g1b", "G1"}},
         {{"g1b", "G1"}, {"p", "-"}},
         {{"G1", "g1b"}}},
        {"grouped, plain, grouped",
         {{"g1", "G1"}, {"p", ""}, {"g1b", "G1"}},
         {{"g1b", "G1"}, {"p", "-"}},
         {{"G1", "g1b"}}},
    };
    // Turns the table's empty string into an absent access group, so these rows do not depend on
    // how a service treats a blank one.
    const auto groupOf = [](const std::string& group) {
        return group.empty() ? std::nullopt : std::optional<std::string>(group);
    };
    LibsecretRecoveryKeyService real;
    FakeRecoveryKeyService fake;
    // Gives a new account to each pairing of row and service, so leftovers from earlier rows are
    // not counted: the first row uses acct-0 for libsecret and acct-1 for the fake.
    int n = 0;
    for (const Row& row : rows) {
        for (RecoveryKeyService* service : std::vector<RecoveryKeyService*>{&real, &fake}) {
            const std::string account = "acct-" + std::to_string(n++);
            for (const auto& [secret, group] : row.stores) service->store({account, groupOf(group)}, secret, secret);
            std::vector<Stored> items;
            if (service == &real) {
                for (const auto& item : recoveryKeyItemsOnBus(bus, account)) {
                    // A missing attribute becomes "-". A group stored as a blank attribute would
                    // show up as an empty string instead and not match the table.
                    const auto group = item.attributes.find("access-group");
                    items.emplace_back(item.label, group == item.attributes.end() ? "-" : group->second);
                }
            } else {
                // The fake lives through the whole table and still holds the items of earlier
                // rows, hence the filter by account.
                for (const auto& item : fake.items()) {
                    if (item.attributes.account == account) {
                        items.emplace_back(item.label, item.attributes.accessGroup.value_or("-"));
                    }
                }
            }
            std::sort(items.begin(), items.end());
            const char* which = service == &real ? "libsecret" : "fake";
            EXPECT_EQ(items, row.items) << row.title << " (" << which << ")";
            for (const auto& [group, expected] : row.lookups) {
                // An absent item is folded into an empty string. That is unambiguous here because
                // the secrets in the table are not empty.
                const auto found = service->lookup({account, groupOf(group)});
                EXPECT_EQ(found.value_or(""), expected) << row.title << " (" << which << ") group " << group;
            }
        }
    }
    secret_service_disconnect();
    g_object_unref(bus);
}

// Whether a name has an owner on the bus.
bool recoveryKeyBusNameOwned(GDBusConnection* bus, const char* name) {
    // The question goes to the bus itself, not to the named service, so it can be answered after
    // the service has gone and does not start it.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    // The "b" format writes a gboolean, which is an int, so a C++ bool must not be passed in its
    // place.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

TEST_F(RecoveryKeyServiceTest, AGoneSecretServiceFailsWithTheUnavailableStatusAndNamesNoSecret) {
    ORVEL_START_PRIVATE_SECRET_SERVICE(secrets);
    GError* busError = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError);
    ASSERT_NE(bus, nullptr) << (busError != nullptr ? busError->message : "");
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    LibsecretRecoveryKeyService service;
    const Attributes account{"acct-42", std::nullopt};
    // Shows that the service works before the kill, so the failures checked later come from its
    // disappearance and not from a bad start.
    ASSERT_EQ(service.lookup(account), std::nullopt) << "the service answers";

    // The keyring daemon goes away; the private bus starts no other. The
    // daemon is left for the service's own stop to reap.
    const pid_t keyring = secrets->daemonIds()[1];
    ASSERT_EQ(::kill(keyring, SIGKILL), 0);
    // The kill returns before the bus has noticed that the daemon is gone. The loop waits up to
    // 500 times 10 milliseconds, about five seconds; since it also ends when that runs out, the
    // name is checked once more afterwards.
    for (int i = 0; i < 500 && recoveryKeyBusNameOwned(bus, "org.freedesktop.secrets"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(recoveryKeyBusNameOwned(bus, "org.freedesktop.secrets"));
    // Drops the service object left from the first lookup, so the calls below have to connect
    // afresh and find nobody there.
    secret_service_disconnect();

    const auto stored = failureOf([&] { service.store(account, "label", "second-secret-words"); });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status(), KeychainError::unavailableStatus) << stored->what();
    EXPECT_EQ(std::string(stored->what()).find("second-secret-words"), std::string::npos) << stored->what();
    const auto looked = failureOf([&] { service.lookup(account); });
    ASSERT_TRUE(looked.has_value());
    EXPECT_EQ(looked->status(), KeychainError::unavailableStatus) << looked->what();

    secret_service_disconnect();
    g_object_unref(bus);
}

}  // namespace
}  // namespace orvel::platform::keychain
