// Reading property lists (XML or binary) with libplist 2.2, refusing what that library mishandles:
// text holding a NUL character makes it abort on an assertion, or copy the text with its old length
// and write heap bytes past it; text that is not valid UTF-8 (or UTF-16) is cut short or turned
// into an empty key when the list is written back. Such a list is malformed as a whole, and so is
// one nested deeper than maxPropertyListDepth: the library frees (and its binary parser reads)
// recursively, as do the readers of a parsed list, and a file of a megabyte nests 80,000 deep.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace velunor::platform {

struct PlistFree {
    void operator()(plist_t node) const {
        if (node) plist_free(node);
    }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// Arrays and dictionaries inside one another, the outermost one included. Far beyond what any
// configuration nests, and far below what a recursive reader's stack can hold.
constexpr size_t maxPropertyListDepth = 128;

// The parsed list, or none when the bytes are not a property list or hold such text anywhere (keys
// and values, nested ones too) or nest too deep. A binary list whose references form a cycle, or
// that would expand into more nodes than it has bytes (by referencing shared containers), is none
// too. Whatever is returned can be read recursively.
PlistNode parsePropertyList(std::string_view bytes);

}  // namespace velunor::platform
