#pragma once

#include <string>
#include <string_view>

namespace orvel::sync_model {

// Texts from outside the program (project, file and folder names, paths)
// drawn inside the program's own: a name holding a directional formatting
// character (U+202E RIGHT-TO-LEFT OVERRIDE, an embedding, an isolate) would
// otherwise reorder the text around it ("abc\u202Efdp.exe" followed by
// " to 10:42?" is drawn with the sentence's end reversed into the name).
// Such a text is set apart as a directional isolate, U+2068 FIRST STRONG
// ISOLATE ... U+2069 POP DIRECTIONAL ISOLATE, so whatever it holds affects
// only itself.
struct DirectionalIsolation {
    DirectionalIsolation() = delete;

    static constexpr std::string_view firstStrongIsolate = "\u2068";
    static constexpr std::string_view popDirectionalIsolate = "\u2069";

    // Whether `text` (UTF-8) holds a character that can change the order of
    // the text around it: a directional formatting character (U+202A to
    // U+202E, U+2066 to U+2069), a right-to-left mark or any character of
    // the right-to-left and Arabic scripts' blocks (their letters, marks
    // and digits).
    static bool affectsDirection(std::string_view text);
    // The same test for one code point.
    static bool affectsDirection(char32_t codePoint);

    // `text` as an isolate when it affectsDirection, else unchanged: the
    // first strong isolate, the text with each pop directional isolate that
    // closes no isolate of its own left out and each isolate it leaves open
    // closed, then the pop directional isolate. Ill-formed bytes are kept as
    // they are.
    static std::string isolated(std::string_view text);
};

}  // namespace orvel::sync_model
