/*
 * Hands out a request line piece by piece through a small state machine that moves on with each
 * call to next(). An empty view marks the end, and the views given earlier point into the object's
 * own storage.
 */
#include "OrvelSyncModel/WorkerClient/ContentRequestLine.hpp"

#include <algorithm>

#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model {

ContentRequestLine::ContentRequestLine(const DaemonRequest& request, platform::crypto::ByteView bytes)
    : around_(request.encodedLineAroundContent()), bytes_(bytes) {}

std::string_view ContentRequestLine::next() {
    switch (step_) {
        case Step::before:
            // An empty file skips the content step, so no empty piece is given in mid-line.
            step_ = bytes_.empty() ? Step::after : Step::content;
            return around_.before;
        case Step::content: {
            // A file of 100000 bytes is given as 49152, 49152 and 1696 bytes.
            const std::size_t count = std::min(bytesPerPiece, bytes_.size() - encoded_);
            base64_.clear();
            platform::encoding::appendBase64(bytes_.subspan(encoded_, count), base64_);
            encoded_ += count;
            if (encoded_ == bytes_.size()) step_ = Step::after;
            // The buffer is reused, so the previous content piece must be consumed before next()
            // is called again.
            piece_.clear();
            DaemonRequest::appendContentText(piece_, base64_);
            return piece_;
        }
        case Step::after:
            step_ = Step::ended;
            return around_.after;
        case Step::ended: break;
    }
    return {};
}

}  // namespace orvel::sync_model
