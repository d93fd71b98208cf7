#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// The error of every item index operation. Its text is the case name with the
// payload in parentheses: "notFound(item:...)", "sqlError(no such table: items)".
class ItemIndexError : public std::runtime_error {
public:
    enum class Case {
        openFailed,  // the database cannot be opened: payload is the message
        sqlError,    // a statement cannot be prepared, bound, executed or stepped: payload is the message
        notFound,    // a tombstone was asked for an identifier without a row: payload is the identifier
    };

    static ItemIndexError openFailed(std::string message) { return ItemIndexError(Case::openFailed, std::move(message)); }
    static ItemIndexError sqlError(std::string message) { return ItemIndexError(Case::sqlError, std::move(message)); }
    static ItemIndexError notFound(std::string identifier) {
        return ItemIndexError(Case::notFound, std::move(identifier));
    }

    Case errorCase() const noexcept { return case_; }
    // The message of openFailed and sqlError, the identifier of notFound.
    const std::string& payload() const noexcept { return payload_; }
    static std::string text(Case c, const std::string& payload);

    friend bool operator==(const ItemIndexError& a, const ItemIndexError& b) noexcept {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    ItemIndexError(Case c, std::string payload);
    Case case_;
    std::string payload_;
};

}  // namespace orvel::sync_model
