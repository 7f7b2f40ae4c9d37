/*
 * Tracks one session per running application that has an enabled rule, and derives the wanted
 * camera and microphone state and a status line from them. reconcile rebuilds the sessions from
 * the running identifiers, and applyRules only updates or drops them after edits.
 * applyManualOverride records the user's choice and snoozes every session. Both reconcile and
 * applyRules end with clearOverrideIfIdle, so an override lasts only while some session exists.
 */
#include "app/automation/automation_runtime_state.h"

#include <algorithm>

namespace velunor {

std::map<std::string, AutomationRule> rulesByBundleIdentifier(const std::vector<AutomationRule>& rules,
                                                              bool enabledOnly) {
    std::map<std::string, AutomationRule> keyed;
    for (const auto& rule : rules) {
        if (enabledOnly && !rule.isEnabled) continue;
        auto [entry, added] = keyed.try_emplace(rule.bundleIdentifier, rule);
        // The first rule for an identifier stays unless it is disabled and a later one is enabled.
        // For [A off, B on, C on] with one identifier, B is kept.
        if (!added && !entry->second.isEnabled && rule.isEnabled) entry->second = rule;
    }
    return keyed;
}

AutomationDesiredState AutomationRuntimeState::desiredStateSummary() const {
    std::vector<AutomationSession> active;
    // Snoozed sessions and sessions whose rule is disabled drive nothing.
    for (const auto& [bundleIdentifier, session] : sessionsByBundleIdentifier)
        if (!session.isSnoozed && session.rule.isEnabled) active.push_back(session);

    AutomationDesiredState desired;
    // Each channel the user set by hand wins. A channel left unset follows whether any active
    // session's preset asks for it.
    desired.cameraPrivacy = manualOverride.cameraPrivacyEnabled.value_or(
        std::any_of(active.begin(), active.end(), [](auto& s) { return wantsCameraPrivacy(s.rule.preset); }));
    desired.microphoneMute = manualOverride.microphoneMuted.value_or(
        std::any_of(active.begin(), active.end(), [](auto& s) { return wantsMicrophoneMute(s.rule.preset); }));
    // Passes the count of all sessions, snoozed ones included, so the snoozed line can appear even
    // when no session is active.
    desired.statusText = automationStatusText(active, sessionsByBundleIdentifier.size(), manualOverride);
    return desired;
}

std::optional<std::string> automationStatusText(const std::vector<AutomationSession>& activeSessions,
                                                std::size_t sessionCount, const AutomationOverrideState& override) {
    // The snoozed line takes precedence over the others.
    if (override.isSet() && sessionCount >= 1) return "Automation is snoozed until the active app quits.";
    if (activeSessions.empty()) return std::nullopt;
    if (activeSessions.size() == 1) {
        const auto& rule = activeSessions.front().rule;
        switch (rule.preset) {
            case PrivacyPreset::cameraOnly: return "Camera privacy is controlled by " + rule.displayName + ".";
            case PrivacyPreset::micOnly: return "Microphone is controlled by " + rule.displayName + ".";
            case PrivacyPreset::cameraAndMic:
                return "Camera and microphone are controlled by " + rule.displayName + ".";
        }
    }
    // Several active sessions are listed in the map's bundle-identifier order, joined by commas.
    std::string names;
    for (const auto& session : activeSessions) {
        if (!names.empty()) names += ", ";
        names += session.rule.displayName;
    }
    return "Automations are active for " + names + ".";
}

void AutomationRuntimeState::reconcile(const std::unordered_set<std::string>& runningBundleIdentifiers,
                                       const std::vector<AutomationRule>& rules, Date now) {
    const auto enabled = rulesByBundleIdentifier(rules, true);
    // Built fresh, so sessions of applications no longer running are dropped.
    std::map<std::string, AutomationSession> sessions;
    for (const auto& bundleIdentifier : runningBundleIdentifiers) {
        auto rule = enabled.find(bundleIdentifier);
        if (rule == enabled.end()) continue;
        auto existing = sessionsByBundleIdentifier.find(bundleIdentifier);
        if (existing != sessionsByBundleIdentifier.end()) {
            AutomationSession session = existing->second;
            // Takes the current rule but keeps its launch time, snooze and id.
            session.rule = rule->second;
            sessions.emplace(bundleIdentifier, std::move(session));
        } else {
            // A new session starts unsnoozed, with `now` as its launch time.
            sessions.emplace(bundleIdentifier, AutomationSession{rule->second.id, rule->second, now, false});
        }
    }
    sessionsByBundleIdentifier = std::move(sessions);
    clearOverrideIfIdle();
}

void AutomationRuntimeState::applyRules(const std::vector<AutomationRule>& rules) {
    // Takes every rule so that the enabled-first pick matches reconcile's. If every rule for an
    // identifier is disabled, its session is dropped.
    const auto keyed = rulesByBundleIdentifier(rules, false);
    for (auto session = sessionsByBundleIdentifier.begin(); session != sessionsByBundleIdentifier.end();) {
        auto rule = keyed.find(session->first);
        if (rule == keyed.end() || !rule->second.isEnabled) {
            session = sessionsByBundleIdentifier.erase(session);
        } else {
            session->second.rule = rule->second;
            ++session;
        }
    }
    clearOverrideIfIdle();
}

std::vector<AutomationSession> AutomationRuntimeState::sortedSessions(const DisplayNameOrder& order) const {
    std::vector<AutomationSession> sessions;
    for (const auto& [bundleIdentifier, session] : sessionsByBundleIdentifier) sessions.push_back(session);
    // The map gives bundle-identifier order, and the stable sort keeps it among equal display
    // names.
    order.sort(sessions,
               [](const AutomationSession& session) -> const std::string& { return session.rule.displayName; });
    return sessions;
}

std::vector<AutomationRule> AutomationRuntimeState::applyManualOverride(std::optional<bool> camera,
                                                                        std::optional<bool> microphone,
                                                                        const DisplayNameOrder& order) {
    // Only the channels given are replaced; a channel passed as nullopt keeps its earlier
    // override.
    if (camera) manualOverride.cameraPrivacyEnabled = camera;
    if (microphone) manualOverride.microphoneMuted = microphone;
    // Only existing sessions are snoozed; one added later by reconcile starts unsnoozed.
    for (auto& [bundleIdentifier, session] : sessionsByBundleIdentifier) session.isSnoozed = true;
    std::vector<AutomationRule> rules;
    for (const auto& session : sortedSessions(order)) rules.push_back(session.rule);
    return rules;
}

void AutomationRuntimeState::clearOverrideIfIdle() {
    if (sessionsByBundleIdentifier.empty()) manualOverride = {};
}

}  // namespace velunor
