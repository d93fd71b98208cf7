/*
 * Builds the view store's error values and their text form. The factories go through one private
 * constructor, which renders the case and text into the runtime_error message. A list or a
 * failpoint is attached after construction, so rendered() joins the list itself and leaves the
 * other cases to the same render function that made the message.
 */
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace orvel::trusted_core {

namespace {

// The text as a double-quoted literal; a quote or backslash inside it is
// escaped so that the rendering reads back as the same text.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

std::string render(TrustedViewStoreError::Case c, const std::string& text) {
    const std::string name = TrustedViewStoreError::caseName(c);
    // The first five cases hold free text and are quoted; a failpoint's raw value is a plain
    // identifier and is not. A rebase conflict reaches the default and yields its bare name, since
    // its list is not available here.
    switch (c) {
        case TrustedViewStoreError::Case::invalidInput:
        case TrustedViewStoreError::Case::limitExceeded:
        case TrustedViewStoreError::Case::corruptStore:
        case TrustedViewStoreError::Case::corruptObject:
        case TrustedViewStoreError::Case::conflict: return name + "(" + quoted(text) + ")";
        case TrustedViewStoreError::Case::injectedFault: return name + "(" + text + ")";
        default: return name;
    }
}

}  // namespace

// The base class is initialised before the members, so render reads the text before it is moved
// into text_.
TrustedViewStoreError::TrustedViewStoreError(Case c, std::string text)
    : std::runtime_error(render(c, text)), case_(c), text_(std::move(text)) {}

TrustedViewStoreError TrustedViewStoreError::rebaseConflict(std::vector<std::string> errors) {
    TrustedViewStoreError error(Case::rebaseConflict, {});
    error.list_ = std::move(errors);
    return error;
}

TrustedViewStoreError TrustedViewStoreError::injectedFault(TrustedViewStoreFailpoint failpoint) {
    TrustedViewStoreError error(Case::injectedFault, std::string(rawValue(failpoint)));
    // Equality compares this field for injected faults only; in other cases it keeps its default
    // and means nothing.
    error.failpoint_ = failpoint;
    return error;
}

TrustedViewStoreError TrustedViewStoreError::of(Case c) { return TrustedViewStoreError(c, {}); }

std::string TrustedViewStoreError::rendered() const {
    if (case_ == Case::rebaseConflict) {
        std::string out = "rebaseConflict([";
        // The entries are already rendered errors and are joined unquoted: entries a and b give
        // rebaseConflict([a, b]), and no entries give rebaseConflict([]).
        for (std::size_t i = 0; i < list_.size(); ++i) {
            out += (i == 0 ? "" : ", ") + list_[i];
        }
        return out + "])";
    }
    return render(case_, text_);
}

const char* TrustedViewStoreError::caseName(Case c) noexcept {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new case. The return after the switch serves values outside the enumeration.
    switch (c) {
        case Case::invalidInput: return "invalidInput";
        case Case::limitExceeded: return "limitExceeded";
        case Case::corruptStore: return "corruptStore";
        case Case::corruptObject: return "corruptObject";
        case Case::conflict: return "conflict";
        case Case::rebaseConflict: return "rebaseConflict";
        case Case::injectedFault: return "injectedFault";
        case Case::unsupportedStore: return "unsupportedStore";
        case Case::generationNotFound: return "generationNotFound";
        case Case::viewNotFound: return "viewNotFound";
        case Case::routeNotFound: return "routeNotFound";
        case Case::nodeNotFound: return "nodeNotFound";
        case Case::notDirectory: return "notDirectory";
        case Case::notFile: return "notFile";
        case Case::requestReplayMismatch: return "requestReplayMismatch";
        case Case::transactionNotFound: return "transactionNotFound";
        case Case::transactionAborted: return "transactionAborted";
        case Case::leaseNotFound: return "leaseNotFound";
        case Case::leaseInactive: return "leaseInactive";
        case Case::leaseReplayExpired: return "leaseReplayExpired";
    }
    return "unknown";
}

}  // namespace orvel::trusted_core
