// Splits and normalises arbitrary bytes as recovery phrase text. Neither
// function fails. The words are non-empty pieces of the input, in order,
// holding no line break or tab and never starting with a space; the
// canonical form is empty exactly when the input, with "-" and "_" read as
// spaces, has no words, and holds no "-", "_", line break or tab and never
// starts with a space. Well-formed input gives well-formed output.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool holdsLineBreakOrTab(std::string_view text) { return text.find_first_of("\t\n\v\f\r") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvel::sync_model::RecoveryPassphrase;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool wellFormed = orvel::platform::unicode::isValidUtf8(input);

    std::size_t from = 0;
    for (const auto& word : RecoveryPassphrase::words(input)) {
        check(!word.empty() && word.front() != ' ' && !holdsLineBreakOrTab(word));
        const auto at = input.find(word, from);
        check(at != std::string_view::npos);
        from = at + word.size();
        if (wellFormed) check(orvel::platform::unicode::isValidUtf8(word));
    }

    std::string spaced(input);
    std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
    const std::string canonical = RecoveryPassphrase::canonical(input);
    check(canonical.empty() == RecoveryPassphrase::words(spaced).empty());
    check(canonical.find_first_of("-_") == std::string::npos && !holdsLineBreakOrTab(canonical));
    if (!canonical.empty()) check(canonical.front() != ' ');
    if (wellFormed) check(orvel::platform::unicode::isValidUtf8(canonical));
    return 0;
}
