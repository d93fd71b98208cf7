#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Quillbank/DiagnosticSink.hpp"

namespace orvel::quillbank {

// The application on the session bus: the org.freedesktop.Application
// object at the path derived from the bus name, which is the bundle
// identifier ("com.vorne.orvel.app" at "/com/vorne/orvel/app"). The desktop
// entry marks the application DBusActivatable and handles the sign-in
// scheme, so the system opens callback URLs by calling Open here, starting
// the application first when none runs. Open requests that arrive before a
// URL handler is installed wait for it. Lives on the Qt main thread.
class SessionBusApplication final : public QObject {
    Q_OBJECT

public:
    using UrlHandler = std::function<void(const std::string& url)>;
    // Receives the URLs of one Open, in order.
    using UrlListHandler = std::function<void(const std::vector<std::string>& urls)>;

    // `bus` is where `publish` exports the object and takes the name.
    SessionBusApplication(std::string busName, std::shared_ptr<DiagnosticSink> standardError,
                          std::function<void()> onActivate, QDBusConnection bus = QDBusConnection::sessionBus());

    static QString objectPath(const std::string& busName);

    // Exports the object and takes the bus name; false, with one line on
    // standard error, when the bus or the name is not available.
    bool publish();
    // Every URL from now on, and those waiting, go to `handler`.
    void installHandler(UrlHandler handler);
    // For a runtime that takes no sign-in callbacks: Open's URLs never wait
    // and nothing about them is reported (publishing fails quietly too); the
    // URLs of each Open that read as URLs go to `passOn` as one list (the
    // application delegate, which hands them to the sign-in hook only when
    // one is set), or nowhere without it. The name is still worth taking,
    // so the bus delivers to this instance instead of starting another.
    void declineUrls(UrlListHandler passOn = {});

    // The interface's calls.
    void activate();
    void open(const QStringList& uris);

private:

    std::string busName_;
    std::shared_ptr<DiagnosticSink> standardError_;
    std::function<void()> onActivate_;
    QDBusConnection bus_;
    UrlHandler handler_;
    UrlListHandler passOn_;
    std::vector<std::string> waiting_;
    bool declinesUrls_ = false;
    bool published_ = false;
};

// The org.freedesktop.Application interface of SessionBusApplication.
class FreedesktopApplicationAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit FreedesktopApplicationAdaptor(SessionBusApplication* application);

public Q_SLOTS:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

private:
    SessionBusApplication* application_;
};

}  // namespace orvel::quillbank
