// Which watched applications run (one session per bundle identifier), whether the user has taken
// over by hand, and what protection and status line follow from both. A plain value; the
// automation controller owns the only one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/automation/automation_rules.h"
#include "shared/protocol_models.h"

namespace velunor {

struct AutomationSession {
    UUID id;  // the rule's
    AutomationRule rule;
    Date launchedAt;
    bool isSnoozed = false;
    bool operator==(const AutomationSession&) const = default;
};

struct AutomationOverrideState {
    std::optional<bool> cameraPrivacyEnabled;
    std::optional<bool> microphoneMuted;
    bool isSet() const { return cameraPrivacyEnabled || microphoneMuted; }
    bool operator==(const AutomationOverrideState&) const = default;
};

struct AutomationDesiredState {
    bool cameraPrivacy = false;
    bool microphoneMute = false;
    std::optional<std::string> statusText;
    bool operator==(const AutomationDesiredState&) const = default;
};

// The rule for each bundle identifier. A list that names one identifier twice can only come from a
// stored value written elsewhere; the first enabled rule wins, else the first rule, as a launch
// would pick it.
std::map<std::string, AutomationRule> rulesByBundleIdentifier(const std::vector<AutomationRule>& rules,
                                                              bool enabledOnly);

struct AutomationRuntimeState {
    // Ordered by bundle identifier; the status line lists several sessions in this order.
    std::map<std::string, AutomationSession> sessionsByBundleIdentifier;
    AutomationOverrideState manualOverride;

    AutomationDesiredState desiredStateSummary() const;
    // One session per running application with an enabled rule; existing sessions keep their
    // launch time and snooze.
    void reconcile(const std::unordered_set<std::string>& runningBundleIdentifiers,
                   const std::vector<AutomationRule>& rules, Date now);
    // Brings sessions in line with edited rules; creates none.
    void applyRules(const std::vector<AutomationRule>& rules);
    // All sessions, snoozed ones too, in display-name order.
    std::vector<AutomationSession> sortedSessions(const DisplayNameOrder& order) const;
    // Records what the user chose, snoozes every session, returns their rules in display-name order.
    std::vector<AutomationRule> applyManualOverride(std::optional<bool> camera, std::optional<bool> microphone,
                                                    const DisplayNameOrder& order);
    // Clears the override once no session is left.
    void clearOverrideIfIdle();

    bool operator==(const AutomationRuntimeState&) const = default;
};

std::optional<std::string> automationStatusText(const std::vector<AutomationSession>& activeSessions,
                                                std::size_t sessionCount, const AutomationOverrideState& override);

}  // namespace velunor
