#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Workspace/Pasteboard.hpp"

namespace orvel::platform::workspace {

// A clipboard in memory. It answers as the desktop's does and lets a test be
// the other programs: copying something else, reported or not.
class FakePasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() const override;
    std::int64_t setContents(const std::vector<PasteboardItem>& items) override;
    bool holdsOwnContents() const override;
    std::optional<std::string> text() const override;
    bool clearOwnContents() override;

    // Another program copies `items`. The desktop reports it (the change
    // count grows) unless `reported` is false, as a desktop that keeps such
    // changes from an unfocused program does.
    void copyFromAnotherProgram(std::vector<PasteboardItem> items, bool reported = true);

    // Everything the clipboard holds now, in order.
    const std::vector<PasteboardItem>& contents() const noexcept { return contents_; }
    // How many writes and clears were made here.
    int ownWrites() const noexcept { return ownWrites_; }
    int ownClears() const noexcept { return ownClears_; }

private:
    std::vector<PasteboardItem> contents_;
    std::int64_t changeCount_ = 0;
    bool own_ = false;
    int ownWrites_ = 0;
    int ownClears_ = 0;
};

}  // namespace orvel::platform::workspace
