#include "Platform/Workspace/Qt/QtDesktopWorkspace.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>

namespace orvel::platform::workspace {

namespace {

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString toQString(const std::filesystem::path& path) { return QString::fromStdString(path.native()); }

bool isFolder(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Opens each of `folders` that is a folder in the file manager; anything
// else (an item below a file, a missing path) would be handed to whatever
// program opens it, so it is left alone. True when any opened.
bool openFolders(const std::vector<std::filesystem::path>& folders) {
    bool shown = false;
    for (const auto& folder : folders) {
        if (!isFolder(folder)) continue;
        shown = QDesktopServices::openUrl(QUrl::fromLocalFile(toQString(folder))) || shown;
    }
    return shown;
}

}  // namespace

QtDesktopWorkspace::QtDesktopWorkspace(QDBusConnection bus, std::chrono::milliseconds showItemsDeadline)
    : bus_(std::move(bus)), showItemsDeadline_(showItemsDeadline) {}

bool QtDesktopWorkspace::openURL(std::string_view url) {
    const QUrl address(toQString(url), QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty()) return false;
    // The settings panes of another system ("x-apple.systempreferences:...")
    // have no handler here; a program that claimed the scheme would be
    // started for nothing.
    if (address.scheme().startsWith(QLatin1String(foreignSettingsSchemePrefix), Qt::CaseInsensitive)) return false;
    return QDesktopServices::openUrl(address);
}

bool QtDesktopWorkspace::revealItems(const std::vector<std::filesystem::path>& items) {
    std::vector<std::filesystem::path> absolute;
    for (const auto& item : items) {
        if (!item.is_absolute()) continue;
        auto normal = item.lexically_normal();
        if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
        absolute.push_back(std::move(normal));
    }
    if (absolute.empty()) return false;

    std::vector<std::filesystem::path> parents;
    for (const auto& item : absolute) {
        auto parent = item.has_relative_path() ? item.parent_path() : item;
        if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
    }
    if (!bus_.isConnected()) return openFolders(parents);

    QStringList uris;
    for (const auto& item : absolute) uris << QUrl::fromLocalFile(toQString(item)).toString(QUrl::FullyEncoded);
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(fileManagerService),
                                               QString::fromLatin1(fileManagerPath),
                                               QString::fromLatin1(fileManagerInterface), QStringLiteral("ShowItems"));
    call << uris << QString();
    // Asked without waiting, so a file manager that hangs never holds the
    // main thread; when it refuses or does not answer in time, the parent
    // folders open instead.
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call, static_cast<int>(showItemsDeadline_.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [parents = std::move(parents)](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) openFolders(parents);
                         finished->deleteLater();
                     });
    return true;
}

bool QtDesktopWorkspace::moveToTrash(const std::vector<std::filesystem::path>& items) {
    bool all = true;
    for (const auto& item : items) {
        QString path = toQString(item);
        all = QFile::moveToTrash(path) && all;
    }
    return all;
}

std::optional<std::string> QtDesktopWorkspace::chooseDirectory(std::string_view prompt, std::string_view message) {
    QFileDialog dialog(nullptr, toQString(message));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, toQString(prompt));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const auto chosen = dialog.selectedFiles();
    if (chosen.size() != 1 || chosen.front().isEmpty()) return std::nullopt;
    return chosen.front().toStdString();
}

}  // namespace orvel::platform::workspace
