// How long reading an Info.plist that another program wrote takes when the file is made to be costly:
// one binary array of many references to one string, an XML dictionary whose keys all fall into one
// bucket of the property-list library's key table, and a plain dictionary of the same size for
// comparison. One read each, as the workspace reads a running bundle's Info.plist.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bundle_info.h"

namespace {

void appendBigEndian(std::string& out, uint64_t value, size_t width) {
    for (size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// An ASCII string object.
std::string asciiObject(const std::string& text) {
    std::string out;
    if (text.size() < 15) {
        out += static_cast<char>(0x50 | text.size());
    } else {
        out += '\x5f';
        out += '\x10';  // a one-byte integer follows
        out += static_cast<char>(text.size());
    }
    return out + text;
}

// {"CFBundleIdentifier": "x", "wide": ["x", "x", ...]}, every item a reference to the one string.
std::string wideBinaryInfo(uint64_t entries) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    const size_t referenceWidth = 4;
    offsets.push_back(out.size());  // 0: the dictionary
    out += '\xd2';
    for (const uint64_t reference : {1, 2, 3, 4}) appendBigEndian(out, reference, referenceWidth);
    offsets.push_back(out.size());  // 1
    out += asciiObject("CFBundleIdentifier");
    offsets.push_back(out.size());  // 2
    out += asciiObject("wide");
    offsets.push_back(out.size());  // 3: the string
    out += asciiObject("x");
    offsets.push_back(out.size());  // 4: the array
    out += '\xaf';
    out += '\x13';
    appendBigEndian(out, entries, 8);
    for (uint64_t i = 0; i < entries; ++i) appendBigEndian(out, 3, referenceWidth);
    const uint64_t tableOffset = out.size();
    for (const uint64_t offset : offsets) appendBigEndian(out, offset, 8);
    out += std::string(6, '\0');
    out += '\x08';
    out += static_cast<char>(referenceWidth);
    appendBigEndian(out, offsets.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

// The library's key table: djb2 of the key, modulo 4096.
unsigned keyBucket(const std::string& key) {
    unsigned hash = 5381;
    for (const char c : key) hash = hash * 33 + static_cast<unsigned char>(c);
    return hash & 0xfff;
}

// An XML dictionary of `bytes` size, its keys all in one bucket, or spread over all of them.
std::string xmlDictionary(size_t bytes, bool collide) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    const std::string end = "</dict></plist>";
    for (uint64_t i = 0; out.size() + end.size() + 40 < bytes; ++i) {
        const std::string key = "k" + std::to_string(i);
        if (collide && keyBucket(key) != 0x123) continue;
        out += "<key>" + key + "</key><true/>";
    }
    return out + end;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

void measure(const std::string& name, const std::string& bytes) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const auto info = velunor::platform::InfoDictionary::parse(bytes);
    const double cpu = cpuSeconds() - cpuStart;
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    std::printf("%-52s %9zu bytes %10.3f s (CPU %.3f s)  %s\n", name.c_str(), bytes.size(), elapsed.count(), cpu,
                info ? "read" : "refused");
    std::fflush(stdout);
}

}  // namespace

// Entry counts of the wide array on the command line replace the default 10K, 100K and 1M.
int main(int argc, char** argv) {
    std::vector<uint64_t> wide;
    for (int i = 1; i < argc; ++i) wide.push_back(std::strtoull(argv[i], nullptr, 10));
    if (wide.empty()) wide = {10'000, 100'000, 1'000'000};
    for (const uint64_t entries : wide) {
        measure("binary array of " + std::to_string(entries) + " references to one string",
                wideBinaryInfo(entries));
    }
    measure("XML dictionary of 1 MiB, keys in one bucket", xmlDictionary(1 << 20, true));
    measure("XML dictionary of 1 MiB, keys spread", xmlDictionary(1 << 20, false));
    return 0;
}
