/*
 * Keeps global hot keys registered to match the hotkey settings and forwards presses. Each apply
 * unregisters everything, installs the registrar's event handler if it is missing, registers each
 * enabled binding, and writes the per-action statuses back into the preferences. Settings changes
 * arrive through a queued connection whose context is the subscription_ member. A press is looked
 * up by id and posted to the main executor as a handler call. The destructor unregisters the hot
 * keys before removing the event handler.
 */
#include "app/hotkeys/global_hotkey_coordinator.h"

#include <stdexcept>
#include <utility>

#include "platform/desktop/key_codes.h"

namespace velunor {

GlobalHotkeyCoordinator::GlobalHotkeyCoordinator(std::shared_ptr<AppPreferences> preferences, Handler handler,
                                                 std::shared_ptr<desktop::HotkeyRegistrar> registrar,
                                                 async::Executor& mainExecutor)
    : preferences_(std::move(preferences)),
      handler_(std::move(handler)),
      registrar_(std::move(registrar)),
      mainExecutor_(mainExecutor) {
    // Checked before the first use below; the executor is a reference and needs no check.
    if (!preferences_ || !handler_ || !registrar_)
        throw std::invalid_argument("the hotkey coordinator needs preferences, a handler and a registrar");
    installEventHandlerIfNeeded();
    applyHotkeySettings(preferences_->hotkeySettings());
    // The announcement comes before the store, so each delivery applies the snapshot it carries.
    QObject::connect(
        preferences_.get(), &AppPreferences::hotkeySettingsChanged, &subscription_,
        [this](const HotkeySettingsSnapshot& settings) { applyHotkeySettings(settings); }, Qt::QueuedConnection);
    // The snapshot is read now but applied on the first later event-loop turn. Because it is
    // queued on subscription_, it is dropped if the coordinator is destroyed before then.
    QMetaObject::invokeMethod(
        &subscription_, [this, current = preferences_->hotkeySettings()] { applyHotkeySettings(current); },
        Qt::QueuedConnection);
}

GlobalHotkeyCoordinator::~GlobalHotkeyCoordinator() {
    // Hot keys go first, while the event handler is still installed.
    unregisterAllHotkeys();
    if (eventHandlerRef_) registrar_->removeEventHandler(*eventHandlerRef_);
}

int GlobalHotkeyCoordinator::installEventHandlerIfNeeded() {
    // Already installed: the registrar is not called again.
    if (eventHandlerRef_) return desktop::hotkeyNoErr;
    // Removed in the destructor, after which the registrar never calls it again.
    const auto installation =
        registrar_->installEventHandler([this](const desktop::EventHotKeyID& pressed) { handleHotkeyEvent(pressed); });
    // The ref is stored only on success, so a failed installation is retried on the next call.
    if (installation.status == desktop::hotkeyNoErr) eventHandlerRef_ = installation.handler;
    return installation.status;
}

void GlobalHotkeyCoordinator::applyHotkeySettings(const HotkeySettingsSnapshot& settings) {
    // Each apply starts from no registrations, so bindings that were removed or disabled stop
    // working.
    unregisterAllHotkeys();
    // Actions skipped below keep the status this gives them; enabled ones get theirs overwritten.
    auto statuses = AppPreferences::initialRegistrationStatuses(settings.bindings);
    const auto installed = installEventHandlerIfNeeded();
    for (const auto action : allHotkeyActions()) {
        const auto found = settings.bindings.find(action);
        // Missing or disabled bindings are never registered.
        if (found == settings.bindings.end() || !found->second.isEnabled) continue;
        // When the handler could not be installed, every enabled binding fails with the
        // installation sentence and none is registered.
        if (installed != desktop::hotkeyNoErr) {
            statuses.insert_or_assign(action, HotkeyRegistrationStatus::failed(installationFailureSentence(installed)));
            continue;
        }
        const HotkeyBinding& binding = found->second;
        const auto registration = registrar_->registerEventHotKey(
            binding.keyCode, binding.modifiers & appKitModifierMask, {hotKeySignature, hotKeyID(action)});
        if (registration.status == desktop::hotkeyNoErr) {
            // Only successful registrations are stored, so unregisterAllHotkeys releases exactly
            // those.
            hotKeyRefs_[action] = registration.hotKey;
            statuses.insert_or_assign(action, HotkeyRegistrationStatus::active());
        } else {
            statuses.insert_or_assign(
                action, HotkeyRegistrationStatus::failed(registrationFailureSentence(registration.status)));
        }
    }
    // The preferences are not written when the new statuses equal the stored ones.
    if (statuses != preferences_->hotkeyRegistrationStatuses())
        preferences_->setHotkeyRegistrationStatuses(std::move(statuses));
}

void GlobalHotkeyCoordinator::unregisterAllHotkeys() {
    for (const auto& [action, hotKey] : hotKeyRefs_) registrar_->unregisterEventHotKey(hotKey);
    hotKeyRefs_.clear();
}

desktop::HotkeyStatus GlobalHotkeyCoordinator::handleHotkeyEvent(const desktop::EventHotKeyID& identifier) {
    // Ids outside 1 to the number of actions start nothing but still count as handled.
    if (const auto action = hotkeyActionForID(identifier.id)) {
        // The registrar's callback returns first; a copy of the handler outlives this coordinator.
        mainExecutor_.post([handler = handler_, pressed = *action] { handler(pressed); });
    }
    return desktop::hotkeyNoErr;
}

namespace {

// Carbon's statuses show as the Mac shows them; the missing display, which has none, as itself.
std::string failureReason(desktop::HotkeyStatus status) {
    // The no-display status gets its own wording; any other status is shown as its number.
    if (status == desktop::hotkeyNoDisplayErr) return "no X11 display";
    return "Carbon error " + std::to_string(status);
}

}  // namespace

std::string GlobalHotkeyCoordinator::registrationFailureSentence(desktop::HotkeyStatus status) {
    return "Shortcut could not be registered (" + failureReason(status) + ").";
}

std::string GlobalHotkeyCoordinator::installationFailureSentence(desktop::HotkeyStatus status) {
    return "Global hotkey handler could not be installed (" + failureReason(status) + ").";
}

}  // namespace velunor
