// The application's one way out. The panel's Quit, Ctrl+Q, SIGTERM and SIGINT and the end of the
// desktop session all end here. With nothing held and the microphone not muted the application
// exits at once; otherwise it first gives the camera and the microphones back through the model
// (which bounds that at 3 s) and exits after it, whatever the restore's outcome. The exit code is
// always 0, and a request while one is under way is ignored.
#pragma once

#include <functional>
#include <memory>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/model/engine/velunor_model.h"

namespace velunor {

class QuitCoordinator {
public:
    // Ends the event loop with the code (QCoreApplication::exit in the application).
    using Exit = std::function<void(int code)>;

    enum class Decision { exitNow, restoreThenExit, ignored };

    QuitCoordinator(async::Executor& mainExecutor, Exit exit);

    // The model whose protection a quit gives back; set by the launch bootstrap and held weakly.
    // Until then a quit exits at once: nothing can have been switched on.
    void setTerminationModel(const std::shared_ptr<VelunorModel>& model) { terminationModel_ = model; }

    // On the GUI thread.
    Decision requestQuit();
    bool isQuitting() const { return quitting_; }

    // For an exit that did not come through requestQuit (the event loop ended under the
    // application): the same decision, and a restore is waited for here, the GUI thread's loop
    // running meanwhile. Nothing when a quit already went its way.
    void finishBeforeExit();

private:
    // The restore to wait for, or an invalid handle when there is nothing to give back.
    async::TaskHandle startRestoreIfNeeded();

    async::Executor& mainExecutor_;
    Exit exit_;
    std::weak_ptr<VelunorModel> terminationModel_;
    bool quitting_ = false;
};

}  // namespace velunor
