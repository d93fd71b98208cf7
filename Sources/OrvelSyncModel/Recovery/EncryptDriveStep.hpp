#pragma once

#include <string>

namespace orvel::sync_model {

// Where turning on encryption for one Drive folder stands.
struct EncryptDriveStep {
    enum class Case {
        intro,         // nothing prepared yet
        recoveryKey,   // a scope is prepared; the phrase and kit are shown, the confirmation asked for
        provisioning,  // a worker call (preparation, provisioning or reset) is under way
        repoNotEmpty,  // the worker refused: the Drive folder is not empty
        done,          // provisioned; `value` is the worker's scope identifier
        failed,        // the last operation failed; `value` is the one-line user text
    };
    Case kind = Case::intro;
    std::string value;  // done and failed only

    static EncryptDriveStep intro() { return {Case::intro, {}}; }
    static EncryptDriveStep recoveryKey() { return {Case::recoveryKey, {}}; }
    static EncryptDriveStep provisioning() { return {Case::provisioning, {}}; }
    static EncryptDriveStep repoNotEmpty() { return {Case::repoNotEmpty, {}}; }
    static EncryptDriveStep done(std::string scopeId) { return {Case::done, std::move(scopeId)}; }
    static EncryptDriveStep failed(std::string message) { return {Case::failed, std::move(message)}; }
    bool operator==(const EncryptDriveStep&) const = default;
};

}  // namespace orvel::sync_model
