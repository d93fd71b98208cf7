// The item-path calls of libsecret (search, read and delete by path) are in
// its unstable part.
#define SECRET_API_SUBJECT_TO_CHANGE 1

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Platform/Keychain/LibsecretErrors.hpp"
#include "Platform/Keychain/RecoveryKeyService.hpp"
#include "Platform/Keychain/SecretTextRules.hpp"

namespace orvel::platform::keychain {

namespace {

const SecretSchema* recoveryKeySchema() {
    static const std::string name(RecoveryKeyService::schemaName);
    static const std::string service(RecoveryKeyService::serviceAttribute);
    static const std::string account(RecoveryKeyService::accountAttribute);
    static const std::string accessGroup(RecoveryKeyService::accessGroupAttribute);
    static const SecretSchema schema = {
        name.c_str(),
        SECRET_SCHEMA_NONE,
        {
            {service.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING},
            {account.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING},
            {accessGroup.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct HashTableRelease {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributeTable = std::unique_ptr<GHashTable, HashTableRelease>;

// The item's attributes as libsecret takes them. The table borrows the texts:
// `service` and `checked` must outlive it.
AttributeTable attributeTable(const std::string& service, const RecoveryKeyAttributes& checked) {
    static const std::string serviceKey(RecoveryKeyService::serviceAttribute);
    static const std::string accountKey(RecoveryKeyService::accountAttribute);
    static const std::string accessGroupKey(RecoveryKeyService::accessGroupAttribute);
    AttributeTable table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>(serviceKey.c_str()), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>(accountKey.c_str()),
                        const_cast<char*>(checked.account.c_str()));
    if (checked.accessGroup) {
        g_hash_table_insert(table.get(), const_cast<char*>(accessGroupKey.c_str()),
                            const_cast<char*>(checked.accessGroup->c_str()));
    }
    return table;
}

struct RecoveryErrorHolder {
    GError* error = nullptr;
    ~RecoveryErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

struct SecretValueHolder {
    SecretValue* value = nullptr;
    ~SecretValueHolder() {
        if (value != nullptr) secret_value_unref(value);
    }
};

// The failure as a KeychainError: what was attempted and the service's own
// message, left out should it ever hold the secret.
[[noreturn]] void failRecoveryKeyCall(const GError* error, const char* attempt, std::string_view secret = {}) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "no reason given";
    if (!secret.empty() && message.find(secret) != std::string::npos) message = "the service's message is withheld";
    const auto c = error != nullptr ? keychainCaseOf(g_quark_to_string(error->domain), error->code)
                                    : KeychainError::Case::failed;
    throw KeychainError(c, std::string(attempt) + ": " + message);
}

struct ObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct StrvRelease {
    void operator()(gchar** list) const { g_strfreev(list); }
};
using PathList = std::unique_ptr<gchar*, StrvRelease>;

// Whether the item at `path` carries an access group equal to the given one
// (none: carries none), asked of the service over its own connection.
bool recoveryKeyItemHasGroup(SecretService* secretService, const gchar* path,
                             const std::optional<std::string>& accessGroup) {
    static const std::string accessGroupKey(RecoveryKeyService::accessGroupAttribute);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(secretService)), g_dbus_proxy_get_name(G_DBUS_PROXY(secretService)),
        path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    GVariant* attributes = nullptr;
    g_variant_get(reply, "(v)", &attributes);
    const gchar* group = nullptr;
    const bool hasGroup = g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")) &&
                          g_variant_lookup(attributes, accessGroupKey.c_str(), "&s", &group);
    const bool same = accessGroup ? hasGroup && *accessGroup == group : !hasGroup;
    g_variant_unref(attributes);
    g_variant_unref(reply);
    return same;
}

// After a store has succeeded: removes every other item of the account (in
// any access group when the store had none, else within its group), so that
// the account's item is the one just stored. The service replaces an item
// whose attributes include the stored ones, which without an access group may
// be an item of another group, leaving an older item with exactly these
// attributes beside the new one. The new item is the one with exactly these
// attributes and the new secret; when none is found (another writer came
// between) nothing is removed. Failures here are not reported: the new secret
// is stored. Works on item paths: no item objects are made.
void removeOtherRecoveryKeyItems(const std::string& service, const RecoveryKeyAttributes& checked,
                                 std::string_view secret) {
    GError* error = nullptr;
    const std::unique_ptr<SecretService, ObjectRelease> secretService(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!secretService) {
        g_clear_error(&error);
        return;
    }
    const AttributeTable table = attributeTable(service, checked);
    gchar** unlockedPaths = nullptr;
    gchar** lockedPaths = nullptr;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(
        secretService.get(), recoveryKeySchema(), table.get(), nullptr, &unlockedPaths, &lockedPaths, &error);
    const PathList unlocked(unlockedPaths);
    const PathList locked(lockedPaths);
    if (!searched) {
        g_clear_error(&error);
        return;
    }
    if (!unlocked || unlocked.get()[0] == nullptr || unlocked.get()[1] == nullptr) return;  // one item at most
    GHashTable* secrets = secret_service_get_secrets_for_dbus_paths_sync(
        secretService.get(), const_cast<const gchar**>(unlocked.get()), nullptr, &error);
    if (secrets == nullptr) {
        g_clear_error(&error);
        return;
    }
    const AttributeTable values(secrets);
    const gchar* kept = nullptr;
    for (gchar** path = unlocked.get(); *path != nullptr && kept == nullptr; ++path) {
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values.get(), *path));
        if (value == nullptr) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        const bool sameSecret = bytes != nullptr ? std::string_view(bytes, length) == secret : secret.empty();
        if (sameSecret && recoveryKeyItemHasGroup(secretService.get(), *path, checked.accessGroup)) kept = *path;
    }
    if (kept == nullptr) return;
    for (gchar** path = unlocked.get(); *path != nullptr; ++path) {
        if (*path == kept) continue;
        if (!secret_service_delete_item_dbus_path_sync(secretService.get(), *path, nullptr, &error)) {
            g_clear_error(&error);
        }
    }
}

}  // namespace

void LibsecretRecoveryKeyService::store(const RecoveryKeyAttributes& attributes, std::string_view label,
                                        std::string_view secret) {
    const RecoveryKeyAttributes checked = checkedRecoveryKeyAttributes(attributes);
    requireStorableLabel(label);
    requireStorableSecret(secret);
    const std::string service(serviceName);
    const AttributeTable table = attributeTable(service, checked);
    const std::string labelText(label);
    // A NUL-terminated copy for the C call, wiped before it is freed.
    std::string text(secret);
    RecoveryErrorHolder failure;
    // One call: the service replaces the item with exactly these attributes,
    // so a failed call leaves the earlier item as it was.
    const gboolean stored = secret_password_storev_sync(recoveryKeySchema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                                        labelText.c_str(), text.c_str(), nullptr, &failure.error);
    volatile char* wipe = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) wipe[i] = '\0';
    if (!stored || failure.error != nullptr) failRecoveryKeyCall(failure.error, "cannot store the recovery key", secret);
    removeOtherRecoveryKeyItems(service, checked, secret);
}

std::optional<std::string> LibsecretRecoveryKeyService::lookup(const RecoveryKeyAttributes& attributes) const {
    const RecoveryKeyAttributes checked = checkedRecoveryKeyAttributes(attributes);
    const std::string service(serviceName);
    const AttributeTable table = attributeTable(service, checked);
    RecoveryErrorHolder failure;
    SecretValueHolder found;
    found.value = secret_password_lookupv_binary_sync(recoveryKeySchema(), table.get(), nullptr, &failure.error);
    if (failure.error != nullptr) failRecoveryKeyCall(failure.error, "cannot look up the recovery key");
    if (found.value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(found.value, &length);
    if (bytes == nullptr) return std::string();
    return std::string(bytes, length);
}

}  // namespace orvel::platform::keychain
