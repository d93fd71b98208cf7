#pragma once

#include <QImage>

#include <filesystem>
#include <string>

class QApplication;
class QWidget;

namespace orvel::test_support {

// The process's one QApplication, on the offscreen platform unless
// QT_QPA_PLATFORM names another: made at the first call, on the calling
// thread (which then plays the main thread), and kept until the process ends.
// It uses the Fusion style and DejaVu Sans at 10 points (fonts-dejavu-core),
// so screenshots and sizes do not depend on the machine's desktop.
QApplication& offscreenApplication();

// Where screenshots of a test run go: "test-artifacts" in the build folder
// (ORVEL_BINARY_DIR), else in the working folder; a run on another platform
// than offscreen (xcb under xvfb-run) uses a subfolder of that name. Made
// when missing.
std::filesystem::path testArtifactsFolder();
// Saves the image as "<name>.png" there and returns its path.
std::filesystem::path saveTestArtifact(const QImage& image, const std::string& name);
// Resizes a shown top-level widget and returns once it has that size (on an
// X server a window's new geometry arrives later, as an event; up to five
// seconds are waited for it), with its layout activated and the events that
// follow handled until the layout no longer changes.
void resizeShownWindow(QWidget& widget, int width, int height);
// Lays the widget out, grabs it (QWidget::grab) and saves it like an image.
std::filesystem::path saveWidgetScreenshot(QWidget& widget, const std::string& name);

}  // namespace orvel::test_support
