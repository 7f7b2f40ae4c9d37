/*
 * A table test for menuPanelPresentation. For each presentation state, with and without any
 * protection enabled, it checks whether the restore button and recovery notice are shown and which
 * tone the notice takes.
 */
#include "app/shell/menu_panel_presentation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velunor {
namespace {

using State = ProtectionPresentationState;
using Tone = ProtectionEvidenceTone;

TEST(MenuPanelPresentation, RestoreButtonAndRecoveryNoticeFollowTheState) {
    struct Row {
        std::string name;
        State state;
        bool anythingOn;
        bool restore, notice;
        Tone tone;
    };
    // In these rows, the restore button appears for the active, degraded and recovery-needed
    // states. The notice appears for setup-needed, degraded and recovery-needed. The tone is
    // critical only for recovery-needed, and the warning tone is expected even where no notice
    // shows.
    const std::vector<Row> rows = {
        {"setup_needed", State::setupNeeded, false, false, true, Tone::warning},
        {"ready", State::ready, false, false, false, Tone::warning},
        {"active", State::activeProtection, true, true, false, Tone::warning},
        // Nothing held, yet the service is half working: both back, and say why.
        {"degraded", State::degraded, false, true, true, Tone::warning},
        {"degraded_while_held", State::degraded, true, true, true, Tone::warning},
        {"recovery_needed", State::recoveryNeeded, false, true, true, Tone::critical},
        {"recovery_needed_while_held", State::recoveryNeeded, true, true, true, Tone::critical},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every other snapshot field keeps its default.
        ProtectionStatusSnapshot status;
        status.presentationState = row.state;
        status.isAnyProtectionEnabled = row.anythingOn;
        const auto panel = menuPanelPresentation(status);
        EXPECT_EQ(panel.showsRestoreButton, row.restore);
        EXPECT_EQ(panel.showsRecoveryNotice, row.notice);
        EXPECT_EQ(panel.recoveryNoticeTone, row.tone);
    }
}

}  // namespace
}  // namespace velunor
