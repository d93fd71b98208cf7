/*
 * Keeps the clipboard's content in a vector, beside a change count and a flag for whether this
 * process wrote it last.
 */
#include "Platform/Workspace/FakePasteboard.hpp"

#include <utility>

namespace orvel::platform::workspace {

std::int64_t FakePasteboard::changeCount() const { return changeCount_; }

std::int64_t FakePasteboard::setContents(const std::vector<PasteboardItem>& items) {
    contents_ = items;
    own_ = true;
    ++ownWrites_;
    return ++changeCount_;
}

bool FakePasteboard::holdsOwnContents() const { return own_; }

std::optional<std::string> FakePasteboard::text() const {
    for (const auto& item : contents_)
        if (item.type == plainTextType) return item.bytes;
    return std::nullopt;
}

bool FakePasteboard::clearOwnContents() {
    // A second clear in a row stops here and leaves both counts as they were.
    if (!own_) return false;
    contents_.clear();
    own_ = false;
    ++ownClears_;
    ++changeCount_;
    return true;
}

void FakePasteboard::copyFromAnotherProgram(std::vector<PasteboardItem> items, bool reported) {
    contents_ = std::move(items);
    own_ = false;
    // If setContents() made the count 1, an unreported copy leaves it at 1 while
    // holdsOwnContents() turns false.
    if (reported) ++changeCount_;
}

}  // namespace orvel::platform::workspace
