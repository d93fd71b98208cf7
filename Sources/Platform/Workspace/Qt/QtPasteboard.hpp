#pragma once

#include <QMetaObject>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Workspace/Pasteboard.hpp"

class QClipboard;
class QMimeData;

namespace orvel::platform::workspace {

// The general clipboard over QClipboard (its Clipboard mode, never the
// selection). Qt has no change counter: this one counts every write and
// clear made here and every dataChanged the desktop reports for another
// program's copy. Ownership is Qt's own content object: the clipboard holds
// this process's last write while it still answers with the very object that
// was written (an X11 or Wayland desktop deletes or drops it as soon as
// another program takes the clipboard, reported to this process or not).
// Needs a QGuiApplication and the main thread.
class QtPasteboard final : public Pasteboard {
public:
    // `clipboard`: the application's (QGuiApplication::clipboard()) unless given.
    explicit QtPasteboard(QClipboard* clipboard = nullptr);
    ~QtPasteboard() override;
    QtPasteboard(const QtPasteboard&) = delete;
    QtPasteboard& operator=(const QtPasteboard&) = delete;

    std::int64_t changeCount() const override;
    std::int64_t setContents(const std::vector<PasteboardItem>& items) override;
    bool holdsOwnContents() const override;
    std::optional<std::string> text() const override;
    bool clearOwnContents() override;

private:
    QPointer<QClipboard> clipboard_;
    QMetaObject::Connection changes_;
    QPointer<QMimeData> written_;
    std::int64_t changeCount_ = 0;
    // Set while this process writes or clears, so the change the desktop
    // reports for it is not counted twice.
    bool changingHere_ = false;
};

}  // namespace orvel::platform::workspace
