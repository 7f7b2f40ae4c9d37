/*
 * Both ways out set quitting_ first, so whichever of requestQuit and finishBeforeExit runs first
 * decides, and the other then does nothing. A restore starts only while the weakly held model
 * still exists and holds or mutes something. requestQuit then calls exit_(0) once the restore is
 * done, while finishBeforeExit runs a local event loop until then.
 */
#include "app/entry/quit_coordinator.h"

#include <QEventLoop>
#include <utility>

namespace velunor {

namespace {
async::Task<void> restoreForTermination(std::shared_ptr<VelunorModel> model) {
    co_await model->restoreForTermination();
}
}  // namespace

QuitCoordinator::QuitCoordinator(async::Executor& mainExecutor, Exit exit)
    : mainExecutor_(mainExecutor), exit_(std::move(exit)) {}

async::TaskHandle QuitCoordinator::startRestoreIfNeeded() {
    auto model = terminationModel_.lock();
    if (!model) return {};
    // Only what is held and the mute count; the hold state's mode is not consulted.
    if (!holdsOrMutes(model->holdState())) return {};
    return async::spawn(mainExecutor_, restoreForTermination(std::move(model)));
}

QuitCoordinator::Decision QuitCoordinator::requestQuit() {
    if (quitting_) return Decision::ignored;
    quitting_ = true;
    auto restore = startRestoreIfNeeded();
    if (!restore.isValid()) {
        exit_(0);
        return Decision::exitNow;
    }
    restore.onDone([exit = exit_] { exit(0); });
    return Decision::restoreThenExit;
}

void QuitCoordinator::finishBeforeExit() {
    if (quitting_) return;
    quitting_ = true;
    auto restore = startRestoreIfNeeded();
    if (!restore.isValid() || restore.isDone()) return;
    QEventLoop loop;
    restore.onDone([&loop] { loop.quit(); });
    // Checked again after onDone is attached, so a restore that finished just as the callback was
    // attached does not leave exec() running with nothing to end it.
    if (!restore.isDone()) loop.exec();
}

}  // namespace velunor
