// Reads arbitrary bytes as each text form of the lifecycle journal: an
// identifier, a hash, a request identifier, a host version and a journal
// record file name. A refusal must be corruptState (the two predicates never
// throw); an accepted text must have the one spelling its form allows, so
// that no value has two spellings in identifiers, indexes or file names.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

namespace {

using orvel::trusted_core::TrustedProtectedFilesystem;
using orvel::trusted_core::TrustedProtectedStoreError;
using orvel::trusted_core::TrustedProtectedValidation;

[[noreturn]] void finding(const char* what, std::string_view input) {
    // The view has no terminating zero, so the length has to bound the print. Output still stops
    // at the first zero byte in the input.
    std::fprintf(stderr, "fuzz_trusted_lifecycle_text_forms: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

// Plain range comparisons do not depend on the locale and are defined for negative `char` values,
// which arbitrary bytes can produce.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Runs one throwing check: true when it passed, false on corruptState.
template <typename Check>
bool passes(Check&& check, std::string_view input) {
    try {
        check();
        return true;
    } catch (const TrustedProtectedStoreError& error) {
        if (error.errorCase() != TrustedProtectedStoreError::Case::corruptState || !error.text().empty()) {
            finding("refusal other than a bare corruptState", input);
        }
        return false;
    } catch (const std::bad_alloc&) {
        // Must come before the catch-all. Rethrown, it reaches the entry point, which drops the
        // input; otherwise running out of memory would be reported as a finding.
        throw;
    } catch (...) {
        finding("refusal that is no lifecycle error", input);
    }
}

void checkIdentifier(std::string_view text) {
    if (!passes([&] { TrustedProtectedValidation::identifier(text); }, text)) return;
    // Emptiness is tested first because `front()` on an empty view is undefined.
    if (text.empty() || text.size() > 255 || !isAlnum(text.front()) || text.find("..") != std::string_view::npos) {
        finding("accepted identifier outside its form", text);
    }
    for (const char c : text) {
        if (!isAlnum(c) && c != '.' && c != '_' && c != ':' && c != '@' && c != '+' && c != '-') {
            finding("accepted identifier with a character outside its alphabet", text);
        }
    }
}

void checkHash(std::string_view text) {
    if (!passes([&] { TrustedProtectedValidation::hash(text); }, text)) return;
    if (text.size() != 64) finding("accepted hash of another length", text);
    for (const char c : text) {
        if (!isLowerHex(c)) finding("accepted hash with a character that is no lower-case hex digit", text);
    }
}

void checkRequestCursor(std::string_view text) {
    orvel::trusted_core::TrustedProtectedReplayCursor cursor;
    if (!passes([&] { cursor = TrustedProtectedValidation::requestCursor(text); }, text)) return;
    if (cursor.requestID != text) finding("cursor of another text", text);
    // The form is 8 + 13 + 1 + 64 = 86 characters: prefix at 0 to 7, time at 8 to 20, hyphen at
    // 21, hash from 22. Testing the size first keeps `text[21]` in range, and since `finding`
    // never returns, the slices below are in range too.
    if (text.size() != 86 || text.substr(0, 8) != "request-" || text[21] != '-') {
        finding("accepted request identifier outside its form", text);
    }
    std::int64_t milliseconds = 0;
    for (const char c : text.substr(8, 13)) {
        if (!isDigit(c)) finding("accepted request identifier with a non-digit time", text);
        // Thirteen digits reach at most 9999999999999, far below the 64-bit limit, so the sum
        // cannot overflow.
        milliseconds = milliseconds * 10 + (c - '0');
    }
    if (milliseconds != cursor.milliseconds) finding("cursor with another time", text);
    checkHash(text.substr(22));
}

void checkVersion(std::string_view text) {
    // Called outside `passes`, so an exception other than `std::bad_alloc` escapes the entry point
    // and ends the run. That is how the rule that this predicate never throws is enforced.
    if (!TrustedProtectedValidation::versionAtLeast154(text)) return;
    // Two or three pieces of digits without leading zeros, at least 15.4.
    std::size_t pieces = 1;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '.') {
            ++pieces;
            // Catches a trailing dot as in "15." and a double dot as in "15..4"; a leading dot is
            // left to the shape test after the loop.
            if (index + 1 == text.size() || text[index + 1] == '.') finding("accepted version with an empty piece", text);
        } else if (!isDigit(c)) {
            finding("accepted version with a character other than digits and dots", text);
        } else if (c == '0' && (index == 0 || text[index - 1] == '.') && index + 1 < text.size() &&
                   isDigit(text[index + 1])) {
            finding("accepted version with a leading zero", text);
        }
    }
    // Has to precede the split below: two pieces guarantee a dot, without which
    // `substr(major.size() + 1)` would start past the end and throw.
    if (text.empty() || text.front() == '.' || pieces < 2 || pieces > 3) finding("accepted version of another shape", text);
    const std::string_view major = text.substr(0, text.find('.'));
    const std::string_view rest = text.substr(major.size() + 1);
    const std::string_view minor = rest.substr(0, rest.find('.'));
    // Text comparison gives numeric order here because leading zeros and non-digits are already
    // ruled out: the longer piece is larger, and equal lengths sort by digit. "15.10" passes on
    // the length of its minor piece, "15.3" fails, and "9.9" fails because its major piece has one
    // digit. A third piece plays no part.
    const bool later = major.size() > 2 || (major.size() == 2 && major > "15") ||
                       (major == "15" && (minor.size() > 1 || minor >= "4"));
    if (!later) finding("accepted version before 15.4", text);
}

void checkRecordName(std::string_view text) {
    if (!TrustedProtectedFilesystem::isCanonicalJournalRecordName(text)) return;
    std::int64_t sequence = 0;
    for (const char c : text.substr(0, 20)) {
        if (!isDigit(c)) finding("accepted name with a non-digit sequence", text);
        sequence = sequence * 10 + (c - '0');
    }
    std::string rebuilt;
    // The slice is taken inside the lambda, so a name shorter than 21 characters, where `substr`
    // throws, also ends as a finding.
    if (!passes([&] { rebuilt = TrustedProtectedFilesystem::journalRecordName(sequence, text.substr(21, 64)); },
                text)) {
        finding("accepted name whose sequence and hash the writer refuses", text);
    }
    // Comparing the whole name also covers what the steps above leave out: the character at
    // position 20 and everything after the hash, from position 85 on.
    if (rebuilt != text) finding("accepted name that the writer spells otherwise", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        // Each input goes through all five checks, which share no state. A refusal by one only
        // returns from it, so the next still runs.
        checkIdentifier(text);
        checkHash(text);
        checkRequestCursor(text);
        checkVersion(text);
        checkRecordName(text);
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
