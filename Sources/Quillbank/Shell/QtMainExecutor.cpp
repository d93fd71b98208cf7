#include "Quillbank/Shell/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace orvel::quillbank {

void QtMainExecutor::post(std::function<void()> task) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
    }
}

}  // namespace orvel::quillbank
