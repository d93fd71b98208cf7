#include <memory>
#include <string>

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
