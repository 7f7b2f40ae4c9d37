// The main executor of the application: runs the async kit's work on the Qt event loop of the GUI
// thread, first in, first out. Any thread may post. Once shut down (explicitly, or when the object
// it is attached to is destroyed, the application by default) posted work is dropped, because
// worker threads and timers may still post while the process ends.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/async/executor.h"

namespace velunor {

class QtMainExecutor final : public async::Executor {
public:
    // Runs work on the thread of `attachTo` (the application object when null); shuts down when
    // it is destroyed. Made and destroyed on that thread; must outlive every thread that may still
    // post: the application's instance is never destroyed.
    explicit QtMainExecutor(QObject* attachTo = nullptr);
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    // The application's main executor, made on first use on the GUI thread once the application
    // object exists (std::logic_error before); never destroyed.
    static QtMainExecutor& application();

    void post(std::function<void()> work) override;
    // Drops queued work and every later post.
    void shutdown();
    bool isShutDown() const;

private:
    void runBatch();

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    bool shutDown_ = false;
    std::unique_ptr<QObject> receiver_;
    QObject* target_ = nullptr;  // the receiver until shut down
    QMetaObject::Connection destroyedConnection_;
};

}  // namespace velunor
