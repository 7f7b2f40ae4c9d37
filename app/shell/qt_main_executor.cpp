#include "app/shell/qt_main_executor.h"

#include <QCoreApplication>
#include <stdexcept>

namespace velunor {

QtMainExecutor::QtMainExecutor(QObject* attachTo) {
    QObject* context = attachTo ? attachTo : QCoreApplication::instance();
    if (!context) {
        shutDown_ = true;  // no event loop to run on
        return;
    }
    // Work arrives as events for an object of the executor's own: destroying it discards events
    // still queued, so none can reach a destroyed executor.
    receiver_ = std::make_unique<QObject>();
    receiver_->moveToThread(context->thread());
    target_ = receiver_.get();
    destroyedConnection_ = QObject::connect(
        context, &QObject::destroyed, receiver_.get(), [this] { shutdown(); }, Qt::DirectConnection);
}

QtMainExecutor::~QtMainExecutor() {
    QObject::disconnect(destroyedConnection_);
    shutdown();
    receiver_.reset();
}

QtMainExecutor& QtMainExecutor::application() {
    if (!QCoreApplication::instance()) throw std::logic_error("the main executor needs the application object first");
    static auto* executor = new QtMainExecutor();
    return *executor;
}

void QtMainExecutor::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (!shutDown_) {
            queue_.push_back(std::move(work));
            if (!scheduled_) {
                scheduled_ = true;
                // Under the lock: shutdown(), also the one run while the context is destroyed,
                // waits for this, and nothing reaches the receiver after it.
                QMetaObject::invokeMethod(
                    target_, [this] { runBatch(); }, Qt::QueuedConnection);
            }
            return;
        }
    }
    // Dropped. The work is destroyed here, outside the lock, as destroying it may post again.
}

void QtMainExecutor::runBatch() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        scheduled_ = false;
    }
    // Work posted while the batch runs goes to a later turn, so other events get their turn too.
    while (!batch.empty()) {
        auto work = std::move(batch.front());
        batch.pop_front();
        if (isShutDown()) return;
        runItem(work);
    }
}

void QtMainExecutor::shutdown() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        target_ = nullptr;
        dropped.swap(queue_);
    }
}

bool QtMainExecutor::isShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
}

}  // namespace velunor
