// Lookups between enum cases and their stored names, over a fixed table of pairs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velunor {

template <typename Enum, std::size_t N>
using EnumNameTable = std::array<std::pair<Enum, std::string_view>, N>;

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

}  // namespace velunor
