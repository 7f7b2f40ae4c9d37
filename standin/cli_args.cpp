#include "standin/cli_args.h"

#include <charconv>

namespace velunor::standin {

std::optional<std::int64_t> parseDecimal(std::string_view text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A trailing character, as in "12x", leaves end short of the text's end; overflow sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

bool OptionReader::take(std::string_view name, std::string& out, std::string& error) {
    if (done() || peek() != name) return false;
    ++index_;
    // The name has already been consumed when the value is missing, so callers must check error to
    // tell this failure from no match.
    if (done()) {
        error = std::string(name) + " needs a value";
        return false;
    }
    out = next();
    return true;
}

}  // namespace velunor::standin
