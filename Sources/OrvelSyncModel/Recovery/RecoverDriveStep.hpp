#pragma once

#include <string>
#include <utility>

namespace orvel::sync_model {

// Where the recover-drive flow stands.
struct RecoverDriveStep {
    enum class Case {
        enter,       // the user is entering material
        recovering,  // the worker call is under way
        done,        // recovered; `value` is the scope identifier
        failed,      // `value` is the one-line user text
    };
    Case kind = Case::enter;
    std::string value;  // done and failed only

    static RecoverDriveStep enter() { return {Case::enter, {}}; }
    static RecoverDriveStep recovering() { return {Case::recovering, {}}; }
    static RecoverDriveStep done(std::string scopeId) { return {Case::done, std::move(scopeId)}; }
    static RecoverDriveStep failed(std::string text) { return {Case::failed, std::move(text)}; }
    bool operator==(const RecoverDriveStep&) const = default;
};

}  // namespace orvel::sync_model
