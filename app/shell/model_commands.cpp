/*
 * Each public command wraps one model call in an Operation and hands it to start, which spawns
 * runCommand on the main executor and returns its handle. The coroutine's own shared_ptr keeps the
 * model alive while the task runs. A CommandEnding local emits finished when the coroutine frame
 * is torn down, whether the operation returned or threw. The ending checks through a QPointer that
 * the ModelCommands still exists, because the end callback captures a raw this.
 */
#include "app/shell/model_commands.h"

#include <QPointer>

#include "app/model/engine/velunor_model.h"

namespace velunor {

namespace {

// Ends the command when its task ends, however it ends, unless the port went first.
class CommandEnding {
public:
    CommandEnding(QPointer<ModelCommands> port, std::function<void()> end) : port_(port), end_(std::move(end)) {}
    CommandEnding(const CommandEnding&) = delete;
    CommandEnding& operator=(const CommandEnding&) = delete;
    ~CommandEnding() {
        // QPointer becomes null once the ModelCommands is destroyed, so a task that outlives the
        // port never emits on a dead object.
        if (port_) end_();
    }

private:
    QPointer<ModelCommands> port_;
    std::function<void()> end_;
};

async::Task<void> runCommand(std::shared_ptr<VelunorModel> model,
                             std::function<async::Task<void>(VelunorModel&)> operation, QPointer<ModelCommands> port,
                             std::function<void()> end) {
    // Made before the co_await, so its destructor runs at frame teardown after the operation ends
    // or throws.
    CommandEnding ending(port, std::move(end));
    co_await operation(*model);
}

}  // namespace

ModelCommands::ModelCommands(std::shared_ptr<VelunorModel> model, async::Executor& mainExecutor, QObject* parent)
    : QObject(parent), model_(std::move(model)), mainExecutor_(mainExecutor) {}

ModelCommands::~ModelCommands() = default;

async::TaskHandle ModelCommands::start(ModelCommand command, Operation operation) {
    // The QPointer is taken now, on the caller's thread, while this is certainly alive.
    return async::spawn(mainExecutor_, runCommand(model_, std::move(operation), QPointer<ModelCommands>(this),
                                                  [this, command] { emit finished(command); }));
}

async::TaskHandle ModelCommands::performMenuPrimaryAction() {
    return start(ModelCommand::menuPrimaryAction, [](VelunorModel& model) { return model.performMenuPrimaryAction(); });
}

async::TaskHandle ModelCommands::toggleCameraPrivacy(PrivacyActionSource source) {
    // isHolding() is read when the task runs, not when the command was issued, so two quick
    // presses each toggle the state as it is then.
    return start(ModelCommand::toggleCameraPrivacy,
                 [source](VelunorModel& model) { return model.setCameraPrivacy(!model.isHolding(), source); });
}

async::TaskHandle ModelCommands::toggleMicrophone(PrivacyActionSource source) {
    return start(ModelCommand::toggleMicrophone, [source](VelunorModel& model) {
        // The mute state is likewise read at run time, from holdState().
        return model.setMicrophoneMuted(!model.holdState().micMuted, source);
    });
}

async::TaskHandle ModelCommands::togglePrivacyPreset(std::function<PrivacyPreset()> preset,
                                                     PrivacyActionSource source) {
    return start(ModelCommand::togglePrivacyPreset, [preset = std::move(preset), source](VelunorModel& model) {
        // The preset function is called only when the task runs, so it yields the preset as it
        // stands at that moment.
        return model.togglePrivacyPreset(preset(), source);
    });
}

async::TaskHandle ModelCommands::restoreAll(PrivacyActionSource source) {
    return start(ModelCommand::restoreAll,
                 [source](VelunorModel& model) { return model.restoreAllAccess(source, true); });
}

async::TaskHandle ModelCommands::refresh() {
    return start(ModelCommand::refresh, [](VelunorModel& model) { return model.refreshNow(); });
}

async::TaskHandle ModelCommands::repairProtection() {
    return start(ModelCommand::repairProtection, [](VelunorModel& model) { return model.repairProtection(); });
}

async::TaskHandle ModelCommands::removeProtectionService() {
    return start(ModelCommand::removeProtectionService,
                 [](VelunorModel& model) { return model.removeProtectionService(); });
}

}  // namespace velunor
