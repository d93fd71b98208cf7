/*
 * Puts the application on the session bus and routes the URLs of incoming Open calls. The adaptor
 * forwards Activate and Open to the application object, where open puts the texts through
 * UrlEventReader and then calls the handler, keeps the URLs for installHandler, or, after
 * declineUrls, passes them on as one list. There is no locking: handler_, passOn_ and waiting_
 * rely on every call coming on one thread.
 */
#include "Quillbank/Shell/SessionBusApplication.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "Quillbank/UrlEventReader.hpp"

namespace orvel::quillbank {

SessionBusApplication::SessionBusApplication(std::string busName,
                                             std::shared_ptr<DiagnosticSink> standardError,
                                             std::function<void()> onActivate, QDBusConnection bus)
    : busName_(std::move(busName)),
      standardError_(std::move(standardError)),
      onActivate_(std::move(onActivate)),
      bus_(std::move(bus)) {
    // Owned by this object as its Qt parent; ExportAdaptors in publish finds it among the
    // children, so no pointer is kept.
    new FreedesktopApplicationAdaptor(this);
}

QString SessionBusApplication::objectPath(const std::string& busName) {
    QString path = QStringLiteral("/") + QString::fromStdString(busName);
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    // A D-Bus object path may not contain a dash, though a bus name may: "a-b.c" becomes "/a_b/c".
    path.replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

bool SessionBusApplication::publish() {
    if (published_) {
        return true;
    }
    const auto report = [this](const std::string& line) {
        if (!declinesUrls_) {
            standardError_->line(line);
        }
    };
    QDBusConnection& bus = bus_;
    if (!bus.isConnected()) {
        report("session bus unavailable \xE2\x80\x94 sign-in callbacks cannot reach this instance");
        return false;
    }
    // Exported before the name is taken, so a caller drawn by the name finds the object already
    // there.
    if (!bus.registerObject(objectPath(busName_), this, QDBusConnection::ExportAdaptors)) {
        report("could not export the application object on the session bus");
        return false;
    }
    if (!bus.registerService(QString::fromStdString(busName_))) {
        // Frees the path again, so that a later publish can register it instead of failing at the
        // export.
        bus.unregisterObject(objectPath(busName_));
        report("the session bus name " + busName_ + " is taken \xE2\x80\x94 sign-in callbacks go elsewhere");
        return false;
    }
    published_ = true;
    return true;
}

void SessionBusApplication::installHandler(UrlHandler handler) {
    handler_ = std::move(handler);
    // Emptied before the handler runs; a URL that arrives from inside a handler call goes straight
    // to handler_ and does not change the list being walked.
    const auto waiting = std::exchange(waiting_, {});
    for (const auto& url : waiting) {
        handler_(url);
    }
}

void SessionBusApplication::declineUrls(UrlListHandler passOn) {
    declinesUrls_ = true;
    passOn_ = std::move(passOn);
    handler_ = nullptr;
    waiting_.clear();
}

void SessionBusApplication::activate() {
    if (onActivate_) {
        onActivate_();
    }
}

void SessionBusApplication::open(const QStringList& uris) {
    if (declinesUrls_ && !passOn_) {
        return;
    }
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(uris.size()));
    for (const auto& uri : uris) {
        texts.push_back(uri.toStdString());
    }
    const auto reading = UrlEventReader::read(texts);
    if (declinesUrls_) {
        if (!reading.urls.empty()) passOn_(reading.urls);
        return;
    }
    for (std::size_t i = 0; i < reading.ignored; ++i) {
        standardError_->line(UrlEventReader::ignoredLine);
    }
    for (const auto& url : reading.urls) {
        if (handler_) {
            handler_(url);
        } else {
            waiting_.push_back(url);
        }
    }
}

FreedesktopApplicationAdaptor::FreedesktopApplicationAdaptor(SessionBusApplication* application)
    : QDBusAbstractAdaptor(application), application_(application) {}

void FreedesktopApplicationAdaptor::Activate(const QVariantMap&) { application_->activate(); }

void FreedesktopApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&) { application_->open(uris); }

void FreedesktopApplicationAdaptor::ActivateAction(const QString&, const QVariantList&, const QVariantMap&) {
    // The application has no actions.
}

}  // namespace orvel::quillbank
