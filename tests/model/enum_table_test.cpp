// The check that a table has one row per case: it must turn down a table that misses a case, so
// that a case added to an enumeration without its row fails to compile.
#include <gtest/gtest.h>

#include "shared/enum_names.h"

namespace velunor::testing {
namespace {

enum class Three { one, two, three };
struct Row {
    Three value;
    int number;
};

constexpr std::array complete{Row{Three::one, 1}, Row{Three::two, 2}, Row{Three::three, 3}};
constexpr std::array missingTheLast{Row{Three::one, 1}, Row{Three::two, 2}};
constexpr std::array outOfOrder{Row{Three::two, 2}, Row{Three::one, 1}, Row{Three::three, 3}};
constexpr std::array twice{Row{Three::one, 1}, Row{Three::one, 1}, Row{Three::three, 3}};

static_assert(isNamedEnumerator<Three::three>());
static_assert(!isNamedEnumerator<static_cast<Three>(3)>());
static_assert(coversEveryEnumerator(complete, &Row::value));
static_assert(!coversEveryEnumerator(missingTheLast, &Row::value));
static_assert(!coversEveryEnumerator(outOfOrder, &Row::value));
static_assert(!coversEveryEnumerator(twice, &Row::value));

TEST(EnumTable, TheChecksAboveCompiled) { SUCCEED(); }

}  // namespace
}  // namespace velunor::testing
