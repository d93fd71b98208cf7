#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// A whole-text pattern of the receipt grammar: "^[class]{min,max}$" or
// "^[class]{n}$", where the class lists single ASCII characters and ranges
// such as "a-f" (a "-" last in the class stands for itself). The pattern text
// is compiled once into a character table and a length range, and matching is
// one linear pass. A text matches only as a whole: a trailing line feed, or
// any character outside the class, fails.
class TrustedReceiptPattern {
public:
    // Compiles `pattern`; throws std::logic_error for a pattern outside the
    // grammar (a programming error: every receipt pattern is a constant).
    explicit TrustedReceiptPattern(std::string_view pattern);

    bool matches(std::string_view text) const noexcept;
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
    std::bitset<256> allowed_;
    std::size_t minLength_ = 0;
    std::size_t maxLength_ = 0;
};

}  // namespace orvel::sync_model
