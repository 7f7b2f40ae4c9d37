#pragma once

// Small helpers the stand-in's command lines share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::standin {

// A decimal number from `min` to `max`; nothing for anything else.
std::optional<std::int64_t> parseDecimal(std::string_view text, std::int64_t min, std::int64_t max);

// Walks "--name value" options; unknown options and missing values end in an error text.
class OptionReader {
public:
    OptionReader(std::vector<std::string> args) : args_(std::move(args)) {}
    bool done() const { return index_ >= args_.size(); }
    const std::string& peek() const { return args_[index_]; }
    std::string next() { return args_[index_++]; }
    // When the next argument is `name`, takes its value into `out`.
    bool take(std::string_view name, std::string& out, std::string& error);

private:
    std::vector<std::string> args_;
    std::size_t index_ = 0;
};

}  // namespace velunor::standin
