#include "Platform/Workspace/Qt/QtDesktopWorkspace.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QDesktopServices>
#include <QFile>
#include <QApplication>
#include <QFileDialog>
#include <QImageReader>
#include <QMenu>
#include <QMimeDatabase>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <QDateTime>
#include <QStandardPaths>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

// Runs the dialog modally and gives its one chosen path. Qt closes every
// popup when another window shows, so the dropdown (a popup) would vanish
// under the dialog and stay closed; the popup that was open is shown again,
// with all it held, once the dialog has ended. A menu is left closed: it
// closes by itself when one of its items runs.
std::optional<std::string> runPanel(QFileDialog& dialog) {
    const QPointer<QWidget> popup = QApplication::activePopupWidget();
    const bool reopen = popup && popup->isWindow() && qobject_cast<QMenu*>(popup.data()) == nullptr;
    const int answer = dialog.exec();
    if (reopen && popup && !popup->isVisible()) {
        popup->show();
        popup->raise();
        popup->activateWindow();
    }
    if (answer != QDialog::Accepted) return std::nullopt;
    const auto chosen = dialog.selectedFiles();
    if (chosen.size() != 1 || chosen.front().isEmpty()) return std::nullopt;
    return chosen.front().toStdString();
}

// One name filter of every file name pattern of the image types the image
// reader decodes, without a description of its own.
QString imageFilePatterns() {
    const QMimeDatabase types;
    QStringList patterns;
    for (const QByteArray& name : QImageReader::supportedMimeTypes()) {
        for (const QString& pattern : types.mimeTypeForName(QString::fromLatin1(name)).globPatterns())
            if (!patterns.contains(pattern)) patterns << pattern;
    }
    if (patterns.isEmpty()) {
        for (const QByteArray& format : QImageReader::supportedImageFormats())
            patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    }
    return patterns.join(QLatin1Char(' '));
}

}  // namespace

QtDesktopWorkspace::QtDesktopWorkspace(QDBusConnection bus, std::chrono::milliseconds showItemsDeadline,
                                       std::chrono::milliseconds openURIDeadline)
    : bus_(std::move(bus)), showItemsDeadline_(showItemsDeadline), openURIDeadline_(openURIDeadline) {}

bool QtDesktopWorkspace::openURL(std::string_view url) {
    const QUrl address(toQString(url), QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty()) return false;
    // The settings panes of another system ("x-apple.systempreferences:...")
    // have no handler here; a program that claimed the scheme would be
    // started for nothing.
    if (address.scheme().startsWith(QLatin1String(foreignSettingsSchemePrefix), Qt::CaseInsensitive)) return false;
    const QString scheme = address.scheme().toLower();
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || !bus_.isConnected()) {
        return QDesktopServices::openUrl(address);
    }
    // The opener would run a program with the address as its argument,
    // readable by every local user while it runs; the portal is handed it
    // over the bus. Asked without waiting: when no portal answers in time,
    // or it refuses, the opener takes the address after all.
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                               QString::fromLatin1(openURIInterface), QStringLiteral("OpenURI"));
    call << QString() << address.toString(QUrl::FullyEncoded) << QVariantMap();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, static_cast<int>(openURIDeadline_.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [address](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) QDesktopServices::openUrl(address);
                         finished->deleteLater();
                     });
    return true;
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

namespace {

// How many names "<name>", "<name>.2", … a link may try in the trash.
constexpr int trashNameAttempts = 1000;

// Moves the symbolic link at `link` itself into the user's own trash, in the
// desktop's shared trash layout ("files" and "info" in $XDG_DATA_HOME/Trash,
// as file managers read it): a trash information file made
// exclusively under a name free in "info", then the link renamed, never
// replacing anything, into "files" under the same name. Qt's own trash
// follows a link to judge it (a dangling link is refused, a link into
// another file system is sent to that one's trash), so links are moved here.
// False when the trash cannot be made or the link cannot be renamed there
// (another file system than the trash's); nothing is left behind then.
bool moveLinkToHomeTrash(const std::filesystem::path& link) {
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty() || !link.is_absolute()) return false;
    const std::filesystem::path trash = std::filesystem::path(dataHome.toStdString()) / "Trash";
    const std::filesystem::path files = trash / "files";
    const std::filesystem::path info = trash / "info";
    for (const auto& folder : {trash, files, info}) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    const std::string name = link.filename().native();
    if (name.empty() || name == "." || name == "..") return false;
    const QByteArray entry =
        "[Trash Info]\nPath=" + QUrl::toPercentEncoding(toQString(link), "/") + "\nDeletionDate=" +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toUtf8() + "\n";
    for (int attempt = 1; attempt <= trashNameAttempts; ++attempt) {
        const std::string trashed = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::filesystem::path infoFile = info / (trashed + ".trashinfo");
        const int descriptor = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = ::write(descriptor, entry.constData(), static_cast<std::size_t>(entry.size())) ==
                             static_cast<ssize_t>(entry.size());
        const bool closed = ::close(descriptor) == 0;
        if (written && closed &&
            ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, (files / trashed).c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        const int code = errno;
        ::unlink(infoFile.c_str());
        if (!written || !closed || code != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool QtDesktopWorkspace::moveToTrash(const std::vector<std::filesystem::path>& items) {
    bool all = true;
    for (const auto& item : items) {
        struct stat status {};
        if (::lstat(item.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            all = moveLinkToHomeTrash(item) && all;
            continue;
        }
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
    return runPanel(dialog);
}

std::optional<std::string> QtDesktopWorkspace::choosePdfSaveLocation(std::string_view proposedName,
                                                                     std::string_view prompt) {
    QFileDialog dialog(nullptr);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setMimeTypeFilters({QString::fromLatin1(pdfMimeType)});
    dialog.setDefaultSuffix(QStringLiteral("pdf"));
    dialog.selectFile(toQString(proposedName));
    dialog.setLabelText(QFileDialog::Accept, toQString(prompt));
    return runPanel(dialog);
}

std::optional<std::string> QtDesktopWorkspace::chooseImageFile(std::string_view prompt) {
    QFileDialog dialog(nullptr);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(imageFilePatterns());
    dialog.setLabelText(QFileDialog::Accept, toQString(prompt));
    return runPanel(dialog);
}

}  // namespace orvel::platform::workspace
