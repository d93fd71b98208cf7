#pragma once

#include <QObject>
#include <QUrl>

#include <string>
#include <vector>

// Takes the place of the desktop's handlers in the tests: every address
// QDesktopServices would hand to another program lands here instead.
class UrlReceiver : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> received;

public slots:
    void receive(const QUrl& url) { received.push_back(url.toString().toStdString()); }
};
