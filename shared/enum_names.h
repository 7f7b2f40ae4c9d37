// Lookups between enum cases and their stored names, over a fixed table of pairs, and the check
// that a table of one row per case has every row. A table lets its rows give its size and asserts
// that it covers its enumeration:
//     constexpr auto names = std::to_array<EnumNameRow<Color>>({{Color::red, "red"}, ...});
//     static_assert(coversEveryEnumerator(names), "names needs one row per Color, in case order");
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velunor {

template <typename Enum>
using EnumNameRow = std::pair<Enum, std::string_view>;

template <typename Enum, std::size_t N>
using EnumNameTable = std::array<EnumNameRow<Enum>, N>;

// With the table covering its enumeration, only a value outside the enumeration's cases gets the
// empty name.
template <typename Enum, std::size_t N>
std::string enumName(const EnumNameTable<Enum, N>& table, Enum value) {
    for (const auto& [candidate, name] : table)
        if (candidate == value) return std::string(name);
    return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> enumNamed(const EnumNameTable<Enum, N>& table, std::string_view text) {
    for (const auto& [candidate, name] : table)
        if (name == text) return candidate;
    return std::nullopt;
}

// Whether Value is one of its enumeration's named cases: the compiler spells any other value of
// the type as a cast, "(Enum)4", in this function's name.
template <auto Value>
constexpr bool isNamedEnumerator() {
    constexpr std::string_view name = __PRETTY_FUNCTION__;
    constexpr auto start = name.find("Value = ");
    static_assert(start != std::string_view::npos, "this compiler names template arguments differently");
    return name[start + 8] != '(';
}

// Whether rows hold one row per case of an enumeration numbered from 0 without gaps, in case order:
// row i is case i's, and no case follows the last row. A case added without its row fails this.
template <typename Row, std::size_t N, typename Enum>
constexpr bool coversEveryEnumerator(const std::array<Row, N>& rows, Enum Row::*field) {
    for (std::size_t index = 0; index < N; ++index)
        if (rows[index].*field != static_cast<Enum>(index)) return false;
    return !isNamedEnumerator<static_cast<Enum>(N)>();
}

template <typename Enum, std::size_t N>
constexpr bool coversEveryEnumerator(const EnumNameTable<Enum, N>& table) {
    return coversEveryEnumerator(table, &EnumNameRow<Enum>::first);
}

}  // namespace velunor
