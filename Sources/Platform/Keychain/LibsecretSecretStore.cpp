/*
 * Reads, stores and removes secrets through libsecret's blocking password calls, finding each item
 * by its group and name attributes. Each operation checks its texts, makes one call with a holder
 * ready for the error, and hands a reported error to a helper that throws it as a KeychainError.
 * The mapping from error to case has external linkage, as the recovery key service uses it too.
 */
#include <string>
#include <utility>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Platform/Keychain/LibsecretErrors.hpp"
#include "Platform/Keychain/SecretStore.hpp"
#include "Platform/Keychain/SecretTextRules.hpp"

namespace orvel::platform::keychain {

namespace {

// The attribute names must match those passed in the calls below. With no schema flags set,
// libsecret also matches on the schema's name, so changing that name would hide items already
// stored.
const SecretSchema* orvelSchema() {
    static const SecretSchema schema = {
        "com.vorne.orvel.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"group", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Frees the error during unwinding as well, so its message can be read while the exception is
// being built.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

// The failure as a KeychainError: what was attempted and the service's own
// message, which is left out should it ever hold the secret.
[[noreturn]] void fail(const GError* error, const std::string& attempt, std::string_view secret = {}) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "no reason given";
    // The empty check matters: an empty text is found at position 0 of any message, so without it
    // calls that pass no secret would lose every message.
    if (!secret.empty() && message.find(secret) != std::string::npos) message = "the service's message is withheld";
    const auto c = error != nullptr ? keychainCaseOf(g_quark_to_string(error->domain), error->code)
                                    : KeychainError::Case::failed;
    throw KeychainError(c, attempt + ": " + message);
}

// Wipes and frees a secret handed out by libsecret.
struct PasswordHolder {
    gchar* password = nullptr;
    ~PasswordHolder() {
        if (password != nullptr) secret_password_free(password);
    }
};

bool isOneOf(int code, std::initializer_list<int> codes) {
    for (int candidate : codes) {
        if (candidate == code) return true;
    }
    return false;
}

}  // namespace

// The domain is tested before the code because codes are only distinct within their domain: the
// same number means different things in two of them.
KeychainError::Case keychainCaseOf(std::string_view domain, int code) {
    if (domain == g_quark_to_string(SECRET_ERROR)) {
        return code == SECRET_ERROR_IS_LOCKED ? KeychainError::Case::locked : KeychainError::Case::failed;
    }
    if (domain == g_quark_to_string(G_IO_ERROR)) return KeychainError::Case::unavailable;
    // D-Bus errors not listed here, such as access denied, end as failed.
    if (domain == g_quark_to_string(G_DBUS_ERROR) &&
        isOneOf(code, {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_REPLY,
                       G_DBUS_ERROR_NO_SERVER, G_DBUS_ERROR_DISCONNECTED, G_DBUS_ERROR_TIMEOUT,
                       G_DBUS_ERROR_TIMED_OUT, G_DBUS_ERROR_FILE_NOT_FOUND, G_DBUS_ERROR_SPAWN_EXEC_FAILED,
                       G_DBUS_ERROR_SPAWN_FORK_FAILED, G_DBUS_ERROR_SPAWN_CHILD_EXITED,
                       G_DBUS_ERROR_SPAWN_CHILD_SIGNALED, G_DBUS_ERROR_SPAWN_FAILED, G_DBUS_ERROR_SPAWN_SETUP_FAILED,
                       G_DBUS_ERROR_SPAWN_CONFIG_INVALID, G_DBUS_ERROR_SPAWN_SERVICE_INVALID,
                       G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID,
                       G_DBUS_ERROR_SPAWN_FILE_INVALID, G_DBUS_ERROR_SPAWN_NO_MEMORY})) {
        return KeychainError::Case::unavailable;
    }
    return KeychainError::Case::failed;
}

LibsecretSecretStore::LibsecretSecretStore(std::string groupID) : groupID_(std::move(groupID)) {
    // Checks the member, since the parameter has already been moved from. A throw here means no
    // store exists with an unfit id.
    requireStorableName(groupID_, "application group id");
}

std::optional<std::string> LibsecretSecretStore::read(std::string_view name) const {
    requireStorableName(name, "secret's name");
    // A string_view need not end in NUL, so the C call gets a terminated copy.
    const std::string key(name);
    ErrorHolder failure;
    PasswordHolder found;
    found.password = secret_password_lookup_sync(orvelSchema(), nullptr, &failure.error, "group", groupID_.c_str(),
                                                 "name", key.c_str(), nullptr);
    // A null password can mean a failure or no such item, so the error must be looked at first.
    if (failure.error != nullptr) fail(failure.error, "cannot read the secret " + key);
    if (found.password == nullptr) return std::nullopt;
    // The copy is made before the holder wipes and frees libsecret's buffer on return.
    return std::string(found.password);
}

void LibsecretSecretStore::replace(std::string_view name, std::string_view secret) {
    requireStorableName(name, "secret's name");
    requireStorableSecret(secret);
    const std::string key(name);
    // Group "g" and name "n" give the label "g n". Lookups go by the attributes, not by this text.
    const std::string label = groupID_ + " " + key;
    // A NUL-terminated copy for the C call, wiped before it is freed.
    std::string text(secret);
    ErrorHolder failure;
    const gboolean stored =
        secret_password_store_sync(orvelSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                   &failure.error, "group", groupID_.c_str(), "name", key.c_str(), nullptr);
    // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that
    // is about to be freed. The wipe comes before the failure check, which may throw, and that
    // check passes the caller's secret because the copy is zeroed by then.
    volatile char* wipe = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) wipe[i] = '\0';
    if (!stored || failure.error != nullptr) fail(failure.error, "cannot store the secret " + key, secret);
}

void LibsecretSecretStore::remove(std::string_view name) {
    requireStorableName(name, "secret's name");
    const std::string key(name);
    ErrorHolder failure;
    // False without an error when there was nothing to remove.
    secret_password_clear_sync(orvelSchema(), nullptr, &failure.error, "group", groupID_.c_str(), "name", key.c_str(),
                               nullptr);
    // The call's result is ignored because only the error tells a failed removal from an absent
    // item.
    if (failure.error != nullptr) fail(failure.error, "cannot remove the secret " + key);
}

}  // namespace orvel::platform::keychain
