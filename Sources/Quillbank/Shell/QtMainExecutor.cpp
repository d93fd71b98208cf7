/*
 * Hands tasks from any thread to the event loop of an attached QObject, and keeps them in a list
 * until there is one. One mutex covers the whole state, and detaching is final: attach returns at
 * once afterwards.
 */
#include "Quillbank/Shell/QtMainExecutor.hpp"

#include <QMetaObject>
#include <QObject>

namespace orvel::quillbank {

void QtMainExecutor::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (detached_) {
        return;
    }
    if (application_ == nullptr) {
        waiting_.push_back(std::move(task));
        return;
    }
    // Queued under the lock: detach cannot let the application go meanwhile.
    QMetaObject::invokeMethod(application_, std::move(task), Qt::QueuedConnection);
}

void QtMainExecutor::attach(QObject& application) {
    std::lock_guard lock(mutex_);
    if (detached_ || application_ != nullptr) {
        return;
    }
    application_ = &application;
    for (auto& task : std::exchange(waiting_, {})) {
        QMetaObject::invokeMethod(application_, std::move(task), Qt::QueuedConnection);
    }
}

void QtMainExecutor::detach() {
    // Declared before the lock so that it is destroyed after the unlock: the destructor of a
    // dropped task may then call post without deadlocking.
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    detached_ = true;
    application_ = nullptr;
    dropped.swap(waiting_);
}

}  // namespace orvel::quillbank
