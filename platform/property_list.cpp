#include "platform/property_list.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/transport_frames.h"

namespace velunor::platform {
namespace {

constexpr std::string_view binaryMagic = "bplist00";
constexpr size_t binaryTrailerSize = 32;
// A binary list may always describe as many nodes as it has bytes (every reference takes one at
// least); small ones get this many.
constexpr uint64_t minimumNodeBudget = 1 << 16;

uint64_t bigEndian(const unsigned char* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

bool soundASCII(const unsigned char* text, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        if (text[i] == 0 || text[i] >= 0x80) return false;
    }
    return true;
}

bool soundUTF16(const unsigned char* text, uint64_t units) {
    for (uint64_t i = 0; i < units; ++i) {
        const uint64_t unit = bigEndian(text + 2 * i, 2);
        if (unit == 0 || (unit >= 0xdc00 && unit <= 0xdfff)) return false;
        if (unit >= 0xd800 && unit <= 0xdbff) {
            if (i + 1 == units) return false;
            const uint64_t low = bigEndian(text + 2 * (i + 1), 2);
            if (low < 0xdc00 || low > 0xdfff) return false;
            ++i;
        }
    }
    return true;
}

// The binary form's trailer: where the offset table is and how wide its entries and references are.
struct BinaryLayout {
    const unsigned char* data = nullptr;
    uint64_t tableOffset = 0;
    size_t offsetWidth = 0;
    size_t referenceWidth = 0;
    uint64_t objectCount = 0;
    uint64_t rootObject = 0;

    uint64_t objectOffset(uint64_t index) const {
        return bigEndian(data + tableOffset + index * offsetWidth, offsetWidth);
    }
};

// The trailer makes sense and every offset lies inside the object area.
std::optional<BinaryLayout> binaryLayout(std::string_view bytes) {
    if (bytes.size() < binaryMagic.size() + binaryTrailerSize) return std::nullopt;
    BinaryLayout layout;
    layout.data = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint64_t objectsEnd = bytes.size() - binaryTrailerSize;
    const unsigned char* trailer = layout.data + objectsEnd;
    layout.offsetWidth = trailer[6];
    layout.referenceWidth = trailer[7];
    layout.objectCount = bigEndian(trailer + 8, 8);
    layout.rootObject = bigEndian(trailer + 16, 8);
    layout.tableOffset = bigEndian(trailer + 24, 8);
    if (layout.offsetWidth < 1 || layout.offsetWidth > 8 || layout.tableOffset < binaryMagic.size() ||
        layout.tableOffset > objectsEnd) {
        return std::nullopt;
    }
    if (layout.objectCount > (objectsEnd - layout.tableOffset) / layout.offsetWidth) return std::nullopt;
    for (uint64_t index = 0; index < layout.objectCount; ++index) {
        const uint64_t at = layout.objectOffset(index);
        if (at < binaryMagic.size() || at >= layout.tableOffset) return std::nullopt;
    }
    return layout;
}

// The object's element count and where its contents start: the low nibble, or an integer object
// after the marker when the nibble is 0xf.
std::optional<std::pair<uint64_t, uint64_t>> binaryObjectLength(const BinaryLayout& layout, uint64_t at) {
    const unsigned char* data = layout.data;
    uint64_t length = data[at] & 0x0f;
    uint64_t start = at + 1;
    if (length == 0x0f) {
        if (start >= layout.tableOffset || (data[start] >> 4) != 0x1) return std::nullopt;
        const size_t width = size_t{1} << (data[start] & 0x0f);
        if (width > 8 || width > layout.tableOffset - start - 1) return std::nullopt;
        length = bigEndian(data + start + 1, width);
        start += 1 + width;
    }
    return std::pair{length, start};
}

// Every string object the offset table names (keys are string objects too) is NUL-free ASCII or
// NUL-free, well-paired UTF-16.
bool binaryTextIsSound(const BinaryLayout& layout) {
    for (uint64_t index = 0; index < layout.objectCount; ++index) {
        const uint64_t at = layout.objectOffset(index);
        const unsigned kind = layout.data[at] >> 4;
        if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 strings
        const auto length = binaryObjectLength(layout, at);
        if (!length) return false;
        const auto [count, start] = *length;
        if (kind == 0x6 && count > std::numeric_limits<uint64_t>::max() / 2) return false;
        const uint64_t size = kind == 0x6 ? 2 * count : count;
        if (size > layout.tableOffset - start) return false;
        if (!(kind == 0x5 ? soundASCII(layout.data + start, count) : soundUTF16(layout.data + start, count))) {
            return false;
        }
    }
    return true;
}

// The parser follows references recursively and builds a separate copy of an object each time it is
// referenced. So the tree it would build, measured here without recursion, must stay within
// maxPropertyListDepth nested containers and within `nodeBudget` nodes, and the references must
// not form a cycle. Arrays, sets and dictionaries (keys too) count as containers.
bool binaryTreeIsBounded(const BinaryLayout& layout, uint64_t nodeBudget) {
    if (layout.rootObject >= layout.objectCount) return false;
    if (layout.referenceWidth < 1 || layout.referenceWidth > 8) return false;
    struct Measure {
        uint32_t depth = 0;  // containers on the deepest path down from here, this one included
        uint64_t nodes = 1;  // nodes of the copy the parser would build, capped just past the budget
    };
    enum class Mark : uint8_t { unseen, open, done };
    std::vector<Mark> marks(layout.objectCount, Mark::unseen);
    std::vector<Measure> measures(layout.objectCount);
    struct Frame {
        uint64_t object;
        uint64_t firstReference;  // byte offset of its first reference
        uint64_t references;
        uint64_t next = 0;  // the reference to look at next
    };
    std::vector<Frame> stack;

    // Pushes a container, or measures a leaf at once; false when the object cannot be read.
    const auto enter = [&](uint64_t object) {
        const uint64_t at = layout.objectOffset(object);
        const unsigned kind = layout.data[at] >> 4;
        if (kind < 0xa || kind > 0xd) {
            marks[object] = Mark::done;
            return true;
        }
        const auto length = binaryObjectLength(layout, at);
        if (!length) return false;
        const auto [count, start] = *length;
        const uint64_t references = kind == 0xd ? 2 * count : count;
        if (count > layout.tableOffset || references > (layout.tableOffset - start) / layout.referenceWidth) {
            return false;
        }
        if (stack.size() >= maxPropertyListDepth) return false;
        marks[object] = Mark::open;
        measures[object] = {1, 1};
        stack.push_back({object, start, references});
        return true;
    };

    if (!enter(layout.rootObject)) return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.references) {
            marks[frame.object] = Mark::done;
            const Measure finished = measures[frame.object];
            stack.pop_back();
            if (!stack.empty()) {
                Measure& parent = measures[stack.back().object];
                parent.depth = std::max(parent.depth, finished.depth + 1);
                parent.nodes = std::min(parent.nodes + finished.nodes, nodeBudget + 1);
                if (parent.nodes > nodeBudget) return false;
            }
            continue;
        }
        const uint64_t child =
            bigEndian(layout.data + frame.firstReference + frame.next * layout.referenceWidth, layout.referenceWidth);
        ++frame.next;
        if (child >= layout.objectCount) return false;
        const uint64_t parentObject = frame.object;
        switch (marks[child]) {
            case Mark::open: return false;  // a cycle
            case Mark::unseen:
                if (!enter(child)) return false;
                if (marks[child] == Mark::open) continue;  // measured once its references are
                [[fallthrough]];
            case Mark::done: {
                Measure& parent = measures[parentObject];
                const Measure& measured = measures[child];
                parent.depth = std::max(parent.depth, measured.depth + 1);
                parent.nodes = std::min(parent.nodes + measured.nodes, nodeBudget + 1);
                if (parent.nodes > nodeBudget || parent.depth > maxPropertyListDepth) return false;
                break;
            }
        }
    }
    return measures[layout.rootObject].depth <= maxPropertyListDepth;
}

// The deepest nesting of containers in a parsed tree, counted without recursion and given up on
// once it passes `limit`.
size_t treeDepthBeyond(plist_t root, size_t limit) {
    struct Frame {
        plist_t node;
        uint32_t next = 0;
        plist_dict_iter iterator = nullptr;
    };
    std::vector<Frame> stack;
    size_t deepest = 0;
    const auto isContainer = [](plist_t node) {
        const plist_type type = plist_get_node_type(node);
        return type == PLIST_ARRAY || type == PLIST_DICT;
    };
    if (!isContainer(root)) return 0;
    stack.push_back({root});
    deepest = 1;
    while (!stack.empty() && deepest <= limit) {
        Frame& frame = stack.back();
        plist_t child = nullptr;
        if (plist_get_node_type(frame.node) == PLIST_ARRAY) {
            if (frame.next < plist_array_get_size(frame.node)) child = plist_array_get_item(frame.node, frame.next++);
        } else {
            if (!frame.iterator) plist_dict_new_iter(frame.node, &frame.iterator);
            char* key = nullptr;
            plist_dict_next_item(frame.node, frame.iterator, &key, &child);
            std::free(key);
        }
        if (!child) {
            std::free(frame.iterator);
            stack.pop_back();
            continue;
        }
        if (isContainer(child)) {
            stack.push_back({child});
            deepest = std::max(deepest, stack.size());
        }
    }
    for (Frame& frame : stack) std::free(frame.iterator);
    return deepest;
}

bool hasChildren(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: return plist_array_get_size(node) > 0;
        case PLIST_DICT: return plist_dict_get_size(node) > 0;
        default: return false;
    }
}

// Removes the node's childless children, up to the first child that has children of its own, which
// it returns (none once the node is empty).
plist_t pruneToFirstParent(plist_t node) {
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        for (uint32_t i = plist_array_get_size(node); i-- > 0;) {
            plist_t item = plist_array_get_item(node, i);
            if (hasChildren(item)) return item;
            plist_array_remove_item(node, i);
        }
        return nullptr;
    }
    if (plist_get_node_type(node) != PLIST_DICT) return nullptr;
    plist_t parent = nullptr;
    std::vector<std::string> childless;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    while (!parent && iterator) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (item && hasChildren(item))
            parent = item;
        else if (item && key)
            childless.emplace_back(key);
        std::free(key);
        if (!item) break;
    }
    std::free(iterator);
    for (const auto& key : childless) plist_dict_remove_item(node, key.c_str());
    return parent;
}

// Frees a tree of any depth. The library frees recursively, so containers are emptied from the
// innermost out and each is freed once it is childless.
void freeDeepTree(plist_t root) {
    std::vector<plist_t> path{root};
    while (!path.empty()) {
        if (plist_t next = pruneToFirstParent(path.back())) {
            path.push_back(next);
            continue;
        }
        path.pop_back();  // now childless: its parent removes it on its next look
    }
    plist_free(root);
}

// What the parser made of the text: only reached once no NUL can be in it, so reading keys cannot
// trip the library's assertion; character references can still produce invalid UTF-8.
bool parsedTextIsSound(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr) return length == 0;
            const std::string_view value(text, length);
            return value.find('\0') == std::string_view::npos && isValidUtf8(value);
        }
        case PLIST_ARRAY: {
            const uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) {
                if (!parsedTextIsSound(plist_array_get_item(node, i))) return false;
            }
            return true;
        }
        case PLIST_DICT: {
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            bool sound = true;
            while (sound && iterator) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                sound = key != nullptr && isValidUtf8(key) && parsedTextIsSound(item);
                std::free(key);
            }
            std::free(iterator);
            return sound;
        }
        default: return true;
    }
}

}  // namespace

PlistNode parsePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    if (bytes.starts_with(binaryMagic)) {
        // Checked before parsing: the parser of this form recurses and copies shared objects.
        const auto layout = binaryLayout(bytes);
        if (!layout || !binaryTextIsSound(*layout) ||
            !binaryTreeIsBounded(*layout, std::max<uint64_t>(bytes.size(), minimumNodeBudget))) {
            return nullptr;
        }
    } else if (bytes.find('\0') != std::string_view::npos || !isValidUtf8(bytes)) {
        return nullptr;  // XML text is UTF-8 here, and XML never holds a NUL character
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return nullptr;
    // The XML parser does not recurse, but freeing and every reader of the tree do.
    if (treeDepthBeyond(root, maxPropertyListDepth) > maxPropertyListDepth) {
        freeDeepTree(root);
        return nullptr;
    }
    PlistNode parsed(root);
    if (!parsedTextIsSound(parsed.get())) return nullptr;
    return parsed;
}

}  // namespace velunor::platform
