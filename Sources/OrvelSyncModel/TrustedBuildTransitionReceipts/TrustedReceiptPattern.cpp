/*
 * Compiles a pattern of one character class and one length range into a 256-entry table and two
 * bounds, then matches a text by its length and a table lookup per byte. The constructor does all
 * the parsing and throws on a malformed pattern, so matching needs no error path.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptPattern.hpp"

#include <charconv>
#include <stdexcept>

namespace orvel::sync_model {
namespace {

[[noreturn]] void refuse(std::string_view pattern) {
    throw std::logic_error("receipt pattern outside its grammar: " + std::string(pattern));
}

// The whole of `digits` must be consumed: an empty text, "6x", a sign or a number too large for
// size_t is refused.
std::size_t number(std::string_view digits, std::string_view pattern) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) refuse(pattern);
    return value;
}

}  // namespace

TrustedReceiptPattern::TrustedReceiptPattern(std::string_view pattern) : text_(pattern) {
    if (pattern.size() < 6 || pattern.substr(0, 2) != "^[" || pattern.back() != '$') refuse(pattern);
    const std::size_t classEnd = pattern.find(']', 2);
    // The first "]" closes the class, so "]" cannot be a member, and an empty class is refused.
    if (classEnd == std::string_view::npos || classEnd == 2) refuse(pattern);
    const std::string_view members = pattern.substr(2, classEnd - 2);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto first = static_cast<unsigned char>(members[i]);
        // With "a-f" the range sets a to f, and the skip of two plus the loop's own step moves
        // past the "f". A "-" in last place has nothing after it, fails the bound and is set as a
        // single character.
        if (i + 2 < members.size() && members[i + 1] == '-') {
            const auto last = static_cast<unsigned char>(members[i + 2]);
            if (last < first) refuse(pattern);
            // The counter is wider than a byte, so the loop also ends when `last` is 255.
            for (unsigned c = first; c <= last; ++c) allowed_.set(c);
            i += 2;
        } else {
            allowed_.set(first);
        }
    }
    // In "^[a]{3}$" the class ends at 3 and the size is 8, so this takes three characters from 4,
    // "{3}", without the final "$".
    const std::string_view quantifier = pattern.substr(classEnd + 1, pattern.size() - classEnd - 2);
    if (quantifier.size() < 3 || quantifier.front() != '{' || quantifier.back() != '}') refuse(pattern);
    const std::string_view bounds = quantifier.substr(1, quantifier.size() - 2);
    const std::size_t comma = bounds.find(',');
    if (comma == std::string_view::npos) {
        minLength_ = maxLength_ = number(bounds, pattern);
    } else {
        minLength_ = number(bounds.substr(0, comma), pattern);
        maxLength_ = number(bounds.substr(comma + 1), pattern);
    }
    // A minimum of zero is refused, so an empty text matches no pattern.
    if (minLength_ == 0 || maxLength_ < minLength_) refuse(pattern);
}

bool TrustedReceiptPattern::matches(std::string_view text) const noexcept {
    if (text.size() < minLength_ || text.size() > maxLength_) return false;
    for (const char c : text) {
        // Without the cast a byte above 127 could become a negative char and then a huge index,
        // and the exception from test() would end the program in this noexcept method.
        if (!allowed_.test(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace orvel::sync_model
