#include "platform/property_list.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cmath>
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

// Dates from 0001-01-01T00:00:00Z up to the end of the year 9999, in seconds from 2001-01-01, the
// reference date of the binary form.
constexpr double earliestDateSeconds = -63114076800.0;
constexpr double dateSecondsEnd = 252423993600.0;

// Our own loops look at the clock once in this many steps; the clock costs a system call.
constexpr uint64_t stepsBetweenClockLooks = 4096;

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The time part of the budget, counted from the start of the read.
class Stopwatch {
public:
    explicit Stopwatch(const PropertyListBudget& budget)
        : budget_(budget), clock_(budget.clock ? budget.clock : threadCpuTime), start_(clock_()) {}

    bool overBudget() const { return clock_() - start_ > budget_.time; }
    // Looks at the clock on every stepsBetweenClockLooks-th call only.
    bool overBudgetAfterStep() {
        if (++steps_ % stepsBetweenClockLooks != 0) return false;
        return overBudget();
    }

private:
    const PropertyListBudget& budget_;
    std::function<std::chrono::nanoseconds()> clock_;
    std::chrono::nanoseconds start_;
    uint64_t steps_ = 0;
};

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

bool soundDateSeconds(double seconds) {
    return std::isfinite(seconds) && seconds >= earliestDateSeconds && seconds < dateSecondsEnd;
}

// --- The binary form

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

// A string object (keys are string objects too) is NUL-free ASCII or NUL-free, well-paired UTF-16.
bool binaryTextIsSound(const BinaryLayout& layout, uint64_t at, unsigned kind) {
    const auto length = binaryObjectLength(layout, at);
    if (!length) return false;
    const auto [count, start] = *length;
    if (kind == 0x6 && count > std::numeric_limits<uint64_t>::max() / 2) return false;
    const uint64_t size = kind == 0x6 ? 2 * count : count;
    if (size > layout.tableOffset - start) return false;
    return kind == 0x5 ? soundASCII(layout.data + start, count) : soundUTF16(layout.data + start, count);
}

// A date object is an eight-byte double of seconds since the reference date.
bool binaryDateIsSound(const BinaryLayout& layout, uint64_t at) {
    if (layout.data[at] != 0x33 || layout.tableOffset - at - 1 < 8) return false;
    return soundDateSeconds(std::bit_cast<double>(bigEndian(layout.data + at + 1, 8)));
}

// Every text and date object the offset table names is sound.
bool binaryObjectsAreSound(const BinaryLayout& layout, Stopwatch& stopwatch) {
    for (uint64_t index = 0; index < layout.objectCount; ++index) {
        if (stopwatch.overBudgetAfterStep()) return false;
        const uint64_t at = layout.objectOffset(index);
        const unsigned kind = layout.data[at] >> 4;
        if ((kind == 0x5 || kind == 0x6) && !binaryTextIsSound(layout, at, kind)) return false;
        if (kind == 0x3 && !binaryDateIsSound(layout, at)) return false;
    }
    return true;
}

// What the library holds for one leaf object, each time it is referenced: the bytes of a string
// (ASCII as it is, UTF-16 as the UTF-8 it becomes, at most three bytes a unit) or of data; nothing
// for the other leaves. None when its contents run past the object area.
constexpr uint64_t utf8BytesPerUTF16Unit = 3;
constexpr uint64_t bytesPerContainerEntry = 8;

std::optional<uint64_t> binaryLeafBytes(const BinaryLayout& layout, uint64_t at, unsigned kind) {
    if (kind != 0x4 && kind != 0x5 && kind != 0x6) return 0;
    const auto length = binaryObjectLength(layout, at);
    if (!length) return std::nullopt;
    const auto [count, start] = *length;
    const uint64_t available = layout.tableOffset - start;
    if (kind == 0x6) {
        if (count > available / 2) return std::nullopt;
        return utf8BytesPerUTF16Unit * count;
    }
    if (count > available) return std::nullopt;
    return count;
}

// The parser follows references recursively and builds a separate copy of an object each time it is
// referenced. So the tree it would build, measured here without recursion and in one step per
// reference (a shared object is measured once, and its measure added at each reference), must stay
// within maxPropertyListDepth nested containers and within the budget's nodes and materialised
// bytes, no dictionary may have more entries than the budget allows, and the references must not
// form a cycle. Arrays, sets and dictionaries (keys too) count as containers.
bool binaryTreeIsBounded(const BinaryLayout& layout, const PropertyListBudget& budget, Stopwatch& stopwatch) {
    if (layout.rootObject >= layout.objectCount) return false;
    if (layout.referenceWidth < 1 || layout.referenceWidth > 8) return false;
    const uint64_t nodeBudget = budget.nodes;
    const uint64_t byteBudget = budget.materialisedBytes;
    struct Measure {
        uint32_t depth = 0;  // containers on the deepest path down from here, this one included
        uint64_t nodes = 1;  // nodes of the copy the parser would build, capped just past the budget
        uint64_t bytes = 0;  // bytes that copy holds, capped just past the budget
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
            const auto bytes = binaryLeafBytes(layout, at, kind);
            if (!bytes || *bytes > byteBudget) return false;
            marks[object] = Mark::done;
            measures[object] = {0, 1, *bytes};
            return true;
        }
        const auto length = binaryObjectLength(layout, at);
        if (!length) return false;
        const auto [count, start] = *length;
        if (kind == 0xd && count > budget.dictionaryEntries) return false;
        const uint64_t references = kind == 0xd ? 2 * count : count;
        if (count > layout.tableOffset || references > (layout.tableOffset - start) / layout.referenceWidth) {
            return false;
        }
        if (stack.size() >= maxPropertyListDepth) return false;
        if (references > byteBudget / bytesPerContainerEntry) return false;
        marks[object] = Mark::open;
        measures[object] = {1, 1, references * bytesPerContainerEntry};
        stack.push_back({object, start, references});
        return true;
    };
    const auto add = [&](Measure& parent, const Measure& child) {
        parent.depth = std::max(parent.depth, child.depth + 1);
        parent.nodes = std::min(parent.nodes + child.nodes, nodeBudget + 1);
        parent.bytes = std::min(parent.bytes + child.bytes, byteBudget + 1);
        return parent.nodes <= nodeBudget && parent.bytes <= byteBudget && parent.depth <= maxPropertyListDepth;
    };

    if (!enter(layout.rootObject)) return false;
    while (!stack.empty()) {
        if (stopwatch.overBudgetAfterStep()) return false;
        Frame& frame = stack.back();
        if (frame.next == frame.references) {
            marks[frame.object] = Mark::done;
            const Measure finished = measures[frame.object];
            stack.pop_back();
            if (!stack.empty() && !add(measures[stack.back().object], finished)) return false;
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
            case Mark::done:
                if (!add(measures[parentObject], measures[child])) return false;
                break;
        }
    }
    return measures[layout.rootObject].depth <= maxPropertyListDepth &&
           measures[layout.rootObject].nodes <= nodeBudget && measures[layout.rootObject].bytes <= byteBudget;
}

bool binaryIsWithinBudget(std::string_view bytes, const PropertyListBudget& budget, Stopwatch& stopwatch) {
    const auto layout = binaryLayout(bytes);
    return layout && binaryObjectsAreSound(*layout, stopwatch) && binaryTreeIsBounded(*layout, budget, stopwatch);
}

// --- The XML form

bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

// YYYY-MM-DDTHH:MM:SSZ, a day that the month has, in the years 1 to 9999.
bool isStrictDate(std::string_view text) {
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    constexpr std::pair<size_t, size_t> fields[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    for (const auto& [at, width] : fields) {
        if (!isDigits(text.substr(at, width))) return false;
    }
    const int year = number(text.substr(0, 4));
    const int month = number(text.substr(5, 2));
    const int day = number(text.substr(8, 2));
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > monthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    return number(text.substr(11, 2)) <= 23 && number(text.substr(14, 2)) <= 59 && number(text.substr(17, 2)) <= 59;
}

// One pass over the XML text, measuring what the library would build from it: every element but
// the plist one is a node, arrays and dictionaries nest, keys are a dictionary's entries, and a date's text is checked.
// Comments, CDATA sections and processing instructions are skipped as XML defines them. A tag or
// declaration is taken to end at its first '>', and one holding a '<', or a declaration with an
// internal subset, is refused: whichever way a parser reads those, this pass measures the same
// elements. Elements that are neither arrays nor dictionaries may nest only as deep as a list's
// innermost value (inside the plist element), so nothing at all nests deeper than the budget allows.
bool xmlIsWithinBudget(std::string_view text, const PropertyListBudget& budget, Stopwatch& stopwatch) {
    struct Open {
        bool container = false;
        bool dictionary = false;
        uint32_t entries = 0;
    };
    std::vector<Open> open;
    size_t containers = 0;
    uint64_t nodes = 0;
    size_t at = 0;
    const auto skipPast = [&](std::string_view end, size_t from) {
        const size_t found = text.find(end, from);
        at = found == std::string_view::npos ? found : found + end.size();
        return found != std::string_view::npos;
    };
    while (true) {
        if (stopwatch.overBudgetAfterStep()) return false;
        const size_t lessThan = text.find('<', at);
        if (lessThan == std::string_view::npos) return true;
        const std::string_view rest = text.substr(lessThan);
        if (rest.starts_with("<!--")) {
            if (!skipPast("-->", lessThan + 4)) return false;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (!skipPast("]]>", lessThan + 9)) return false;
            continue;
        }
        const size_t greaterThan = text.find('>', lessThan);
        if (greaterThan == std::string_view::npos) return false;
        const std::string_view tag = text.substr(lessThan + 1, greaterThan - lessThan - 1);
        at = greaterThan + 1;
        if (tag.find('<') != std::string_view::npos) return false;
        if (tag.starts_with('?')) {
            if (!tag.ends_with('?')) return false;
            continue;
        }
        if (tag.starts_with('!')) {
            if (tag.find('[') != std::string_view::npos) return false;
            continue;
        }
        if (tag.starts_with('/')) {
            if (open.empty()) return false;
            if (open.back().container) --containers;
            open.pop_back();
            continue;
        }
        const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
        const bool selfClosing = tag.ends_with('/');
        const bool container = name == "array" || name == "dict";
        if (name != "plist" && ++nodes > budget.nodes) return false;  // the wrapper is no node
        if (name == "key" && !open.empty() && open.back().dictionary &&
            ++open.back().entries > budget.dictionaryEntries) {
            return false;
        }
        if (container && containers >= maxPropertyListDepth) return false;
        if (open.size() >= maxPropertyListDepth + 2) return false;  // the plist element and a value
        if (name == "date") {
            if (selfClosing) return false;
            const size_t textEnd = text.find('<', at);
            if (textEnd == std::string_view::npos || !isStrictDate(text.substr(at, textEnd - at)) ||
                !text.substr(textEnd).starts_with("</date>")) {
                return false;
            }
        }
        if (selfClosing) continue;
        open.push_back({container, name == "dict"});
        if (container) ++containers;
    }
}

// --- The parsed tree

struct WalkFrame {
    plist_t node;
    void* iterator;  // an array's or a dictionary's, which free() releases
    bool dictionary;
};

// The next child of the container on top of the stack, or none once it has no more; linear over
// the container, as libplist's iterators are.
plist_t nextChild(WalkFrame& frame, char** key) {
    plist_t child = nullptr;
    if (frame.dictionary) {
        plist_dict_next_item(frame.node, frame.iterator, key, &child);
    } else {
        plist_array_next_item(frame.node, frame.iterator, &child);
    }
    return child;
}

std::optional<WalkFrame> containerFrame(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: {
            plist_array_iter iterator = nullptr;
            plist_array_new_iter(node, &iterator);
            return WalkFrame{node, iterator, false};
        }
        case PLIST_DICT: {
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            return WalkFrame{node, iterator, true};
        }
        default: return std::nullopt;
    }
}

// What the parser made of the text: only reached once no NUL can be in it, so reading keys cannot
// trip the library's assertion; character references can still produce invalid UTF-8.
bool stringIsSound(plist_t node) {
    if (plist_get_node_type(node) != PLIST_STRING) return true;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) return length == 0;
    const std::string_view value(text, length);
    return value.find('\0') == std::string_view::npos && isValidUtf8(value);
}

// The bytes a parsed node holds, as the budget counts them.
uint64_t materialisedBytes(plist_t node) {
    uint64_t length = 0;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: plist_get_string_ptr(node, &length); return length;
        case PLIST_DATA: plist_get_data_ptr(node, &length); return length;
        case PLIST_ARRAY: return bytesPerContainerEntry * plist_array_get_size(node);
        case PLIST_DICT: return 2 * bytesPerContainerEntry * plist_dict_get_size(node);
        default: return 0;
    }
}

// The parsed tree holds only sound text and stays within the nesting and the budget: the measure
// taken before parsing, taken again on what the library built, without recursion and in one step
// per node.
bool parsedTreeIsSound(plist_t root, const PropertyListBudget& budget, Stopwatch& stopwatch) {
    std::vector<WalkFrame> stack;
    uint64_t nodes = 0;
    uint64_t bytes = 0;
    bool sound = true;
    const auto visit = [&](plist_t node) {
        if (++nodes > budget.nodes || !stringIsSound(node)) return false;
        bytes += materialisedBytes(node);
        if (bytes > budget.materialisedBytes) return false;
        auto frame = containerFrame(node);
        if (!frame) return true;
        if (stack.size() >= maxPropertyListDepth) {
            std::free(frame->iterator);
            return false;
        }
        stack.push_back(*frame);
        return true;
    };
    sound = visit(root);
    while (sound && !stack.empty()) {
        if (stopwatch.overBudgetAfterStep()) {
            sound = false;
            break;
        }
        WalkFrame& frame = stack.back();
        char* key = nullptr;
        plist_t child = nextChild(frame, &key);
        if (!child) {
            std::free(key);
            std::free(frame.iterator);
            stack.pop_back();
            continue;
        }
        if (frame.dictionary) {
            sound = key != nullptr && isValidUtf8(key) && ++nodes <= budget.nodes &&
                    (bytes += std::strlen(key)) <= budget.materialisedBytes;
        }
        std::free(key);
        sound = sound && visit(child);
    }
    for (WalkFrame& frame : stack) std::free(frame.iterator);
    return sound;
}

bool hasChildren(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: return plist_array_get_size(node) > 0;
        case PLIST_DICT: return plist_dict_get_size(node) > 0;
        default: return false;
    }
}

// Removes the node's childless children, up to the first child that has children of its own, which
// it returns (none once the node is empty). An array loses its first item each time, which costs
// the library one step.
plist_t pruneToFirstParent(plist_t node) {
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        while (plist_array_get_size(node) > 0) {
            plist_t item = plist_array_get_item(node, 0);
            if (hasChildren(item)) return item;
            plist_array_remove_item(node, 0);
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

}  // namespace

PropertyListBudget infoPlistBudget() {
    PropertyListBudget budget;
    budget.bytes = size_t{1} << 20;
    budget.nodes = uint64_t{1} << 16;
    budget.materialisedBytes = uint64_t{4} << 20;
    budget.dictionaryEntries = 1024;
    budget.time = std::chrono::seconds(1);
    return budget;
}

PlistNode parsePropertyList(std::string_view bytes, const PropertyListBudget& budget) {
    if (bytes.empty() || bytes.size() > budget.bytes || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
    }
    Stopwatch stopwatch(budget);
    if (bytes.starts_with(binaryMagic)) {
        if (!binaryIsWithinBudget(bytes, budget, stopwatch)) return nullptr;
    } else if (bytes.size() > budget.materialisedBytes || bytes.find('\0') != std::string_view::npos ||
               !isValidUtf8(bytes) || !xmlIsWithinBudget(bytes, budget, stopwatch)) {
        // XML text is UTF-8 here, and XML never holds a NUL character. What it materialises is no
        // more than its own size: it has no shared references, and escapes and base64 only shorten.
        return nullptr;
    }
    if (stopwatch.overBudget()) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return nullptr;
    // Should the library have built more than was measured, the tree may be too deep to free
    // recursively.
    if (!parsedTreeIsSound(root, budget, stopwatch) || stopwatch.overBudget()) {
        freeDeepTree(root);
        return nullptr;
    }
    return PlistNode(root);
}

}  // namespace velunor::platform
