#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// A worker reply (or request) that could not be understood, or a refusal the
// worker answered with. Equality compares the case and, for cases with text,
// the text.
class DaemonProtocolError : public std::runtime_error {
public:
    enum class Case {
        malformedReply,  // not a JSON object, no Boolean "ok", or a result of the wrong shape
        daemonError,     // "ok": false with a text that no other case claims
        missingField,    // a required key absent, mistyped or invalid; the text is the key
        conflict,        // a content mutation refused because of a conflict; the text is the detail
        encodeFailed,    // the request could not be rendered as a text line
        notJSONObject,   // the request could not be made into a JSON object
        repoNotEmpty,    // the worker answered "repo_not_empty"
        scopeLocked,     // the worker answered "scope_locked"
    };

    static DaemonProtocolError malformedReply(std::string text) { return {Case::malformedReply, std::move(text)}; }
    static DaemonProtocolError daemonError(std::string text) { return {Case::daemonError, std::move(text)}; }
    static DaemonProtocolError missingField(std::string key) { return {Case::missingField, std::move(key)}; }
    static DaemonProtocolError conflict(std::string detail) { return {Case::conflict, std::move(detail)}; }
    static DaemonProtocolError encodeFailed() { return {Case::encodeFailed, {}}; }
    static DaemonProtocolError notJSONObject() { return {Case::notJSONObject, {}}; }
    static DaemonProtocolError repoNotEmpty() { return {Case::repoNotEmpty, {}}; }
    static DaemonProtocolError scopeLocked() { return {Case::scopeLocked, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The payload text; empty for the cases without one.
    const std::string& text() const noexcept { return text_; }
    static bool hasText(Case c) noexcept;
    // Stable name of the case ("malformedReply", "missingField", ...).
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const DaemonProtocolError& a, const DaemonProtocolError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    DaemonProtocolError(Case c, std::string text);

    Case case_;
    std::string text_;
};

}  // namespace orvel::sync_model
