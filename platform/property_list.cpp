#include "platform/property_list.h"

#include <expat.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <charconv>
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

// A strict date's seconds since the binary form's reference date, 2001-01-01T00:00:00Z.
double referenceSeconds(std::string_view date) {
    constexpr int64_t referenceDateUnixSeconds = 978307200;
    const std::chrono::year_month_day day{std::chrono::year(number(date.substr(0, 4))),
                                          std::chrono::month(static_cast<unsigned>(number(date.substr(5, 2)))),
                                          std::chrono::day(static_cast<unsigned>(number(date.substr(8, 2))))};
    const int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
    const int64_t seconds =
        days * 86400 + number(date.substr(11, 2)) * 3600 + number(date.substr(14, 2)) * 60 + number(date.substr(17, 2));
    return static_cast<double>(seconds - referenceDateUnixSeconds);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmedXmlSpace(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
    return text;
}

// An integer as property lists write it: decimal, or hexadecimal after "0x", either with a sign;
// a negative one as its 64-bit two's complement, as the library keeps it.
std::optional<uint64_t> xmlInteger(std::string_view text) {
    text = trimmedXmlSpace(text);
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative && magnitude > uint64_t{1} << 63) return std::nullopt;
    return negative ? ~magnitude + 1 : magnitude;
}

// A real in decimal or exponent form, or infinity or nan, with a sign or none.
std::optional<double> xmlReal(std::string_view text) {
    text = trimmedXmlSpace(text);
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    double value = 0;
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Base64 with line breaks and spaces anywhere, and its padding or none; anything else is no data.
std::optional<std::string> xmlData(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int pending = 0;  // sextets in `bits`
    size_t padding = 0;
    for (const char c : text) {
        if (isXmlSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        if (c >= '0' && c <= '9') value = c - '0' + 52;
        if (c == '+') value = 62;
        if (c == '/') value = 63;
        if (value < 0 || padding > 0) return std::nullopt;  // not base64, or text after the padding
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++pending == 4) {
            bytes += static_cast<char>(bits >> 16);
            bytes += static_cast<char>(bits >> 8);
            bytes += static_cast<char>(bits);
            bits = 0;
            pending = 0;
        }
    }
    if (pending == 1 || padding > 2 || (padding > 0 && pending + padding != 4)) return std::nullopt;
    if (pending == 2) bytes += static_cast<char>(bits >> 4);
    if (pending == 3) {
        bytes += static_cast<char>(bits >> 10);
        bytes += static_cast<char>(bits >> 2);
    }
    return bytes;
}

// The XML form is read with expat, which decodes entities and character references in one pass,
// and the tree is built here as the elements end, under the budget: every element but the plist one
// is a node (keys too), what the tree holds is counted as it grows, containers nest no deeper than
// maxPropertyListDepth, and the reading thread's time is looked at as the events come. A document
// with an internal subset (where entities are declared), a reference to an entity it does not
// declare, an element a property list has not, text where a list has none, a key without its value
// or a value without its key, or a second value at the top is no property list.
class XmlListReader {
public:
    XmlListReader(const PropertyListBudget& budget, Stopwatch& stopwatch) : budget_(budget), stopwatch_(stopwatch) {}

    PlistNode read(std::string_view text) {
        // Told to read UTF-8 whatever the declaration says: the text was found to be UTF-8.
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
        if (!parser) return nullptr;
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &XmlListReader::started, &XmlListReader::ended);
        XML_SetCharacterDataHandler(parser_, &XmlListReader::characters);
        XML_SetStartDoctypeDeclHandler(parser_, &XmlListReader::doctype);
        XML_SetEntityDeclHandler(parser_, &XmlListReader::entityDeclared);
        XML_SetSkippedEntityHandler(parser_, &XmlListReader::entitySkipped);
        // In one call: this expat scans a token that spans two of its buffers again from its start
        // for every buffer it is given, which costs time quadratic in the token's length.
        const auto status = XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE);
        if (status != XML_STATUS_OK || failed_ || !open_.empty() || stopwatch_.overBudget()) return nullptr;
        return std::move(root_);
    }

private:
    enum class Element { plist, dict, array, key, string, integer, real, trueValue, falseValue, date, data };
    struct Open {
        explicit Open(Element element, plist_t container = nullptr) : element(element), container(container) {}
        Element element;
        plist_t container;               // a dictionary's or an array's node
        std::optional<std::string> key;  // a dictionary's key, until its value
        uint32_t entries = 0;
    };

    static std::optional<Element> elementNamed(std::string_view name) {
        static constexpr std::pair<std::string_view, Element> names[] = {
            {"plist", Element::plist}, {"dict", Element::dict},      {"array", Element::array},
            {"key", Element::key},     {"string", Element::string},  {"integer", Element::integer},
            {"real", Element::real},   {"true", Element::trueValue}, {"false", Element::falseValue},
            {"date", Element::date},   {"data", Element::data},
        };
        for (const auto& [text, element] : names)
            if (name == text) return element;
        return std::nullopt;
    }
    static bool isContainer(Element element) { return element == Element::dict || element == Element::array; }
    static bool holdsText(Element element) {
        return element != Element::plist && !isContainer(element) && element != Element::trueValue &&
               element != Element::falseValue;
    }

    static void XMLCALL started(void* self, const XML_Char* name, const XML_Char**) {
        static_cast<XmlListReader*>(self)->start(name);
    }
    static void XMLCALL ended(void* self, const XML_Char*) { static_cast<XmlListReader*>(self)->end(); }
    static void XMLCALL characters(void* self, const XML_Char* text, int length) {
        static_cast<XmlListReader*>(self)->append(std::string_view(text, static_cast<size_t>(length)));
    }
    static void XMLCALL doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int internalSubset) {
        if (internalSubset) static_cast<XmlListReader*>(self)->fail();
    }
    static void XMLCALL entityDeclared(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                       const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<XmlListReader*>(self)->fail();
    }
    static void XMLCALL entitySkipped(void* self, const XML_Char*, int) { static_cast<XmlListReader*>(self)->fail(); }

    void fail() {
        if (!failed_) XML_StopParser(parser_, XML_FALSE);
        failed_ = true;
    }
    // One more event; false (and the read stopped) once the budget's time is spent.
    bool step() {
        if (!failed_ && stopwatch_.overBudgetAfterStep()) fail();
        return !failed_;
    }
    bool count(uint64_t nodes, uint64_t bytes) {
        nodes_ += nodes;
        bytes_ += bytes;
        if (nodes_ > budget_.nodes || bytes_ > budget_.materialisedBytes) fail();
        return !failed_;
    }

    void start(std::string_view name) {
        if (!step()) return;
        const auto element = elementNamed(name);
        // Nothing nests in a value, and the plist element only wraps the whole list.
        if (!element ||
            (!open_.empty() && !isContainer(open_.back().element) && open_.back().element != Element::plist)) {
            fail();
            return;
        }
        if (*element == Element::plist) {
            if (!open_.empty() || root_) fail();
            open_.emplace_back(Element::plist);
            return;
        }
        Open* parent = open_.empty() || open_.back().element == Element::plist ? nullptr : &open_.back();
        const bool inDictionary = parent && parent->element == Element::dict;
        if (*element == Element::key ? !inDictionary || parent->key : inDictionary && !parent->key) {
            fail();
            return;
        }
        if (!count(1, 0)) return;
        text_.clear();
        if (!isContainer(*element)) {
            open_.emplace_back(*element);
            return;
        }
        if (containers_ >= maxPropertyListDepth) {
            fail();
            return;
        }
        plist_t node = *element == Element::dict ? plist_new_dict() : plist_new_array();
        if (!attach(node)) return;
        open_.emplace_back(*element, node);
        ++containers_;
    }

    void end() {
        if (!step()) return;
        Open closed = std::move(open_.back());
        open_.pop_back();
        switch (closed.element) {
            case Element::plist: return;
            case Element::dict:
                if (closed.key) fail();  // a key without its value
                [[fallthrough]];
            case Element::array: --containers_; return;
            case Element::key: {
                Open& dictionary = open_.back();
                if (++dictionary.entries > budget_.dictionaryEntries ||
                    !count(0, text_.size() + 2 * bytesPerContainerEntry))
                    fail();
                dictionary.key = std::move(text_);
                text_.clear();
                return;
            }
            default: attach(leaf(closed.element));
        }
    }

    void append(std::string_view text) {
        if (!step()) return;
        if (!open_.empty() && holdsText(open_.back().element)) {
            text_ += text;
        } else if (!trimmedXmlSpace(text).empty()) {
            fail();  // text between the elements of a container, or in true or false
        }
    }

    // The value of the element that just ended, from its text; none when the text is no such value.
    plist_t leaf(Element element) {
        switch (element) {
            case Element::string:
                if (!count(0, text_.size())) return nullptr;
                return plist_new_string(text_.c_str());
            case Element::integer:
                if (const auto value = xmlInteger(text_)) return plist_new_uint(*value);
                return nullptr;
            case Element::real:
                if (const auto value = xmlReal(text_)) return plist_new_real(*value);
                return nullptr;
            case Element::trueValue: return plist_new_bool(1);
            case Element::falseValue: return plist_new_bool(0);
            case Element::date:
                if (!isStrictDate(text_)) return nullptr;
                return propertyListDate(referenceSeconds(text_)).release();
            case Element::data: {
                const auto bytes = xmlData(text_);
                if (!bytes || !count(0, bytes->size())) return nullptr;
                return plist_new_data(bytes->data(), bytes->size());
            }
            default: return nullptr;
        }
    }

    // Puts the node into the container open now, or makes it the root; false (and the node freed)
    // when there is none, or no place for it.
    bool attach(plist_t node) {
        if (!node || failed_) {
            if (node) plist_free(node);
            fail();
            return false;
        }
        Open* parent = open_.empty() || open_.back().element == Element::plist ? nullptr : &open_.back();
        if (!parent) {
            if (root_) {
                plist_free(node);
                fail();
                return false;
            }
            root_.reset(node);
            return true;
        }
        if (parent->element == Element::dict) {
            plist_dict_set_item(parent->container, parent->key->c_str(), node);
            parent->key.reset();
            return true;
        }
        plist_array_append_item(parent->container, node);
        return count(0, bytesPerContainerEntry);
    }

    const PropertyListBudget& budget_;
    Stopwatch& stopwatch_;
    XML_Parser parser_ = nullptr;
    std::vector<Open> open_;
    size_t containers_ = 0;
    uint64_t nodes_ = 0;
    uint64_t bytes_ = 0;
    std::string text_;  // of the value or key open now
    PlistNode root_;
    bool failed_ = false;
};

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
    if (bytes.empty() || bytes.size() > budget.bytes || bytes.size() > std::numeric_limits<int32_t>::max()) {
        return nullptr;
    }
    Stopwatch stopwatch(budget);
    if (!bytes.starts_with(binaryMagic)) {
        // XML text is UTF-8 here, and XML never holds a NUL character. What it materialises is no
        // more than its own size: it has no shared references, and escapes and base64 only shorten.
        if (bytes.size() > budget.materialisedBytes || bytes.find('\0') != std::string_view::npos ||
            !isValidUtf8(bytes)) {
            return nullptr;
        }
        return XmlListReader(budget, stopwatch).read(bytes);
    }
    if (!binaryIsWithinBudget(bytes, budget, stopwatch) || stopwatch.overBudget()) return nullptr;
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return nullptr;
    // Should the library have built more than was measured, the tree may be too deep to free
    // recursively.
    if (!parsedTreeIsSound(root, budget, stopwatch) || stopwatch.overBudget()) {
        freeDeepTree(root);
        return nullptr;
    }
    return PlistNode(root);
}

PlistNode propertyListDate(double seconds) {
    // The binary form of a list that is one date: "bplist00", the date object (marker 0x33 and the
    // seconds as an eight-byte big-endian double), a one-entry offset table, and the trailer: six
    // unused bytes, the offset and reference sizes, then the object count, the top object and the
    // offset table's place, eight big-endian bytes each.
    constexpr size_t dateObjectOffset = 8;
    std::string bytes(binaryMagic);
    bytes += '\x33';
    const auto bits = std::bit_cast<uint64_t>(seconds);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(bits >> shift);
    const size_t offsetTable = bytes.size();
    bytes += static_cast<char>(dateObjectOffset);
    std::string trailer(binaryTrailerSize, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 1;
    trailer[31] = static_cast<char>(offsetTable);
    bytes += trailer;
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    PlistNode date(node);
    if (!date || plist_get_node_type(node) != PLIST_DATE) return nullptr;
    return date;
}

}  // namespace velunor::platform
