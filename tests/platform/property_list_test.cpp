// Property lists from files that someone else writes: nesting, shared references and cycles that
// would exhaust the stack or the memory of whoever reads them are refused as malformed, on a small
// stack, while an ordinary list of either form still reads.
#include "platform/property_list.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bundle_info.h"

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
    enum class Kind { leaf, key, array, dict } kind = Kind::leaf;
    std::vector<uint64_t> references;  // a dictionary's keys, then its values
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

bool parses(const std::string& bytes) {
    bool parsed = false;
    onSmallStack([&] { parsed = parsePropertyList(bytes) != nullptr; });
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

}  // namespace
}  // namespace velunor::platform
