#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Workspace/FakePasteboard.hpp"
#include "Platform/Workspace/Qt/QtPasteboard.hpp"

namespace qt_pasteboard_tests {

using orvel::platform::workspace::FakePasteboard;
using orvel::platform::workspace::Pasteboard;
using orvel::platform::workspace::PasteboardItem;
using orvel::platform::workspace::QtPasteboard;

// One application for each test, destroyed with it.
class QtPasteboardTest : public ::testing::Test {
protected:
    QtPasteboardTest() : application_((::setenv("QT_QPA_PLATFORM", "offscreen", 1), argc_), argv_) {}

private:
    int argc_ = 1;
    char name_[19] = "pasteboard-qt-test";
    char* argv_[2] = {name_, nullptr};
    QApplication application_;
};

const std::vector<PasteboardItem> secretItems{
    {"text/plain", "QBK1 kit"},
    {"org.nspasteboard.ConcealedType", ""},
    {"org.nspasteboard.TransientType", ""},
    {"x-kde-passwordManagerHint", "secret"},
};

// What another program copying plain text looks like to this process: Qt's
// clipboard gets new content and reports it.
void copyElsewhereThroughQt(const std::string& text) {
    auto* contents = new QMimeData;
    contents->setText(QString::fromStdString(text));
    QGuiApplication::clipboard()->setMimeData(contents, QClipboard::Clipboard);
}

// Every type is offered as written, the markers as empty entries, and the
// text under Qt's names for plain text.
TEST_F(QtPasteboardTest, WritesEveryItemAsOneContentOfThisProcess) {
    QtPasteboard pasteboard;
    EXPECT_EQ(pasteboard.setContents(secretItems), 1);
    const QMimeData* contents = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(contents->text().toStdString(), "QBK1 kit");
    for (const auto& item : secretItems) {
        SCOPED_TRACE(item.type);
        EXPECT_TRUE(contents->hasFormat(QString::fromStdString(item.type)));
        if (item.type != "text/plain") {
            EXPECT_EQ(contents->data(QString::fromStdString(item.type)).toStdString(), item.bytes);
        }
    }
    EXPECT_TRUE(pasteboard.holdsOwnContents());
    EXPECT_EQ(pasteboard.text(), "QBK1 kit");
}

// The fake answers every step as the clipboard over Qt does: the change count
// grows with each own write and clear and with each reported change of
// another program, ownership ends with any other write, and a clear wipes
// only this process's own content.
TEST_F(QtPasteboardTest, TheFakeAnswersAsTheQtClipboardDoes) {
    struct Step {
        const char* name;
        std::function<void(Pasteboard&, FakePasteboard*)> act;
        std::int64_t changeCount;
        bool holdsOwn;
        std::optional<std::string> text;
    };
    const auto write = [](std::string text) {
        return [text](Pasteboard& pasteboard, FakePasteboard*) {
            pasteboard.setContents({{"text/plain", text}, {"org.nspasteboard.TransientType", ""}});
        };
    };
    const auto elsewhere = [](std::string text) {
        return [text](Pasteboard&, FakePasteboard* fake) {
            if (fake != nullptr) {
                fake->copyFromAnotherProgram({{"text/plain", text}});
            } else {
                copyElsewhereThroughQt(text);
            }
        };
    };
    const auto clear = [](bool cleared) {
        return [cleared](Pasteboard& pasteboard, FakePasteboard*) { EXPECT_EQ(pasteboard.clearOwnContents(), cleared); };
    };
    const std::vector<Step> steps{
        {"first write", write("kit one"), 1, true, "kit one"},
        {"second write", write("kit two"), 2, true, "kit two"},
        {"another program copies", elsewhere("notes"), 3, false, "notes"},
        {"a clear leaves its content", clear(false), 3, false, "notes"},
        {"write again", write("kit three"), 4, true, "kit three"},
        {"own content cleared", clear(true), 5, false, std::nullopt},
        {"nothing left to clear", clear(false), 5, false, std::nullopt},
    };
    FakePasteboard fake;
    QtPasteboard qt;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(fake, &fake);
        step.act(qt, nullptr);
        QApplication::processEvents();
        EXPECT_EQ(fake.changeCount(), step.changeCount);
        EXPECT_EQ(qt.changeCount(), step.changeCount);
        EXPECT_EQ(fake.holdsOwnContents(), step.holdsOwn);
        EXPECT_EQ(qt.holdsOwnContents(), step.holdsOwn);
        EXPECT_EQ(fake.text(), step.text);
        EXPECT_EQ(qt.text(), step.text);
    }
}

}  // namespace qt_pasteboard_tests
