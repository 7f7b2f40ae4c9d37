// Splitting a line of a tool's or the kernel's text into its fields.
#pragma once

#include <string_view>
#include <vector>

namespace velunor::bench {

// The runs of text between any of `separators`; empty runs are dropped.
inline std::vector<std::string_view> splitFields(std::string_view text, std::string_view separators = " \t\n") {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(separators, at);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        fields.push_back(text.substr(start, end - start));
        at = end;
    }
    return fields;
}

}  // namespace velunor::bench
