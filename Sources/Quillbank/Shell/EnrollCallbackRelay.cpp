/*
 * Brackets the callback handling with two events, so a handling that throws leaves only the first
 * one written.
 */
#include "Quillbank/Shell/EnrollCallbackRelay.hpp"

namespace orvel::quillbank {

void EnrollCallbackRelay::operator()(const std::string& url) const {
    const auto events = events_.lock();
    if (!events) {
        return;
    }
    events->write("url-received");
    if (handle_) {
        handle_(url);
    }
    events->write("url-handled");
}

}  // namespace orvel::quillbank
