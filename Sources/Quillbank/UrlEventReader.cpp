/*
 * Sorts the texts of one open request by whether they parse as a URL, handing on the accepted ones
 * as received, not in parsed form.
 */
#include "Quillbank/UrlEventReader.hpp"

#include "Platform/Url/Url.hpp"

namespace orvel::quillbank {

UrlEventReader::Reading UrlEventReader::read(const std::vector<std::string>& texts) {
    Reading reading;
    if (texts.empty()) {
        reading.ignored = 1;
        return reading;
    }
    for (const auto& text : texts) {
        if (platform::url::Url::parse(text)) {
            reading.urls.push_back(text);
        } else {
            ++reading.ignored;
        }
    }
    return reading;
}

}  // namespace orvel::quillbank
