/*
 * Notes that a sign-in callback arrived and reports that none can be handled, leaving the URL
 * unread.
 */
#include "Quillbank/Shell/EnrollCallbackStandIn.hpp"

namespace orvel::quillbank {

void EnrollCallbackStandIn::operator()(const std::string&) const {
    const auto events = events_.lock();
    if (!events) {
        return;
    }
    events->write("url-received");
    standardError_->line("desktop-enroll \xE2\x80\x94 sign-in callbacks are not available in this build");
}

}  // namespace orvel::quillbank
