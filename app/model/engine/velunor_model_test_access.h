// The model's internal steps and bookkeeping, for its tests; the application uses only the model's
// public surface.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>

#include "app/model/engine/velunor_model.h"

namespace velunor {

// Holds a reference to the model, so it must not outlive the model. Every member forwards straight
// to the model's fields or methods and adds no state of its own.
class VelunorModelTestAccess {
public:
    explicit VelunorModelTestAccess(VelunorModel& model) : model_(model) {}

    bool isBusy() const { return model_.isBusy_; }
    bool deferredRefreshAfterBusy() const { return model_.deferredRefreshAfterBusy_; }
    RefreshExecutionState refreshState() const { return model_.refreshState_; }
    // True once the refresh scheduler's task handle is valid, which means the model has started
    // its refresh loop.
    bool hasStarted() const { return model_.refreshSchedulerTask_.isValid(); }
    const std::optional<ClientAuthorizationAssessment>& cachedAuthorizationAssessment() const {
        return model_.cachedAuthorizationAssessment_;
    }

    ProtectionPresentationState presentationState() const { return model_.presentationState(); }
    ProtectionServiceDiagnostic protectionServiceDiagnostic() const { return model_.protectionServiceDiagnostic(); }
    ProtectionStatusSnapshot makeProtectionStatusSnapshot() const { return model_.makeProtectionStatusSnapshot(); }
    ProtectionTrustSnapshot makeTrustSnapshot() const { return model_.makeTrustSnapshot(); }

    // With a look at launchd of its own, as an action takes one.
    async::Task<void> refreshStatus() {
        auto launchd = co_await model_.lookAtLaunchd(false);
        // The launchd look is awaited first and then passed in, so this refresh works from that
        // one reading.
        co_await model_.refreshStatus(launchd);
    }
    async::Clock::Duration refreshInterval() const { return model_.refreshInterval(); }
    void applyDetectionResult(const DetectionResult& result) { model_.applyDetectionResult(result); }
    void settleSetupState() { model_.settleSetupState(); }
    HelperStatus fallbackHelperStatus() const { return model_.fallbackHelperStatus(); }
    std::optional<std::filesystem::path> authorizationTargetURL() const { return model_.authorizationTargetURL(); }

    // Follows the same pattern as refreshStatus: it takes a fresh launchd look, then yields
    // whatever ensureProtectionService reports.
    async::Task<bool> ensureProtectionService(EnsureServiceOptions options) {
        auto launchd = co_await model_.lookAtLaunchd(false);
        co_return co_await model_.ensureProtectionService(options, launchd);
    }
    // Static because the model's check needs no instance, so tests can classify errors without
    // building a model.
    static bool isServiceConnectivityError(const std::exception_ptr& error) {
        return VelunorModel::isServiceConnectivityError(error);
    }
    async::Task<void> applyPrivacyPreset(PrivacyPreset preset, PrivacyActionSource source) {
        // This is not a coroutine. It returns the model's task as is, rather than awaiting it
        // here.
        return model_.applyPrivacyPreset(preset, source);
    }

private:
    VelunorModel& model_;
};

}  // namespace velunor
