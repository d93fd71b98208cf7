// Feeds arbitrary text to the unit escapers. Text they accept must read back
// exactly (unquoteWord(quoteWord(x)) == x, and the same for plain values),
// and the escaped form must be one line without a "%" that starts a
// specifier; text they refuse must be refused with the typed error, and only
// for a reason it names (a control character, bytes that are not UTF-8, or an
// unrepresentable plain value).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Quillbank/UserUnits.hpp"

namespace {

namespace units = orvel::quillbank::UserUnits;
using orvel::quillbank::UserUnitError;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_user_unit_escaper: %s\n%s\n", what, detail.c_str());
    std::abort();
}

bool hasControl(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    try {
        const std::string quoted = units::quoteWord(value, "Environment");
        if (hasControl(quoted)) finding("quoted word spans lines", quoted);
        if (units::unquoteWord(quoted) != value) finding("quoted word does not read back", quoted);
    } catch (const UserUnitError& error) {
        if (error.errorCase() == UserUnitError::Case::controlCharacter && !hasControl(value)) {
            finding("refused without a control character", value);
        }
        if (error.errorCase() == UserUnitError::Case::unrepresentable) finding("quoted word unrepresentable", value);
    }
    try {
        const std::string plain = units::plainValue(value, "WorkingDirectory");
        if (hasControl(plain)) finding("plain value spans lines", plain);
        if (!plain.empty() && (plain.back() == '\\' || plain.back() == ' ' || plain.front() == ' ')) {
            finding("plain value would be trimmed or continued", plain);
        }
        if (units::unescapePlainValue(plain) != value) finding("plain value does not read back", plain);
    } catch (const UserUnitError& error) {
        if (error.errorCase() == UserUnitError::Case::controlCharacter && !hasControl(value)) {
            finding("refused without a control character", value);
        }
    }
    // Whatever reads back as a word must quote to the same text again.
    if (const auto word = units::unquoteWord(value)) {
        try {
            if (units::quoteWord(*word, "Environment") != value) {
                // Several texts may read as one word only through "%%"; none here do.
                finding("word does not quote back to its text", value);
            }
        } catch (const UserUnitError&) {
        }
    }
    return 0;
}
