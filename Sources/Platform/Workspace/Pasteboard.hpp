#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::workspace {

// One representation of the clipboard's content: its type (a MIME type, or
// another name clipboard programs agree on) and its bytes.
struct PasteboardItem {
    std::string type;
    std::string bytes;
    bool operator==(const PasteboardItem&) const = default;
};

// The desktop's general clipboard, as this process sees it. Every call on the
// main thread.
class Pasteboard {
public:
    // Plain text, UTF-8.
    static constexpr std::string_view plainTextType = "text/plain";
    // KDE's hint to clipboard managers and clipboard sharing: content marked
    // "secret" is kept out of their history and is not sent to other devices.
    static constexpr std::string_view passwordManagerHintType = "x-kde-passwordManagerHint";
    static constexpr std::string_view passwordManagerHintSecret = "secret";

    virtual ~Pasteboard() = default;

    // Grows with every change of the content this process learns of: each
    // write and each clear made here, and each change by another program that
    // the desktop reports (a desktop may keep changes made while this
    // process has no focused window to itself; `holdsOwnContents` still sees
    // those).
    virtual std::int64_t changeCount() const = 0;

    // Replaces the whole content with `items`, in this order, as one content
    // owned by this process, and returns the change count after the write.
    // An item of `plainTextType` is offered under every name the desktop
    // uses for plain text.
    virtual std::int64_t setContents(const std::vector<PasteboardItem>& items) = 0;

    // Whether the clipboard still holds the content of this process's last
    // write: false once anything else was written, by this process or
    // another, or the content was cleared.
    virtual bool holdsOwnContents() const = 0;

    // The plain text the clipboard holds; none when it holds no text.
    virtual std::optional<std::string> text() const = 0;

    // Empties the clipboard, but only while it holds this process's last
    // write (whatever another program copied is never wiped); returns
    // whether it did.
    virtual bool clearOwnContents() = 0;
};

}  // namespace orvel::platform::workspace
