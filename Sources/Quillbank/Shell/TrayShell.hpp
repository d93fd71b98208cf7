#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class QMenu;

namespace orvel::quillbank {

class ShellEvents;

// The application shell until the full one lands: a tray icon whose menu
// shows the launch notice (with a warning symbol), the demo badge and Quit,
// built from the hand-over in OrvelMenuBarApp. Lives on the Qt main thread.
class TrayShell final : public QObject {
    Q_OBJECT

public:
    explicit TrayShell(const ShellEvents& events);
    ~TrayShell() override;

    // Shows the icon; "tray-shown" is written once the event loop runs.
    void show();
    // Brings the menu up (another instance asked to be activated).
    void raisePopup();

    QMenu& menu() { return *menu_; }

private:
    const ShellEvents& events_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon tray_;
};

}  // namespace orvel::quillbank
