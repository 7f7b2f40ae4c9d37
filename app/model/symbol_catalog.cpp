/*
 * Supplies the built-in icon catalog, the path of an icon's file, and the preferred-then-fallback
 * lookup the model uses to name icons. The standard catalog is built once and shared by reference.
 */
#include "app/model/symbol_catalog.h"

namespace velunor {

const SymbolCatalog& SymbolCatalog::standard() {
    static const SymbolCatalog catalog({
        "arrow.clockwise",
        "arrow.counterclockwise.circle.fill",
        "arrow.down.circle",
        "arrow.uturn.backward",
        "arrow.uturn.backward.circle.fill",
        "camera.fill",
        "camera.macro.circle.fill",
        "checkmark.seal.fill",
        "checkmark.shield.fill",
        "chevron.right",
        "clock.badge.checkmark.fill",
        "clock.fill",
        "exclamationmark.octagon.fill",
        "exclamationmark.shield.fill",
        "exclamationmark.triangle",
        "exclamationmark.triangle.fill",
        "gearshape",
        "info",
        "key.fill",
        "keyboard",
        "keyboard.badge.ellipsis",
        "lock.fill",
        "lock.shield.fill",
        "mic",
        "mic.fill",
        "mic.slash.fill",
        "questionmark.circle",
        "shield.lefthalf.filled",
        "shield.slash.fill",
        "video.fill",
        "video.slash.fill",
        "wand.and.stars",
        "wrench.and.screwdriver.fill",
        "xmark",
        "xmark.octagon.fill",
        "xmark.shield.fill",
    });
    return catalog;
}

// Appends the extension rather than replacing one: the name "a.b" gives <directory>/a.b.svg, so
// dotted icon names stay whole.
std::filesystem::path SymbolCatalog::iconFile(const std::filesystem::path& directory, std::string_view name) {
    return directory / (std::string(name) + ".svg");
}

// With the standard catalog, preferred "lock.shield.fill" is present and is returned. An absent
// preferred name with fallback "lock.fill" returns "lock.fill". With both absent the result is
// missingSymbolName, which the standard catalog itself lists.
std::string symbolName(const SymbolCatalog& catalog, std::string_view preferred, std::string_view fallback) {
    if (catalog.contains(preferred)) return std::string(preferred);
    if (catalog.contains(fallback)) return std::string(fallback);
    return std::string(missingSymbolName);
}

}  // namespace velunor
