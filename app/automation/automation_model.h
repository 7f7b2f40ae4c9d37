// What automation needs of the protection model, and the adapter over the application's model.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/model/observable.h"
#include "app/model/privacy_types.h"
#include "shared/protocol_models.h"

namespace velunor {

class VelunorModel;

class AutomationModel {
public:
    virtual ~AutomationModel() = default;

    virtual const HoldState& holdState() const = 0;
    // While busy with an action the model declines every other request.
    virtual bool isBusy() const = 0;
    virtual async::Task<void> setCameraPrivacy(bool enabled, PrivacyActionSource source) = 0;
    virtual async::Task<void> setMicrophoneMuted(bool muted, PrivacyActionSource source) = 0;
    // Shown with the next published status.
    virtual void setTransientMessage(std::string message) = 0;
    virtual void publishStatus(bool force) = 0;
    virtual void setProtectionStateDidChangeObserver(ProtectionStateObserver observer) = 0;
    // Called on the main executor after the model's published state changed (an action ending too).
    [[nodiscard]] virtual ObservationToken observeChanges(std::function<void()> observer) = 0;
};

class VelunorAutomationModel final : public AutomationModel {
public:
    explicit VelunorAutomationModel(std::shared_ptr<VelunorModel> model);

    const HoldState& holdState() const override;
    // The published status turns busy as an action starts and idle as it ends.
    bool isBusy() const override;
    async::Task<void> setCameraPrivacy(bool enabled, PrivacyActionSource source) override;
    async::Task<void> setMicrophoneMuted(bool muted, PrivacyActionSource source) override;
    void setTransientMessage(std::string message) override;
    void publishStatus(bool force) override;
    void setProtectionStateDidChangeObserver(ProtectionStateObserver observer) override;
    ObservationToken observeChanges(std::function<void()> observer) override;

private:
    std::shared_ptr<VelunorModel> model_;
};

}  // namespace velunor
