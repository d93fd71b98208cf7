#pragma once

#include <string>
#include <utility>

namespace orvel::sync_model {

// Where the add-this-Mac flow stands.
struct AddThisMacStep {
    enum class Case {
        choose,        // nothing done yet
        requestReady,  // the joining Mac has a request code to show
        grantReady,    // the holder Mac has a grant code to show
        finished,      // enrolled; `value` is the scope identifier
        failed,        // the last operation failed; `value` is the one-line user text
    };
    Case kind = Case::choose;
    std::string value;  // finished and failed only

    static AddThisMacStep choose() { return {Case::choose, {}}; }
    static AddThisMacStep requestReady() { return {Case::requestReady, {}}; }
    static AddThisMacStep grantReady() { return {Case::grantReady, {}}; }
    static AddThisMacStep finished(std::string scopeId) { return {Case::finished, std::move(scopeId)}; }
    static AddThisMacStep failed(std::string text) { return {Case::failed, std::move(text)}; }
    bool operator==(const AddThisMacStep&) const = default;
};

}  // namespace orvel::sync_model
