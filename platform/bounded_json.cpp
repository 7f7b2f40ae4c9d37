#include "platform/bounded_json.h"

namespace velunor::platform {

namespace {

// Counts the nesting outside strings as the parser will see it: up to the first byte the parser
// would refuse, both read the same strings, so text that passes never nests deeper in the parser.
BoundedJSON::Failure scan(std::string_view text, int maxNestingDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\0') return BoundedJSON::Failure::malformed;
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > maxNestingDepth) return BoundedJSON::Failure::tooDeep;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return BoundedJSON::Failure::none;
}

}  // namespace

std::string tooDeepJSONDescription() {
    return "arrays and objects nested more than " + std::to_string(maxJSONNestingDepth) + " levels deep";
}

BoundedJSON parseBoundedJSON(std::string_view text, int maxNestingDepth) {
    if (const auto failure = scan(text, maxNestingDepth); failure != BoundedJSON::Failure::none) return {{}, failure};
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return {{}, BoundedJSON::Failure::malformed};
    return {std::move(value), BoundedJSON::Failure::none};
}

}  // namespace velunor::platform
