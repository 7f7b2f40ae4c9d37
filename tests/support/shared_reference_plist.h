// A binary Info.plist that is small on disk and huge once read: one large object (an ASCII string,
// data or UTF-16 text) that an array references many times. libplist copies the object at every
// reference, so the file of the report (900 KB referenced 60,000 times, 960 KB in all, within every
// budget that counts nodes) would ask for 54 GB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velunor::fixtures {

enum class SharedPayload : unsigned char { string = 0x5, data = 0x4, utf16 = 0x6 };

inline void appendBigEndian(std::string& out, uint64_t value, size_t width) {
    for (size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// `bytes` bytes of contents of that kind: "x", 0xa5, or U+0431 (two bytes of UTF-16 and of UTF-8).
inline std::string sharedPayloadOf(SharedPayload kind, size_t bytes) {
    switch (kind) {
        case SharedPayload::string: return std::string(bytes, 'x');
        case SharedPayload::data: return std::string(bytes, '\xa5');
        case SharedPayload::utf16: {
            std::string text;
            text.reserve(bytes);
            while (text.size() + 2 <= bytes) text += "\x04\x31";
            return text;
        }
    }
    return {};
}

// {"CFBundleIdentifier": identifier, "wide": [o, o, ...]}: `references` items, all the one object
// `o` of that kind holding `payload`; references are one byte wide. `identifier` is under 256 bytes.
inline std::string sharedReferenceInfoPlist(SharedPayload kind, const std::string& payload, uint64_t references,
                                            const std::string& identifier = "org.example.wide") {
    const auto ascii = [](const std::string& text) {
        std::string object;
        object += '\x5f';
        object += '\x10';
        object += static_cast<char>(text.size());
        return object + text;
    };
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.push_back(out.size());  // 0: the dictionary
    out += '\xd2';
    for (const char reference : {1, 2, 3, 4}) out += reference;
    offsets.push_back(out.size());  // 1
    out += ascii("CFBundleIdentifier");
    offsets.push_back(out.size());  // 2
    out += ascii("wide");
    offsets.push_back(out.size());  // 3
    out += ascii(identifier);
    offsets.push_back(out.size());  // 4: the array
    out += '\xaf';
    out += '\x13';
    appendBigEndian(out, references, 8);
    out += std::string(references, '\x05');
    offsets.push_back(out.size());  // 5: the shared object
    const auto marker = static_cast<unsigned char>(kind);
    out += static_cast<char>(marker << 4 | 0x0f);
    out += '\x13';
    appendBigEndian(out, kind == SharedPayload::utf16 ? payload.size() / 2 : payload.size(), 8);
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

// The file of the report: 900 KB referenced 60,000 times.
inline std::string reportedSharedReferenceInfoPlist(SharedPayload kind,
                                                    const std::string& identifier = "org.example.wide") {
    return sharedReferenceInfoPlist(kind, sharedPayloadOf(kind, 900'000), 60'000, identifier);
}

}  // namespace velunor::fixtures
