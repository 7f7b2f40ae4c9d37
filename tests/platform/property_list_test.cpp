// Property lists from files that someone else writes: nesting, shared references and cycles that
// would exhaust the stack or the memory of whoever reads them are refused as malformed, on a small
// stack, while an ordinary list of either form still reads.
#include "platform/property_list.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "platform/bundle_info.h"
#include "tests/support/peak_memory.h"
#include "tests/support/shared_reference_plist.h"

namespace velunor::platform {
namespace {

// Runs `work` on a thread with a stack of 256 KiB, a fraction of any thread's, so a reader that
// recurses once per level fails here long before a real one would.
void onSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    auto* job = new std::function<void()>(work);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      auto* body = static_cast<std::function<void()>*>(argument);
                      (*body)();
                      delete body;
                      return nullptr;
                  },
                  job),
              0);
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
}

std::string xmlList(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// A dictionary holding `levels` containers of `open`/`close`, one inside the other.
std::string nestedXML(size_t levels, const std::string& open = "<array>", const std::string& close = "</array>",
                      const std::string& inner = "<true/>") {
    std::string body = "<dict><key>CFBundleIdentifier</key><string>org.example.deep</string><key>deep</key>";
    for (size_t i = 0; i < levels; ++i) body += open + (open == "<dict>" ? "<key>k</key>" : "");
    body += inner;
    for (size_t i = 0; i < levels; ++i) body += close;
    return xmlList(body + "</dict>");
}

// A binary list written by hand: each object is `true`, the string "k", or an array or dictionary
// of references to other objects by index; object 0 is the root.
struct BinaryObject {
    enum class Kind { leaf, key, array, dict, date } kind = Kind::leaf;
    std::vector<uint64_t> references;  // a dictionary's keys, then its values
    double seconds = 0;                // a date's, since 2001
};

void appendBigEndian(std::string& out, uint64_t value, size_t width) {
    for (size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

size_t widthFor(uint64_t largest) {
    size_t width = 1;
    while (width < 8 && largest >> (8 * width) != 0) width *= 2;
    return width;
}

std::string binaryList(const std::vector<BinaryObject>& objects) {
    const size_t referenceWidth = widthFor(objects.size());
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        if (object.kind == BinaryObject::Kind::leaf) {
            out += '\x09';
            continue;
        }
        if (object.kind == BinaryObject::Kind::key) {
            out += "\x51k";
            continue;
        }
        if (object.kind == BinaryObject::Kind::date) {
            out += '\x33';
            appendBigEndian(out, std::bit_cast<uint64_t>(object.seconds), 8);
            continue;
        }
        const bool dict = object.kind == BinaryObject::Kind::dict;
        const uint64_t count = dict ? object.references.size() / 2 : object.references.size();
        const unsigned char marker = dict ? 0xd0 : 0xa0;
        if (count < 15) {
            out += static_cast<char>(marker | count);
        } else {
            out += static_cast<char>(marker | 0x0f);
            out += '\x13';  // an eight-byte integer follows
            appendBigEndian(out, count, 8);
        }
        for (const uint64_t reference : object.references) appendBigEndian(out, reference, referenceWidth);
    }
    const uint64_t tableOffset = out.size();
    const size_t offsetWidth = widthFor(tableOffset);
    for (const uint64_t offset : offsets) appendBigEndian(out, offset, offsetWidth);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetWidth);
    out += static_cast<char>(referenceWidth);
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

// `levels` arrays, one inside the other, around `true`.
std::vector<BinaryObject> nestedBinary(size_t levels) {
    std::vector<BinaryObject> objects;
    for (size_t i = 0; i < levels; ++i) objects.push_back({BinaryObject::Kind::array, {i + 1}});
    objects.push_back({});
    return objects;
}

bool parses(const std::string& bytes, const PropertyListBudget& budget = infoPlistBudget()) {
    bool parsed = false;
    onSmallStack([&] { parsed = parsePropertyList(bytes, budget) != nullptr; });
    return parsed;
}

TEST(PropertyList, NestingUpToTheLimitReadsAndDeeperIsMalformed) {
    // The dictionary around the nested containers is one level of its own.
    const size_t inside = maxPropertyListDepth - 1;
    EXPECT_TRUE(parses(nestedXML(inside)));
    EXPECT_FALSE(parses(nestedXML(inside + 1)));
    EXPECT_TRUE(parses(nestedXML(inside, "<dict>", "</dict>")));
    EXPECT_FALSE(parses(nestedXML(inside + 1, "<dict>", "</dict>")));
    EXPECT_TRUE(parses(nestedXML(inside - 1, "<array>", "</array>", "<array/>")));
    EXPECT_FALSE(parses(nestedXML(inside, "<array>", "</array>", "<array/>")));  // empty ones count too

    EXPECT_TRUE(parses(binaryList(nestedBinary(maxPropertyListDepth))));
    EXPECT_FALSE(parses(binaryList(nestedBinary(maxPropertyListDepth + 1))));
}

TEST(PropertyList, AMegabyteOfNestingIsRefusedWithoutExhaustingTheStack) {
    // About as deep as a file of the size a bundle's Info.plist may have.
    const std::string arrays = nestedXML(65'000);
    const std::string dicts = nestedXML(60'000, "<dict>", "</dict>");
    ASSERT_LT(arrays.size(), size_t{1} << 20);
    EXPECT_FALSE(parses(arrays));
    EXPECT_FALSE(parses(dicts));
    const std::string binary = binaryList(nestedBinary(100'000));
    ASSERT_LT(binary.size(), size_t{1} << 20);
    EXPECT_FALSE(parses(binary));
}

TEST(PropertyList, BinaryReferencesThatExpandOrLoopAreRefused) {
    // 40 arrays each holding the next one twice: 2^40 nodes once every reference is copied.
    std::vector<BinaryObject> doubling;
    for (uint64_t i = 0; i < 40; ++i) doubling.push_back({BinaryObject::Kind::array, {i + 1, i + 1}});
    doubling.push_back({});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(parses(binaryList(doubling)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    EXPECT_FALSE(parses(binaryList({{BinaryObject::Kind::array, {1}}, {BinaryObject::Kind::array, {0}}})));
    EXPECT_FALSE(parses(binaryList({{BinaryObject::Kind::array, {0}}})));
    EXPECT_FALSE(parses(binaryList({{BinaryObject::Kind::array, {2}}, {}})));  // no such object
}

TEST(PropertyList, OrdinaryListsOfBothFormsStillRead) {
    // A shared leaf, referenced from many places as writers do with equal strings, is fine.
    std::vector<BinaryObject> shared{{BinaryObject::Kind::array, {}}, {}};
    for (int i = 0; i < 1000; ++i) shared[0].references.push_back(1);
    EXPECT_TRUE(parses(binaryList(shared)));
    // Two dictionaries sharing one array: a few copies stay within what the bytes could describe.
    EXPECT_TRUE(parses(binaryList({{BinaryObject::Kind::array, {1, 1}},
                                   {BinaryObject::Kind::dict, {3, 2}},
                                   {BinaryObject::Kind::array, {3, 3}},
                                   {BinaryObject::Kind::key, {}}})));

    const std::string xml = xmlList(
        "<dict><key>CFBundleIdentifier</key><string>org.example.plain</string>"
        "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>plain</string>"
        "</array></dict></array><key>LSUIElement</key><true/></dict>");
    std::optional<InfoDictionary> info;
    onSmallStack([&] { info = InfoDictionary::parse(xml); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("CFBundleIdentifier"), "org.example.plain");
    ASSERT_NE(info->find("CFBundleURLTypes"), nullptr);
    EXPECT_EQ(info->find("CFBundleURLTypes")->array.size(), 1u);
}


// A budget small enough that fixtures of a few thousand entries pass it.
PropertyListBudget smallBudget() {
    PropertyListBudget budget = infoPlistBudget();
    budget.nodes = 3000;
    budget.dictionaryEntries = 100;
    return budget;
}

// A dictionary of `entries` keys, each holding `true`.
std::string xmlDictionaryOf(size_t entries) {
    std::string body = "<dict>";
    for (size_t i = 0; i < entries; ++i) body += "<key>k" + std::to_string(i) + "</key><true/>";
    return xmlList(body + "</dict>");
}

// An array of `entries` references to one string, as a binary list.
std::string wideBinaryArray(size_t entries) {
    std::vector<BinaryObject> objects{{BinaryObject::Kind::array, std::vector<uint64_t>(entries, 1)},
                                      {BinaryObject::Kind::key, {}}};
    return binaryList(objects);
}

TEST(PropertyList, AWideArrayReadsWholeAndOneBeyondTheNodeBudgetIsRefused) {
    // Every item of a wide array reaches the reader, in order.
    std::vector<BinaryObject> info{{BinaryObject::Kind::dict, {1, 2}}, {BinaryObject::Kind::key, {}},
                                   {BinaryObject::Kind::array, std::vector<uint64_t>(5000, 3)}, {}};
    info[2].references[4999] = 1;
    std::optional<InfoDictionary> parsed;
    onSmallStack([&] { parsed = InfoDictionary::parse(binaryList(info)); });
    ASSERT_TRUE(parsed);
    const InfoValue* wide = parsed->find("k");
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(wide->array.size(), 5000u);
    EXPECT_EQ(wide->array.front().kind, InfoValue::Kind::boolean);
    EXPECT_EQ(wide->array.back().string, "k");

    // The array and its items are the nodes; a shared string counts once for each reference.
    const PropertyListBudget budget = smallBudget();
    EXPECT_TRUE(parses(wideBinaryArray(budget.nodes - 1), budget));
    EXPECT_FALSE(parses(wideBinaryArray(budget.nodes), budget));
    std::string items;
    for (uint64_t i = 0; i + 1 < budget.nodes; ++i) items += "<string>x</string>";
    EXPECT_TRUE(parses(xmlList("<array>" + items + "</array>"), budget));
    EXPECT_FALSE(parses(xmlList("<array>" + items + "<string>x</string></array>"), budget));
    // Keys are nodes too.
    EXPECT_FALSE(parses(xmlList("<array>" + items.substr(0, items.size() - 18) + "<dict><key>k</key><true/></dict></array>"),
                        budget));
}

TEST(PropertyList, ADictionaryOfMoreEntriesThanTheBudgetAllowsIsRefused) {
    const PropertyListBudget budget = smallBudget();
    EXPECT_TRUE(parses(xmlDictionaryOf(budget.dictionaryEntries), budget));
    EXPECT_FALSE(parses(xmlDictionaryOf(budget.dictionaryEntries + 1), budget));
    // Keys of an array's dictionaries count for each of them alone.
    std::string twice = xmlDictionaryOf(budget.dictionaryEntries);
    twice = xmlList("<array>" + twice.substr(twice.find("<dict>"), twice.find("</plist>") - twice.find("<dict>")) +
                    twice.substr(twice.find("<dict>"), twice.find("</plist>") - twice.find("<dict>")) + "</array>");
    EXPECT_TRUE(parses(twice, budget));

    const auto binaryDictionary = [](uint64_t entries) {
        BinaryObject root{BinaryObject::Kind::dict, {}};
        for (uint64_t i = 0; i < entries; ++i) root.references.push_back(1);
        for (uint64_t i = 0; i < entries; ++i) root.references.push_back(2);
        return binaryList({root, {BinaryObject::Kind::key, {}}, {}});
    };
    EXPECT_TRUE(parses(binaryDictionary(budget.dictionaryEntries), budget));
    EXPECT_FALSE(parses(binaryDictionary(budget.dictionaryEntries + 1), budget));
}

TEST(PropertyList, UnclosedNestingIsRefusedBeforeTheLibraryFreesItRecursively) {
    // The library's parser gives up at the end of the text and frees what it built, one level of
    // its stack per level of nesting.
    for (const std::string open : {"<array>", "<dict><key>k</key>"}) {
        std::string body;
        while (body.size() < (size_t{1} << 20) - 200) body += open;
        EXPECT_FALSE(parses(xmlList(body).substr(0, xmlList(body).size() - 8))) << open;
    }
    // Elements of any name nest no deeper than a list's values may.
    std::string strings;
    for (size_t i = 0; i < 10'000; ++i) strings += "<string>";
    EXPECT_FALSE(parses(xmlList(strings)));
}

TEST(PropertyList, MarkupThatHoldsNoElementsIsNotMeasured) {
    std::string deepComment = "<!-- ";
    for (size_t i = 0; i <= maxPropertyListDepth; ++i) deepComment += "<array>";
    deepComment += " <date>not a date</date> -->";
    const std::string cdata = "<![CDATA[<dict><dict> & ]]>";
    const std::string doctype =
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
    const std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
                             "\n<plist version=\"1.0\"><dict>" + deepComment + "<key>CFBundleIdentifier</key><string>" +
                             cdata + "</string></dict></plist>";
    std::optional<InfoDictionary> info;
    onSmallStack([&] { info = InfoDictionary::parse(list); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("CFBundleIdentifier"), "<dict><dict> & ");

    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"an unterminated comment", xmlList("<dict><!-- </dict>")},
        {"an unterminated section", xmlList("<dict><key>k</key><string><![CDATA[x</string></dict>")},
        {"an internal subset", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY e \"x\">]><plist><true/></plist>"},
        {"a tag holding a tag", xmlList("<dict x=\"<array>\"></dict>")},
        {"a tag without its end", xmlList("<dict")},
    };
    for (const auto& c : refused) EXPECT_FALSE(parses(c.bytes)) << c.name;
}

TEST(PropertyList, DatesOutsideTheYearsOneToNineThousandNineHundredNinetyNineAreRefused) {
    const struct {
        const char* text;
        bool reads;
    } xmlDates[] = {
        {"2026-03-01T09:15:07Z", true},
        {"0001-01-01T00:00:00Z", true},
        {"9999-12-31T23:59:59Z", true},
        {"2024-02-29T12:00:00Z", true},
        {"192620--31T23:59:59Z", false},
        {"0000-01-01T00:00:00Z", false},
        {"2023-02-29T00:00:00Z", false},
        {"2026-04-31T00:00:00Z", false},
        {"2026-13-01T00:00:00Z", false},
        {"2026-00-10T00:00:00Z", false},
        {"2026-01-01T24:00:00Z", false},
        {"2026-01-01T23:60:00Z", false},
        {"2026-01-01T23:59:60Z", false},
        {"2026-01-01T00:00:00", false},
        {"2026-01-01T00:00:00.5Z", false},
        {" 2026-01-01T00:00:00Z", false},
        {"+2026-01-01T00:00:00Z", false},
        {"1-01-01T00:00:00Z", false},
        {"", false},
    };
    for (const auto& date : xmlDates) {
        EXPECT_EQ(parses(xmlList(std::string("<dict><key>when</key><date>") + date.text + "</date></dict>")),
                  date.reads)
            << date.text;
    }
    EXPECT_FALSE(parses(xmlList("<dict><key>when</key><date/></dict>")));

    // Seconds since 2001-01-01 in the binary form.
    const struct {
        double seconds;
        bool reads;
    } binaryDates[] = {
        {0, true},
        {-63114076800.0, true},        // 0001-01-01T00:00:00Z
        {252423993599.999, true},      // the last moment of 9999
        {-63114076800.5, false},
        {252423993600.0, false},       // 10000-01-01T00:00:00Z
        {1e300, false},
        {std::numeric_limits<double>::infinity(), false},
        {std::nan(""), false},
    };
    for (const auto& date : binaryDates) {
        BinaryObject when{BinaryObject::Kind::date, {}, date.seconds};
        EXPECT_EQ(parses(binaryList({{BinaryObject::Kind::array, {1}}, when})), date.reads) << date.seconds;
    }
}

TEST(PropertyList, AReadThatTakesLongerThanTheBudgetIsRefused) {
    // The reading thread's CPU time, as a clock that has moved on by the budget after its first look.
    const auto budgetWithClock = [](std::chrono::nanoseconds movedOn) {
        PropertyListBudget budget = infoPlistBudget();
        auto looks = std::make_shared<int>(0);
        budget.clock = [looks, movedOn] { return (*looks)++ == 0 ? std::chrono::nanoseconds(0) : movedOn; };
        return budget;
    };
    const std::string list = xmlDictionaryOf(3);
    const PropertyListBudget standard = infoPlistBudget();
    EXPECT_TRUE(parses(list, budgetWithClock(standard.time)));
    EXPECT_FALSE(parses(list, budgetWithClock(standard.time + std::chrono::nanoseconds(1))));
    EXPECT_FALSE(parses(wideBinaryArray(100), budgetWithClock(standard.time + std::chrono::nanoseconds(1))));
}

TEST(PropertyList, ASharedStringDataOrTextCostsItsLengthAtEveryReference) {
    using fixtures::SharedPayload;
    // The file of the report: one 900 KB object referenced 60,000 times, 960 KB in all and within
    // every other budget, would materialise 54 GB. It is refused at once, string, data or UTF-16.
    const struct {
        const char* name;
        SharedPayload kind;
        uint64_t bytesEach;  // what one reference materialises
    } shapes[] = {
        {"a string", SharedPayload::string, 900'000},
        {"data", SharedPayload::data, 900'000},
        {"UTF-16 text", SharedPayload::utf16, 3 * 450'000},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string bytes = fixtures::reportedSharedReferenceInfoPlist(shape.kind);
        ASSERT_LT(bytes.size(), infoPlistBudget().bytes);
        ASSERT_GT(bytes.size(), 950'000u);
        ASSERT_LT(uint64_t{60'002}, infoPlistBudget().nodes);
        std::optional<InfoDictionary> info{InfoDictionary{}};
        onSmallStack([&] { info = InfoDictionary::parse(bytes); });
        EXPECT_FALSE(info);

        // The same object referenced a few times reads; the bytes it materialises decide.
        const std::string payload = fixtures::sharedPayloadOf(shape.kind, 900'000);
        const uint64_t budget = infoPlistBudget().materialisedBytes;
        EXPECT_TRUE(parses(fixtures::sharedReferenceInfoPlist(shape.kind, payload, 2)));
        EXPECT_FALSE(parses(fixtures::sharedReferenceInfoPlist(shape.kind, payload, budget / shape.bytesEach + 1)));
    }
    // A small string shared by every item of a wide array stays well within the bytes.
    onSmallStack([] {
        const auto info = InfoDictionary::parse(fixtures::sharedReferenceInfoPlist(SharedPayload::string, "ok", 60'000));
        ASSERT_TRUE(info);
        ASSERT_NE(info->find("wide"), nullptr);
        EXPECT_EQ(info->find("wide")->array.size(), 60'000u);
        EXPECT_EQ(info->find("wide")->array.back().string, "ok");
    });
}

TEST(PropertyList, TheMaterialisedBytesAreExactlyWhatTheBudgetCounts) {
    // One string of n bytes under "wide" in a one-item array: the dictionary's two entries (16 bytes
    // each), the keys "CFBundleIdentifier" and "wide", the identifier, the array's one entry, n.
    const std::string payload(1000, 'y');
    const std::string list = fixtures::sharedReferenceInfoPlist(fixtures::SharedPayload::string, payload, 1);
    const uint64_t fixed = 2 * 2 * 8 + 18 + 4 + 16 + 8;
    PropertyListBudget budget = infoPlistBudget();
    budget.materialisedBytes = fixed + payload.size();
    EXPECT_TRUE(parses(list, budget));
    budget.materialisedBytes -= 1;
    EXPECT_FALSE(parses(list, budget));

    // An XML list holds no more than its size: within a budget of its size it reads, below it not.
    const std::string xml = xmlDictionaryOf(3);
    budget.materialisedBytes = xml.size();
    EXPECT_TRUE(parses(xml, budget));
    budget.materialisedBytes = xml.size() - 1;
    EXPECT_FALSE(parses(xml, budget));
}

// The one string under "Text" of a dictionary, as read under `budget`; none when the list is refused.
std::optional<std::string> textOf(const std::string& list, const PropertyListBudget& budget = infoPlistBudget()) {
    std::optional<std::string> text;
    onSmallStack([&] {
        const PlistNode root = parsePropertyList(list, budget);
        if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return;
        plist_t node = plist_dict_get_item(root.get(), "Text");
        if (!node || plist_get_node_type(node) != PLIST_STRING) return;
        uint64_t length = 0;
        const char* value = plist_get_string_ptr(node, &length);
        text = value ? std::string(value, length) : std::string();
    });
    return text;
}

std::string textList(const std::string& xml) {
    return xmlList("<dict><key>CFBundleIdentifier</key><string>org.example.text</string><key>Text</key><string>" + xml +
                   "</string></dict>");
}

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// As many references as an Info.plist of the largest size holds.
constexpr size_t referencesInAMegabyte = ((size_t{1} << 20) - 200) / 6;

TEST(PropertyList, ReferencesReadAsTheTextTheyStandForHoweverManyThereAre) {
    const struct {
        const char* name;
        std::string xml;
        std::string text;
    } cases[] = {
        {"the five entities", "&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;", "<a> & \"b\" 'c'"},
        {"character references", "&#65;&#x42;&#xe9;&#x20AC;&#x1F600;", "AB\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"sections and comments between", "a<![CDATA[<&>]]>b<!-- c -->c", "a<&>bc"},
        {"spaces and line breaks kept", "  two\n  lines ", "  two\n  lines "},
        {"nothing", "", ""},
        {"an Info.plist of &amp; only", repeated("&amp;", referencesInAMegabyte),
         std::string(referencesInAMegabyte, '&')},
        {"an Info.plist of &#x41; only", repeated("&#x41;", referencesInAMegabyte),
         std::string(referencesInAMegabyte, 'A')},
        {"an Info.plist of &#x20AC; only", repeated("&#x20AC;", referencesInAMegabyte * 6 / 8),
         repeated("\xe2\x82\xac", referencesInAMegabyte * 6 / 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string list = textList(c.xml);
        ASSERT_LE(list.size(), infoPlistBudget().bytes);
        EXPECT_EQ(textOf(list), c.text);
    }
    std::optional<InfoDictionary> info;
    onSmallStack([&] { info = InfoDictionary::parse(xmlList("<dict><key>a&amp;b&#x43;</key><true/></dict>")); });
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("a&bC"), nullptr);
}

TEST(PropertyList, ListsThatDeclareOrReferToEntitiesOrHoldWhatListsHaveNotAreRefused) {
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"entities declared inside",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
         "<plist version=\"1.0\"><string>&b;</string></plist>"},
        {"an entity of an external subset",
         "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM "
         "\"file:///etc/hostname\"><plist><string>&host;</string></plist>"},
        {"an entity never declared", textList("&nbsp;")},
        {"an entity's name run on", textList("&ampx;")},
        {"a reference to NUL", textList("&#0;")},
        {"a reference to half a surrogate pair", textList("&#xD800;")},
        {"a reference beyond Unicode", textList("&#x110000;")},
        {"a reference without its end", textList("&amp")},
        {"an element inside a value", textList("a<b/>c")},
        {"a key in an array", xmlList("<array><key>k</key></array>")},
        {"a value without its key", xmlList("<dict><true/></dict>")},
        {"a key without its value", xmlList("<dict><key>k</key></dict>")},
        {"two keys in a row", xmlList("<dict><key>k</key><key>l</key><true/></dict>")},
        {"text between values", xmlList("<array>text<true/></array>")},
        {"text in true", xmlList("<true>yes</true>")},
        {"two values at the top", xmlList("<true/><false/>")},
        {"an element lists have not", xmlList("<array><set/></array>")},
        {"a list inside a list", xmlList("<array><plist/></array>")},
        {"an end that does not match", xmlList("<array><dict></array></dict>")},
        {"an integer of letters", xmlList("<integer>12a</integer>")},
        {"an integer of nothing", xmlList("<integer/>")},
        {"an integer beyond 64 bits", xmlList("<integer>18446744073709551616</integer>")},
        {"a negative integer beyond 64 bits", xmlList("<integer>-9223372036854775809</integer>")},
        {"a real of two points", xmlList("<real>1.5.2</real>")},
        {"a real of nothing", xmlList("<real></real>")},
        {"data that is not base64", xmlList("<data>!!!!</data>")},
        {"data after its padding", xmlList("<data>aGk=aGk=</data>")},
        {"data cut short", xmlList("<data>aGVsb</data>")},
    };
    for (const auto& c : refused) EXPECT_FALSE(parses(c.bytes)) << c.name;
}

TEST(PropertyList, ValuesOfEveryKindReadAsWritten) {
    const auto only = [](const std::string& value) {
        std::optional<PlistNode> node;
        onSmallStack([&] { node = parsePropertyList(xmlList(value), infoPlistBudget()); });
        return std::move(*node);
    };
    // Each case's value, as `read` takes it from the node its text reads as.
    const auto expectEach = [&](const auto& cases, const auto& read) {
        for (const auto& c : cases) {
            const PlistNode node = only(c.xml);
            ASSERT_TRUE(node) << c.xml;
            EXPECT_EQ(read(node.get()), c.value) << c.xml;
        }
    };
    const struct {
        const char* xml;
        uint64_t value;
    } integers[] = {
        {"<integer>42</integer>", 42},
        {"<integer> -42 </integer>", static_cast<uint64_t>(-42)},
        {"<integer>+7</integer>", 7},
        {"<integer>0x1F</integer>", 31},
        {"<integer>010</integer>", 10},
        {"<integer>-9223372036854775808</integer>", uint64_t{1} << 63},
        {"<integer>18446744073709551615</integer>", std::numeric_limits<uint64_t>::max()},
    };
    expectEach(integers, [](plist_t node) {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    });
    const struct {
        const char* xml;
        double value;
    } reals[] = {
        {"<real>1.5</real>", 1.5},
        {"<real>-2e3</real>", -2000},
        {"<real>+0.25</real>", 0.25},
        {"<real>+infinity</real>", std::numeric_limits<double>::infinity()},
        {"<real>-infinity</real>", -std::numeric_limits<double>::infinity()},
    };
    expectEach(reals, [](plist_t node) {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    });
    const struct {
        const char* xml;
        std::string value;
    } data[] = {
        {"<data>aGVsbG8=</data>", "hello"},
        {"<data>\n\taGVs\n\tbG8h\n</data>", "hello!"},
        {"<data>aGk</data>", "hi"},
        {"<data/>", ""},
    };
    expectEach(data, [](plist_t node) {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        return std::string(bytes ? bytes : "", length);
    });
    // The tree of a list read whole, as the library writes it back.
    const std::string xml =
        "<dict><key>b</key><array><true/><false/><string/></array><key>d</key><date>0001-01-01T00:00:00Z</date></dict>";
    const PlistNode tree = only(xml);
    ASSERT_TRUE(tree);
    char* written = nullptr;
    uint32_t length = 0;
    plist_to_xml(tree.get(), &written, &length);
    std::string text(written, length);
    plist_to_xml_free(written);
    std::erase_if(text, [](char c) { return c == '\n' || c == '\t'; });
    EXPECT_NE(text.find("<dict><key>b</key><array><true/><false/><string></string></array><key>d</key>"),
              std::string::npos)
        << text;
    PlistNode date(plist_copy(plist_dict_get_item(tree.get(), "d")));
    ASSERT_EQ(plist_get_node_type(date.get()), PLIST_DATE);
    char* binary = nullptr;
    plist_to_bin(date.get(), &binary, &length);
    ASSERT_GE(length, 17u);
    uint64_t bits = 0;
    for (int i = 9; i < 17; ++i) bits = bits << 8 | static_cast<unsigned char>(binary[i]);
    plist_to_bin_free(binary);
    EXPECT_EQ(std::bit_cast<double>(bits), -63113904000.0);  // 730,485 days of the proleptic Gregorian calendar
}

TEST(PropertyList, TheBudgetsTimeIsLookedAtWhileTheTextIsRead) {
    // A clock that has moved on past the budget from its fourth look on: a read of a few elements
    // looks at it when it starts and when it ends; one of 170,000 references also every few
    // thousand of them, and stops.
    PropertyListBudget budget = infoPlistBudget();
    auto looks = std::make_shared<int>(0);
    budget.clock = [looks, budget] { return ++*looks >= 4 ? budget.time * 2 : std::chrono::nanoseconds(0); };
    const struct {
        const char* name;
        std::string list;
        bool reads;
    } cases[] = {
        {"a few elements", textList("a few"), true},
        {"a megabyte of references", textList(repeated("&amp;", referencesInAMegabyte)), false},
    };
    for (const auto& c : cases) {
        *looks = 0;
        EXPECT_EQ(textOf(c.list, budget).has_value(), c.reads) << c.name;
    }
}

TEST(PropertyList, AFileLargerThanTheBudgetIsRefused) {
    PropertyListBudget budget = infoPlistBudget();
    const std::string list = xmlDictionaryOf(3);
    budget.bytes = list.size();
    EXPECT_TRUE(parses(list, budget));
    budget.bytes = list.size() - 1;
    EXPECT_FALSE(parses(list, budget));
}

}  // namespace
}  // namespace velunor::platform
