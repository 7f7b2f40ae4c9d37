/*
 * Adapts VelunorModel to the AutomationModel interface by forwarding each call. Busy is read from
 * the model's published protection status. Change observation maps to the model's general observe,
 * and the two setters return the model's own task for the controller to await. The adapter keeps
 * no state besides the shared model pointer.
 */
#include "app/automation/automation_model.h"

#include "app/model/engine/velunor_model.h"

namespace velunor {

VelunorAutomationModel::VelunorAutomationModel(std::shared_ptr<VelunorModel> model) : model_(std::move(model)) {}

const HoldState& VelunorAutomationModel::holdState() const { return model_->holdState(); }

bool VelunorAutomationModel::isBusy() const { return model_->protectionStatus().isBusy; }

async::Task<void> VelunorAutomationModel::setCameraPrivacy(bool enabled, PrivacyActionSource source) {
    return model_->setCameraPrivacy(enabled, std::move(source));
}

async::Task<void> VelunorAutomationModel::setMicrophoneMuted(bool muted, PrivacyActionSource source) {
    return model_->setMicrophoneMuted(muted, std::move(source));
}

void VelunorAutomationModel::setTransientMessage(std::string message) {
    model_->setTransientMessage(std::move(message));
}

void VelunorAutomationModel::publishStatus(bool force) { model_->publishStatus(force); }

void VelunorAutomationModel::setProtectionStateDidChangeObserver(ProtectionStateObserver observer) {
    model_->setProtectionStateDidChangeObserver(std::move(observer));
}

ObservationToken VelunorAutomationModel::observeChanges(std::function<void()> observer) {
    return model_->observe(std::move(observer));
}

}  // namespace velunor
