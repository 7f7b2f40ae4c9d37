// How long reading an Info.plist that another program wrote takes when the file is made to be costly:
// one binary array of many references to one string, the same with one large string, data or UTF-16
// object referenced 60,000 times (the bytes the library would copy), and XML dictionaries whose keys
// all fall into one bucket of the property-list library's key table, beside plain ones of the same
// size; and XML lists whose one string is nothing but character references (`&amp;`, `&#x41;`): an
// Info.plist of a megabyte, and a settings file of 4 MiB read through the settings store. One read
// each, as the workspace reads a running bundle's Info.plist and the application its settings, with
// the peak memory the read took.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/bundle_info.h"
#include "platform/user_defaults.h"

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
    const size_t referenceWidth = 1;  // five objects: a megabyte holds a million references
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

// Keys that the library's key table (djb2 of the key, in 4096 buckets) puts into one bucket: the
// blocks "Ab" and "BA" hash alike, so every string of 16 of them does.
std::string collidingKey(uint64_t index) {
    std::string key;
    for (int bit = 0; bit < 16; ++bit) key += (index >> bit) & 1 ? "BA" : "Ab";
    return key;
}

// `dictionaries` XML dictionaries of `keys` keys each, all in one bucket or spread over all of
// them, in a dictionary.
std::string xmlDictionaries(size_t dictionaries, size_t keys, bool collide) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    uint64_t next = 0;
    for (size_t d = 0; d < dictionaries; ++d) {
        out += "<key>d" + std::to_string(d) + "</key><dict>";
        for (size_t made = 0; made < keys; ++made, ++next) {
            out += "<key>" + (collide ? collidingKey(next) : "k" + std::to_string(next)) + "</key><true/>";
        }
        out += "</dict>";
    }
    return out + "</dict></plist>";
}

// {"CFBundleIdentifier": "x", "wide": [o, o, ...]}: `references` items, all one object `o` whose
// contents are `payload`: an ASCII string (marker 0x5), UTF-16 text (0x6) or data (0x4).
std::string sharedPayloadInfo(unsigned char marker, const std::string& payload, uint64_t references) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.push_back(out.size());  // 0: the dictionary
    out += '\xd2';
    for (const char reference : {1, 2, 3, 4}) out += reference;
    offsets.push_back(out.size());  // 1
    out += asciiObject("CFBundleIdentifier");
    offsets.push_back(out.size());  // 2
    out += asciiObject("wide");
    offsets.push_back(out.size());  // 3
    out += asciiObject("x");
    offsets.push_back(out.size());  // 4: the array
    out += '\xaf';
    out += '\x13';
    appendBigEndian(out, references, 8);
    out += std::string(references, '\x05');
    offsets.push_back(out.size());  // 5: the shared object
    out += static_cast<char>(marker << 4 | 0x0f);
    out += '\x13';
    appendBigEndian(out, marker == 0x6 ? payload.size() / 2 : payload.size(), 8);
    out += payload;
    const uint64_t tableOffset = out.size();
    for (const uint64_t offset : offsets) appendBigEndian(out, offset, 8);
    out += std::string(6, '\0');
    out += '\x08';
    out += '\x01';
    appendBigEndian(out, offsets.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

std::string utf16Payload(size_t units) {
    std::string payload;
    payload.reserve(2 * units);
    for (size_t i = 0; i < units; ++i) payload += "\x04\x31";  // U+0431
    return payload;
}

// The process's peak resident memory in KiB (VmHWM), and setting it back to what is resident now.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// One read by `read` (true: read, false: refused), timed, with the growth of the peak memory.
void measureRead(const std::string& name, size_t size, const std::function<bool()>& read) {
    resetPeakResident();
    const long residentBefore = peakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const bool wasRead = read();
    const double cpu = cpuSeconds() - cpuStart;
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    const long peakGrowth = peakResidentKiB() - residentBefore;
    std::printf("%-60s %9zu bytes %10.3f s (CPU %.3f s)  peak +%.1f MiB  %s\n", name.c_str(), size, elapsed.count(),
                cpu, static_cast<double>(peakGrowth) / 1024.0, wasRead ? "read" : "refused");
    std::fflush(stdout);
}

void measure(const std::string& name, const std::string& bytes) {
    measureRead(name, bytes.size(), [&] { return velunor::platform::InfoDictionary::parse(bytes).has_value(); });
}

// An XML dictionary of `key` and a string of `reference` repeated, `size` bytes in all.
std::string referenceList(const std::string& key, const std::string& reference, size_t size) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>org.example.references</string><key>" +
        key + "</key><string>";
    const std::string tail = "</string></dict></plist>";
    std::string out = head;
    while (out.size() + reference.size() + tail.size() <= size) out += reference;
    return out + tail;
}

// The list as the application's settings file, read through the settings store from a folder of
// its own.
void measureSettings(const std::string& name, const std::string& bytes) {
    std::string folder = "/tmp/velunor-bench-settings.XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return;
    }
    std::ofstream(folder + "/suite.plist", std::ios::binary) << bytes;
    ::chmod((folder + "/suite.plist").c_str(), 0600);
    velunor::platform::PlistFileUserDefaults defaults("suite", folder);
    measureRead(name, bytes.size(), [&] { return defaults.string("Text").has_value(); });
    std::filesystem::remove_all(folder);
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
    // The file of the report: one 900 KB object referenced 60,000 times, 960 KB on disk and 54 GB
    // once every reference is copied; and the same object referenced twice, which reads.
    const std::string string(900'000, 'x');
    const std::string data(900'000, '\xa5');
    const std::string text = utf16Payload(450'000);
    for (const uint64_t references : {uint64_t{60'000}, uint64_t{2}}) {
        const std::string times = std::to_string(references) + " references to one 900 KB ";
        measure("binary array of " + times + "string", sharedPayloadInfo(0x5, string, references));
        measure("binary array of " + times + "data", sharedPayloadInfo(0x4, data, references));
        measure("binary array of " + times + "UTF-16 text", sharedPayloadInfo(0x6, text, references));
    }
    for (const bool collide : {true, false}) {
        for (const auto& [dictionaries, keys] : {std::pair{1, 1024}, std::pair{16, 1000}, std::pair{1, 20'000}}) {
            measure("XML, " + std::to_string(dictionaries) + " dictionaries of " + std::to_string(keys) + " keys, " +
                        (collide ? "in one bucket" : "spread"),
                    xmlDictionaries(dictionaries, keys, collide));
        }
    }
    // Character references only: what each one costs must not grow with the text after it.
    for (const std::string reference : {"&amp;", "&#x41;"}) {
        measure("XML Info.plist, one string of " + reference + " (1 MiB)",
                referenceList("Text", reference, size_t{1} << 20));
        measureSettings("XML settings file, one string of " + reference + " (4 MiB)",
                        referenceList("Text", reference, size_t{4} << 20));
    }
    return 0;
}
