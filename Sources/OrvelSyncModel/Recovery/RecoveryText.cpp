/*
 * Splits, counts and changes the case of text by user-perceived character while letting ill-formed
 * bytes through. forEachRun separates well-formed runs from stray bytes, so that the cluster and
 * lower-case functions are handed only well-formed text; splitAtWhiteSpace in turn builds on
 * characters. Returned views point into the caller's text, which must outlive them.
 */
#include "OrvelSyncModel/Recovery/RecoveryText.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

namespace unicode = platform::unicode;

namespace {

// Calls `visit(run, wellFormed)` for the maximal well-formed runs of `text`
// and, one at a time, for the bytes between them, in order.
template <typename Visit>
void forEachRun(std::string_view text, Visit visit) {
    // The bytes from runStart up to at are well formed and not yet visited. For "ab", a byte FF
    // and "c", the visits are "ab", the single byte, then "c".
    std::size_t runStart = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (const auto point = unicode::codePointAt(text, at)) {
            at += point->length;
            continue;
        }
        if (at > runStart) visit(text.substr(runStart, at - runStart), true);
        visit(text.substr(at, 1), false);
        ++at;
        runStart = at;
    }
    // A run that reaches the end has no stray byte after it to trigger its visit.
    if (at > runStart) visit(text.substr(runStart, at - runStart), true);
}

}  // namespace

std::vector<std::string_view> RecoveryText::characters(std::string_view text) {
    std::vector<std::string_view> result;
    forEachRun(text, [&](std::string_view run, bool wellFormed) {
        if (!wellFormed) {
            result.push_back(run);
            return;
        }
        for (const auto cluster : unicode::graphemeClusters(run)) result.push_back(cluster);
    });
    return result;
}

std::size_t RecoveryText::characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachRun(text, [&](std::string_view run, bool wellFormed) {
        count += wellFormed ? unicode::graphemeCount(run) : 1;
    });
    return count;
}

bool RecoveryText::isWhiteSpace(std::string_view character) {
    const auto first = unicode::codePointAt(character, 0);
    return first && unicode::isWhiteSpace(first->value);
}

std::vector<std::string_view> RecoveryText::splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pieceStart = 0;
    std::size_t at = 0;
    for (const auto character : characters(text)) {
        if (isWhiteSpace(character)) {
            // The offset at is the sum of the character sizes so far, which holds because
            // characters leaves no byte out. In "a  b" the second blank finds at and pieceStart
            // both 2, so no empty piece is added.
            if (at > pieceStart) pieces.push_back(text.substr(pieceStart, at - pieceStart));
            pieceStart = at + character.size();
        }
        at += character.size();
    }
    if (at > pieceStart) pieces.push_back(text.substr(pieceStart, at - pieceStart));
    return pieces;
}

std::string RecoveryText::lowercased(std::string_view text) {
    std::string result;
    // Only a first estimate, since lower-casing can change the number of bytes.
    result.reserve(text.size());
    forEachRun(text, [&](std::string_view run, bool wellFormed) {
        result += wellFormed ? unicode::toLowercase(run) : std::string(run);
    });
    return result;
}

std::string RecoveryText::capitalisedFirst(std::string_view text) {
    // A first byte that is not well-formed UTF-8 is a character without case.
    if (!unicode::codePointAt(text, 0)) return std::string(text);
    // The first character lies within the well-formed run that starts the text.
    std::size_t runEnd = 0;
    while (const auto point = unicode::codePointAt(text, runEnd)) runEnd += point->length;
    const std::size_t firstLength = unicode::truncateGraphemes(text.substr(0, runEnd), 1).size();
    // Upper-casing can change the length ("ß" becomes "SS"), so the rest is cut from the original
    // text at firstLength, not from the result.
    std::string result = unicode::toUppercase(text.substr(0, firstLength));
    result.append(text.substr(firstLength));
    return result;
}

bool RecoveryText::equivalent(std::string_view a, std::string_view b) {
    // Equal bytes settle the matter even for ill-formed text. Otherwise "é" as C3 A9 and as 65 CC
    // 81 differ in bytes but match once both are in NFC.
    if (a == b) return true;
    if (!unicode::isValidUtf8(a) || !unicode::isValidUtf8(b)) return false;
    return unicode::toNFC(a) == unicode::toNFC(b);
}

}  // namespace orvel::sync_model
