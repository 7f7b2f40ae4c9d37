// Parsing JSON that comes from outside the process: from a peer, a file or another program. A
// document nested far deeper than any real one (a megabyte of "[") would cost a tree of many times
// its size, and a recursive walk over it the stack, so the nesting is counted on the text before a
// tree is built.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velunor::platform {

// Arrays and objects inside one another. The deepest document of this product nests four levels
// (a reply, its state, its held targets, one target).
inline constexpr int maxJSONNestingDepth = 64;

struct BoundedJSON {
    enum class Failure { none, malformed, tooDeep };
    std::optional<nlohmann::json> value;  // none on failure
    Failure failure = Failure::none;
};

// Parses one JSON document. Refused: text that is not JSON, that holds a raw NUL byte (the parser
// would take it for the end of the input and ignore what follows), or that nests arrays and
// objects more than maxNestingDepth deep, counted before any tree is built.
BoundedJSON parseBoundedJSON(std::string_view text, int maxNestingDepth = maxJSONNestingDepth);

// "arrays and objects nested more than 64 levels deep": what the decoding errors say of a refused
// nesting.
std::string tooDeepJSONDescription();

}  // namespace velunor::platform
