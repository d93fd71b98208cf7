// Reads arbitrary open requests (texts separated by NUL bytes) as URL
// events. Every URL handed on must be one of the texts, in their order, and
// parse as an absolute URL; every text is either handed on or counted as
// ignored, and a request without texts is one ignored event.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Url/Url.hpp"
#include "Quillbank/UrlEventReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts;
    if (size > 0) {
        std::string current;
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                texts.push_back(current);
                current.clear();
            } else {
                current.push_back(static_cast<char>(data[i]));
            }
        }
        texts.push_back(current);
    }
    const auto reading = orvel::quillbank::UrlEventReader::read(texts);
    const std::size_t events = texts.empty() ? 1 : texts.size();
    if (reading.urls.size() + reading.ignored != events) {
        std::fprintf(stderr, "fuzz_url_event_reader: %zu urls + %zu ignored for %zu events\n", reading.urls.size(),
                     reading.ignored, events);
        std::abort();
    }
    std::size_t next = 0;
    for (const auto& url : reading.urls) {
        while (next < texts.size() && texts[next] != url) ++next;
        if (next == texts.size() || !orvel::platform::url::Url::parse(url)) {
            std::fprintf(stderr, "fuzz_url_event_reader: handed on a text out of order or unparseable\n");
            std::abort();
        }
        ++next;
    }
    return 0;
}
