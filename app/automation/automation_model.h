// What automation needs of the protection model, and the adapter over the application's model.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/model/observable.h"
#include "app/model/privacy_types.h"
#include "app/model/velunor_model.h"
#include "shared/protocol_models.h"

namespace velunor {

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
    explicit VelunorAutomationModel(std::shared_ptr<VelunorModel> model) : model_(std::move(model)) {}

    const HoldState& holdState() const override { return model_->holdState(); }
    // The published status turns busy as an action starts and idle as it ends.
    bool isBusy() const override { return model_->protectionStatus().isBusy; }
    async::Task<void> setCameraPrivacy(bool enabled, PrivacyActionSource source) override {
        return model_->setCameraPrivacy(enabled, std::move(source));
    }
    async::Task<void> setMicrophoneMuted(bool muted, PrivacyActionSource source) override {
        return model_->setMicrophoneMuted(muted, std::move(source));
    }
    void setTransientMessage(std::string message) override { model_->setTransientMessage(std::move(message)); }
    void publishStatus(bool force) override { model_->publishStatus(force); }
    void setProtectionStateDidChangeObserver(ProtectionStateObserver observer) override {
        model_->setProtectionStateDidChangeObserver(std::move(observer));
    }
    ObservationToken observeChanges(std::function<void()> observer) override {
        return model_->observe(std::move(observer));
    }

private:
    std::shared_ptr<VelunorModel> model_;
};

}  // namespace velunor
