/*
 * Stores the feature's menu status text and signals only when it actually changes.
 */
#include "app/shell/app_feature.h"

namespace velunor {

void AppFeatureBridge::setMenuStatusText(std::optional<std::string> text) {
    if (text == menuStatusText_) return;
    menuStatusText_ = std::move(text);
    emit menuStatusTextChanged();
}

}  // namespace velunor
