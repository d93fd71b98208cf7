#include "TestSupport/QtTestApplication.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QLayout>
#include <QPixmap>
#include <QRect>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace orvel::test_support {

QApplication& offscreenApplication() {
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "orvel-tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        // One style and one font, whatever the machine's desktop settings,
        // so screenshots and measured sizes are the same everywhere.
        QApplication::setStyle(QStringLiteral("Fusion"));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSizeF(10);
        QApplication::setFont(font);
        return made;
    }();
    return *application;
}

std::filesystem::path testArtifactsFolder() {
    const char* binary = std::getenv("ORVEL_BINARY_DIR");
#ifdef ORVEL_DEFAULT_BINARY_DIR
    const std::filesystem::path fallback = ORVEL_DEFAULT_BINARY_DIR;
#else
    const std::filesystem::path fallback = std::filesystem::current_path();
#endif
    std::filesystem::path folder = (binary && *binary ? std::filesystem::path(binary) : fallback) / "test-artifacts";
    // The run on an X server keeps its own screenshots beside the offscreen
    // ones instead of replacing them.
    const QString platform = QGuiApplication::platformName();
    if (!platform.isEmpty() && platform != QStringLiteral("offscreen")) folder /= platform.toStdString();
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path saveTestArtifact(const QImage& image, const std::string& name) {
    const auto path = testArtifactsFolder() / (name + ".png");
    if (!image.save(QString::fromStdString(path.string()), "PNG")) {
        throw std::runtime_error("cannot save test artifact " + path.string());
    }
    return path;
}

void resizeShownWindow(QWidget& widget, int width, int height) {
    // A top-level widget takes the new size at once, but on an X server the
    // configure events of an earlier geometry (the one it was shown at) can
    // still be on their way and would put the old size back after the
    // resize. So the events already sent are drained first, and after the
    // resize the size is checked only once the server has answered a round
    // trip, resizing again if a late event undid it.
    const QSize wanted = QSize(width, height).expandedTo(widget.minimumSize()).boundedTo(widget.maximumSize());
    QGuiApplication::sync();
    widget.resize(wanted);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QGuiApplication::sync();
        if (widget.size() == wanted || waited.elapsed() >= 5000) break;
        widget.resize(wanted);
        QThread::msleep(2);
    }
    // A wrapped label that gets a new width asks its parents for a new
    // height, which lays them out again: settled once a pass changes no
    // widget's geometry.
    const auto geometries = [&widget] {
        std::vector<QRect> all{widget.geometry()};
        for (const QWidget* child : widget.findChildren<QWidget*>()) all.push_back(child->geometry());
        return all;
    };
    for (int pass = 0; pass < 20; ++pass) {
        const std::vector<QRect> before = geometries();
        if (widget.layout() != nullptr) widget.layout()->activate();
        QGuiApplication::sync();
        if (geometries() == before) break;
    }
}

std::filesystem::path saveWidgetScreenshot(QWidget& widget, const std::string& name) {
    widget.ensurePolished();
    if (widget.minimumWidth() == widget.maximumWidth() && widget.hasHeightForWidth()) {
        // A fixed width (the dropdown's): the height its wrapped texts take
        // at that width, not at the wider width of its size hint.
        const int width = widget.minimumWidth();
        widget.resize(width, std::max(widget.heightForWidth(width), widget.minimumSizeHint().height()));
    } else {
        widget.adjustSize();
    }
    return saveTestArtifact(widget.grab().toImage(), name);
}

}  // namespace orvel::test_support

// The leak suppressions of the test runs (Tests/lsan-qt.supp) also for a
// test executable started by hand, without CTest's LSAN_OPTIONS: the caches
// that fontconfig and libdbus keep for the life of the process. Weak, so a
// suite that defines its own list keeps it.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions();
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
