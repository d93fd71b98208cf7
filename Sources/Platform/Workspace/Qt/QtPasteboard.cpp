/*
 * Puts typed items on the clipboard as one QMimeData, reads text back and keeps a running change
 * count. The dataChanged handler and the two methods that alter the clipboard share changeCount_
 * and changingHere_: the flag is raised just around the Qt call, and the method then adds one
 * itself. Clearing goes ahead only while the clipboard still answers with the object that written_
 * remembers.
 */
#include "Platform/Workspace/Qt/QtPasteboard.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

namespace orvel::platform::workspace {

namespace {

QString pasteboardText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QtPasteboard::QtPasteboard(QClipboard* clipboard)
    : clipboard_(clipboard != nullptr ? clipboard : QGuiApplication::clipboard()) {
    if (clipboard_) {
        // The lambda captures this, and the clipboard may outlive this object, so the destructor
        // has to cut the connection.
        changes_ = QObject::connect(clipboard_.data(), &QClipboard::dataChanged, clipboard_.data(), [this] {
            if (!changingHere_) ++changeCount_;
        });
    }
}

QtPasteboard::~QtPasteboard() { QObject::disconnect(changes_); }

std::int64_t QtPasteboard::changeCount() const { return changeCount_; }

std::int64_t QtPasteboard::setContents(const std::vector<PasteboardItem>& items) {
    if (!clipboard_) return changeCount_;
    auto* contents = new QMimeData;
    for (const auto& item : items) {
        // A later plain text item replaces an earlier one, as QMimeData keeps one entry per
        // format.
        if (item.type == plainTextType) {
            // As text, so it is offered under UTF8_STRING, text/plain;charset=utf-8
            // and the other names of plain text too.
            contents->setText(pasteboardText(item.bytes));
        } else {
            contents->setData(pasteboardText(item.type),
                              QByteArray(item.bytes.data(), static_cast<qsizetype>(item.bytes.size())));
        }
    }
    changingHere_ = true;
    // The clipboard takes the object over and deletes it once replaced.
    clipboard_->setMimeData(contents, QClipboard::Clipboard);
    changingHere_ = false;
    written_ = contents;
    return ++changeCount_;
}

bool QtPasteboard::holdsOwnContents() const {
    // written_ is a QPointer, so it turns null once Qt deletes the object. Testing it first keeps
    // a null answer from mimeData from matching a null written_.
    return clipboard_ && written_ && clipboard_->mimeData(QClipboard::Clipboard) == written_.data();
}

std::optional<std::string> QtPasteboard::text() const {
    if (!clipboard_) return std::nullopt;
    const QMimeData* contents = clipboard_->mimeData(QClipboard::Clipboard);
    if (contents == nullptr || !contents->hasText()) return std::nullopt;
    return contents->text().toStdString();
}

bool QtPasteboard::clearOwnContents() {
    if (!holdsOwnContents()) return false;
    changingHere_ = true;
    clipboard_->clear(QClipboard::Clipboard);
    changingHere_ = false;
    written_.clear();
    ++changeCount_;
    return true;
}

}  // namespace orvel::platform::workspace
