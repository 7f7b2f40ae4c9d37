// Reading property lists (XML or binary) with libplist 2.2, refusing what that library mishandles:
// text holding a NUL character makes it abort on an assertion, or copy the text with its old length
// and write heap bytes past it; text that is not valid UTF-8 (or UTF-16) is cut short or turned
// into an empty key when the list is written back. Such a list is malformed as a whole.
#pragma once

#include <plist/plist.h>

#include <memory>
#include <string_view>

namespace velunor::platform {

struct PlistFree {
    void operator()(plist_t node) const {
        if (node) plist_free(node);
    }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// The parsed list, or none when the bytes are not a property list or hold such text anywhere (keys
// and values, nested ones too).
PlistNode parsePropertyList(std::string_view bytes);

}  // namespace velunor::platform
