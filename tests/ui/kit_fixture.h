// Kit tests draw with the icons of the staged bundle and start from the light palette.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "app/ui/kit/glass_surfaces.h"
#include "app/ui/kit/symbol_library.h"
#include "tests/support/widget_harness.h"

namespace velunor::testing {

inline std::shared_ptr<const SymbolLibrary> stagedSymbols() {
    static const auto library = std::make_shared<const SymbolLibrary>(SymbolLibrary::bundleDirectory(stagedBundle()));
    return library;
}

class KitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SymbolLibrary::setShared(stagedSymbols()); }
};

enum class Look { material, glass };

inline const char* lookName(Look look) { return look == Look::glass ? "glass" : "material"; }

}  // namespace velunor::testing
