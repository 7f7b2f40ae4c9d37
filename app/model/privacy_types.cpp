/*
 * Maps each PrivacyPreset to its string name and back through one compile-time-checked table, and
 * lists every preset in declaration order.
 */
#include "app/model/privacy_types.h"

#include "shared/enum_names.h"

namespace velunor {

namespace {

constexpr auto presetNames = std::to_array<EnumNameRow<PrivacyPreset>>({
    {PrivacyPreset::cameraOnly, "cameraOnly"},
    {PrivacyPreset::micOnly, "micOnly"},
    {PrivacyPreset::cameraAndMic, "cameraAndMic"},
});
// Fails the build if a PrivacyPreset case is added without a row here, or if the rows fall out of
// case order.
static_assert(coversEveryEnumerator(presetNames), "presetNames needs one row per PrivacyPreset, in case order");

}  // namespace

const std::vector<PrivacyPreset>& allPrivacyPresets() {
    // Built once, on first call. The static_assert above does not check this list, so a new preset
    // must be added here by hand.
    static const std::vector<PrivacyPreset> all{PrivacyPreset::cameraOnly, PrivacyPreset::micOnly,
                                                PrivacyPreset::cameraAndMic};
    return all;
}

std::string toString(PrivacyPreset preset) { return enumName(presetNames, preset); }

// Text that matches no row yields std::nullopt.
std::optional<PrivacyPreset> privacyPresetFromString(std::string_view text) { return enumNamed(presetNames, text); }

}  // namespace velunor
