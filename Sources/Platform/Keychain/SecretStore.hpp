#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::platform::keychain {

// A failure of the secure credential store. Its text never holds a secret.
//
// Every failure also carries a status code, a signed 32-bit number that stays
// the same from release to release (the values the system keychain gives the
// same failures):
//   -50     invalidValue  a value the store cannot hold
//   -25291  unavailable   no Secret Service: no session bus, the service not
//                         running or not answering, the connection lost
//   -25308  locked        the collection is locked and could not be unlocked
//   -2070   failed        any other refusal of the service
// 0 is success and never the status of a failure.
class KeychainError : public std::runtime_error {
public:
    enum class Case {
        unavailable,  // no secret service (no session bus, no keyring daemon)
        locked,       // the keyring is locked and could not be unlocked
        failed,       // any other refusal of the store
        invalidValue, // a group id, name or secret the store cannot hold (empty id or name, a NUL byte, not UTF-8)
    };
    KeychainError(Case c, std::string detail);
    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    // The stable status code of the failure (table above).
    std::int32_t status() const noexcept { return statusOf(case_); }
    static std::int32_t statusOf(Case c) noexcept;

    static constexpr std::int32_t invalidValueStatus = -50;
    static constexpr std::int32_t unavailableStatus = -25291;
    static constexpr std::int32_t lockedStatus = -25308;
    static constexpr std::int32_t failedStatus = -2070;

private:
    Case case_;
    std::string detail_;
};

// Secrets by name, scoped to one application group. Any thread may use one
// instance.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Nothing when no secret of that name exists.
    virtual std::optional<std::string> read(std::string_view name) const = 0;
    // Stores the secret, replacing an earlier one of the same name.
    virtual void replace(std::string_view name, std::string_view secret) = 0;
    // Removes the secret; no error when there is none.
    virtual void remove(std::string_view name) = 0;
};

// In-process store for tests and previews.
class InMemorySecretStore final : public SecretStore {
public:
    std::optional<std::string> read(std::string_view name) const override;
    void replace(std::string_view name, std::string_view secret) override;
    void remove(std::string_view name) override;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string, std::less<>> secrets_;
};

// The Secret Service over libsecret: one item per (application group, name),
// in the default collection, labelled "<groupID> <name>", under the schema
// "com.vorne.orvel.Secret" with the attributes "group" and "name". Secrets
// are UTF-8 texts without NUL bytes (the service's text secrets); anything
// else is refused with `invalidValue` rather than stored and lost.
class LibsecretSecretStore final : public SecretStore {
public:
    // An empty group id, or one with a NUL byte or not UTF-8, throws `invalidValue`.
    explicit LibsecretSecretStore(std::string groupID);
    const std::string& groupID() const noexcept { return groupID_; }
    std::optional<std::string> read(std::string_view name) const override;
    void replace(std::string_view name, std::string_view secret) override;
    void remove(std::string_view name) override;

private:
    std::string groupID_;
};

}  // namespace orvel::platform::keychain
