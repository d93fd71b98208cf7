#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::quillbank {

// Reads the URLs of one open request the session bus delivers (a callback
// URL the system opened for us). Each text is one URL event: it is handed on
// when it is an absolute URL; otherwise it is ignored and the caller writes
// `ignoredLine` (its text, after "orvel: "; never the URL text, which may hold a token). A request without
// any text is one ignored event.
struct UrlEventReader {
    UrlEventReader() = delete;

    static constexpr std::string_view ignoredLine =
        "desktop-enroll \xE2\x80\x94 received a URL event with no parseable URL \xE2\x80\x94 ignored.";

    struct Reading {
        // In the order received.
        std::vector<std::string> urls;
        std::size_t ignored = 0;

        friend bool operator==(const Reading&, const Reading&) = default;
    };

    static Reading read(const std::vector<std::string>& texts);
};

}  // namespace orvel::quillbank
