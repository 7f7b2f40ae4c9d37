// The one way the Qt side starts the protection model's operations: the panel, the settings pages
// and the hotkey dispatch call these and return at once. Each command runs as a task of its own on
// the main executor, keeping the model alive until it ends, and reads the state it needs when it
// runs, not when the user pressed. What it changed reaches the screen through the presenter's
// snapshots; the port itself tells when a command ended.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/model/privacy_types.h"

namespace velunor {

class VelunorModel;

enum class ModelCommand {
    menuPrimaryAction,  // the camera tile: what the status's menuPrimaryAction names
    toggleCameraPrivacy,
    toggleMicrophone,
    togglePrivacyPreset,
    restoreAll,
    refresh,
    repairProtection,
    removeProtectionService,
};

class ModelCommands final : public QObject {
    Q_OBJECT
public:
    // The executor outlives the port.
    ModelCommands(std::shared_ptr<VelunorModel> model, async::Executor& mainExecutor, QObject* parent = nullptr);
    ~ModelCommands() override;

    async::TaskHandle performMenuPrimaryAction();
    async::TaskHandle toggleCameraPrivacy(PrivacyActionSource source);
    async::TaskHandle toggleMicrophone(PrivacyActionSource source);
    // The preset is read when the command runs.
    async::TaskHandle togglePrivacyPreset(std::function<PrivacyPreset()> preset, PrivacyActionSource source);
    // Interactive: it may repair the service to give access back.
    async::TaskHandle restoreAll(PrivacyActionSource source);
    // A refresh that ends with "Refreshed." when nothing is held or muted.
    async::TaskHandle refresh();
    async::TaskHandle repairProtection();
    async::TaskHandle removeProtectionService();

signals:
    // After a command's operation ended, whatever its outcome (the model reports that).
    void finished(ModelCommand command);

private:
    using Operation = std::function<async::Task<void>(VelunorModel&)>;
    async::TaskHandle start(ModelCommand command, Operation operation);

    std::shared_ptr<VelunorModel> model_;
    async::Executor& mainExecutor_;
};

}  // namespace velunor
