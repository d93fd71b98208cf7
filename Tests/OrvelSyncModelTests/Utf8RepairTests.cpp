/*
 * Pins down how repairUtf8 turns arbitrary bytes into well-formed UTF-8. Fixed tables state the
 * expected output for well-formed, ill-formed and truncated input, and further tests move a bad
 * byte or a multi-byte sequence through texts of different lengths. A slow decoder written here is
 * checked against one of those tables, then serves as the oracle for random texts. Inputs are
 * padded with generated letters so that the interesting bytes land at different offsets within a
 * machine word.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Utf8Repair.hpp"

namespace orvel::sync_model::utf8_repair_tests {
namespace {

// One replacement takes three bytes, so repairing a single bad byte makes the text two bytes
// longer.
const std::string fffd = "\xEF\xBF\xBD";

// ASCII text of `n` bytes that differs from position to position.
std::string ascii(std::size_t n) {
    std::string text;
    // The letters repeat every 26 bytes, which is no multiple of 8, so a block copied 8, 16 or 32
    // bytes out of place does not match.
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

// A plain byte-at-a-time repair after Unicode's table of well-formed byte
// sequences, each maximal ill-formed subpart becoming one U+FFFD; the
// reference the word-at-a-time scan must agree with.
std::string referenceRepair(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        // Plain char may be signed; without the cast a byte such as 0xE2 could be negative and
        // pass the ASCII test below.
        const auto b = static_cast<unsigned char>(in[i]);
        // Zero means that the byte cannot start a sequence, as for 0x80 to 0xC1 and 0xF5 to 0xFF.
        std::size_t len = 0;
        // These bounds apply to the second byte alone; later bytes use the full 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            out.push_back(in[i++]);
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        if (b >= 0xE0 && b <= 0xEF) len = 3;
        if (b >= 0xF0 && b <= 0xF4) len = 4;
        // Four lead bytes narrow the second byte: E0 and F0 to shut out overlong forms, ED
        // surrogates, and F4 values above U+10FFFF. ED A0 80 would decode to U+D800, so A0 is
        // refused after ED.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        // The lead byte is counted from the start, so the outer loop moves on by at least one byte
        // even when nothing after it fits.
        std::size_t good = 1;
        while (len != 0 && good < len && i + good < in.size()) {
            const auto c = static_cast<unsigned char>(in[i + good]);
            if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) break;
            ++good;
        }
        if (len != 0 && good == len) {
            out.append(in, i, len);
        } else {
            out += fffd;
        }
        // Skips just the bytes that fitted, and the one that broke the sequence is read again as a
        // possible lead. F0 9F 98 41 stops with good at 3, giving one replacement and then "A"; E0
        // 80 80 stops at 1 each time and gives three.
        i += good;
    }
    return out;
}

TEST(Utf8Repair, WellFormedTextIsReturnedUnchanged) {
    std::vector<std::string> texts;
    // Lengths on, just below and just above multiples of 8, where a scan by words hands over to
    // its tail.
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65}) texts.push_back(ascii(n));
    texts.push_back("caf\xC3\xA9");                                // U+00E9
    texts.push_back("\xE2\x82\xAC 5");                             // U+20AC
    texts.push_back("\xF0\x9F\x98\x80");                           // U+1F600
    texts.push_back("\xC2\x80\xDF\xBF");                           // both ends of the two-byte range
    texts.push_back("\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80");       // U+0800, U+D7FF, U+E000
    texts.push_back("\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");  // U+FFFF, U+10000, U+10FFFF
    // The explicit length keeps the embedded NUL and what follows it; a bare literal would end at
    // "nul".
    texts.push_back(std::string("nul\0inside", 10));
    for (const auto& text : texts) EXPECT_EQ(repairUtf8(text), text) << text.size();
}

TEST(Utf8Repair, WellFormedTextKeepsItsBuffer) {
    // The second text puts a three-byte sequence in the last bytes, again 4096 in total. Both are
    // far too long for a string's inline storage, so the pointer compared below belongs to a heap
    // buffer.
    for (const std::string& text : {ascii(4096), ascii(4093) + "\xE2\x82\xAC"}) {
        std::string moved = text;
        const char* buffer = moved.data();
        const std::string repaired = repairUtf8(std::move(moved));
        EXPECT_EQ(repaired, text);
        EXPECT_EQ(repaired.data(), buffer);
    }
}

TEST(Utf8Repair, EachMaximalIllFormedSubpartBecomesOneReplacement) {
    // Some inputs are split into two literals because a hex escape takes in every hex digit after
    // it: "\x80b" would be one escape. In "mixed", F1 80 80, E1 80 and C2 are each cut short by
    // the next byte and give three replacements in a row.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"lone continuation", "a\x80" "b", "a" + fffd + "b"},
        {"two continuations", "\x80\xBF", fffd + fffd},
        {"never-used lead bytes", "\xC0\xC1\xF5\xFF", fffd + fffd + fffd + fffd},
        {"overlong two bytes", "\xC0\x80", fffd + fffd},
        {"overlong three bytes", "\xE0\x80\x80", fffd + fffd + fffd},
        {"overlong four bytes", "\xF0\x80\x80\x80", fffd + fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"last surrogate", "\xED\xBF\xBF", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"three of four, then ASCII", "\xF0\x9F\x98" "A", fffd + "A"},
        {"two of three, then ASCII", "\xE2\x82" "A", fffd + "A"},
        {"lead then lead", "\xE2\xC3\xA9", fffd + "\xC3\xA9"},
        {"truncated two-byte at end", "abc\xC3", "abc" + fffd},
        {"truncated three-byte at end", "abc\xE2\x82", "abc" + fffd},
        {"truncated four-byte at end", "abc\xF0\x9F\x98", "abc" + fffd},
        {"truncated after a whole word", ascii(16) + "\xF0\x9F", ascii(16) + fffd},
        {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
        {"valid after the first repair", "\xFF" + ascii(20) + "\xE2\x82\xAC" + ascii(9),
         fffd + ascii(20) + "\xE2\x82\xAC" + ascii(9)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUtf8(c.in), c.out) << c.name;
        // Holding the reference to the same hand-written results is what lets the random test rely
        // on it.
        EXPECT_EQ(referenceRepair(c.in), c.out) << c.name;
    }
}

TEST(Utf8Repair, AnIllFormedByteIsFoundAtEveryPositionOfAWord) {
    for (std::size_t length : {1, 7, 8, 9, 15, 16, 17, 32, 33, 40}) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string text = ascii(length);
            text[at] = '\xFF';
            // For the last position, substr(at + 1) starts exactly at the end, which is allowed
            // and gives an empty string.
            const std::string expected = ascii(length).substr(0, at) + fffd + ascii(length).substr(at + 1);
            EXPECT_EQ(repairUtf8(text), expected) << length << " at " << at;
            // The same after an earlier repair, where the rest is copied over.
            EXPECT_EQ(repairUtf8("\x80" + text), fffd + expected) << length << " at " << at;
        }
    }
}

TEST(Utf8Repair, SequencesStraddlingWordsAreKeptWhole) {
    const std::string sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (const auto& sequence : sequences) {
        // Stopping at 34 leaves at least six letters behind the sequence, so 40 - at cannot wrap
        // and the shortened sequence below is always followed by ASCII.
        for (std::size_t at = 0; at <= 34; ++at) {
            const std::string text = ascii(at) + sequence + ascii(40 - at);
            EXPECT_EQ(repairUtf8(text), text) << sequence.size() << " at " << at;
            EXPECT_EQ(repairUtf8("\xFF" + text), fffd + text) << sequence.size() << " at " << at;
            // Cut one byte short where it straddles: one replacement, the rest kept.
            const std::string cut = ascii(at) + sequence.substr(0, sequence.size() - 1) + ascii(40 - at);
            EXPECT_EQ(repairUtf8(cut), ascii(at) + fffd + ascii(40 - at)) << sequence.size() << " at " << at;
        }
    }
}

TEST(Utf8Repair, AgreesWithAByteAtATimeRepair) {
    // Runs of ASCII of every length around the word sizes between pieces that
    // are well-formed, ill-formed or cut short.
    const std::vector<std::string> pieces = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xFF",
        "\x80",     "\xC0\x80",     "\xE0\x80\x80",     "\xED\xA0\x80",     "\xF4\x90\x80\x80", "\xE2\x82",
        "\xF0\x9F", "\xC3",
    };
    // The seed is fixed and the standard defines this generator's output, so a failing round
    // number leads back to the same text.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int parts = static_cast<int>(random() % 6);
        for (int k = 0; k < parts; ++k) {
            // A run may be empty, which lets pieces touch and combine: C3 followed by the piece 80
            // becomes the well-formed U+00C0.
            text += ascii(random() % 40);
            text += pieces[random() % pieces.size()];
        }
        text += ascii(random() % 20);
        ASSERT_EQ(repairUtf8(text), referenceRepair(text)) << round;
    }
}

}  // namespace
}  // namespace orvel::sync_model::utf8_repair_tests
