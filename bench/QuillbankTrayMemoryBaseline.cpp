// The reference of QuillbankTrayMemoryBench: a bare Qt program with a tray
// icon and an empty menu. Once its event loop runs it writes "tray-shown" to
// the file named by QUILLBANK_SHELL_EVENTS (when set), then idles until it
// is ended.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QMenu menu;
    QPixmap pixmap(22, 22);
    pixmap.fill(QColor(0x2f, 0x6f, 0xeb));
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setContextMenu(&menu);
    tray.show();
    QTimer::singleShot(0, [] {
        if (const char* path = std::getenv("QUILLBANK_SHELL_EVENTS"); path && *path) {
            const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t written = ::write(fd, "tray-shown\n", 11);
                ::close(fd);
            }
        }
    });
    return application.exec();
}
