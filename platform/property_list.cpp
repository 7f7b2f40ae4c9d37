#include "platform/property_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/transport_frames.h"

namespace velunor::platform {
namespace {

constexpr std::string_view binaryMagic = "bplist00";
constexpr size_t binaryTrailerSize = 32;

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

// Every string object the offset table names (keys are string objects too) lies inside the object
// area and is NUL-free ASCII or NUL-free, well-paired UTF-16.
bool binaryTextIsSound(std::string_view bytes) {
    if (bytes.size() < binaryMagic.size() + binaryTrailerSize) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint64_t objectsEnd = bytes.size() - binaryTrailerSize;
    const unsigned char* trailer = data + objectsEnd;
    const size_t offsetWidth = trailer[6];
    const uint64_t objectCount = bigEndian(trailer + 8, 8);
    const uint64_t tableOffset = bigEndian(trailer + 24, 8);
    if (offsetWidth < 1 || offsetWidth > 8 || tableOffset < binaryMagic.size() || tableOffset > objectsEnd) {
        return false;
    }
    if (objectCount > (objectsEnd - tableOffset) / offsetWidth) return false;
    for (uint64_t index = 0; index < objectCount; ++index) {
        const uint64_t at = bigEndian(data + tableOffset + index * offsetWidth, offsetWidth);
        if (at < binaryMagic.size() || at >= tableOffset) return false;
        const unsigned kind = data[at] >> 4;
        if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 strings
        uint64_t length = data[at] & 0x0f;
        uint64_t start = at + 1;
        if (length == 0x0f) {  // the length follows as an integer object
            if (start >= tableOffset || (data[start] >> 4) != 0x1) return false;
            const size_t width = size_t{1} << (data[start] & 0x0f);
            if (width > 8 || width > tableOffset - start - 1) return false;
            length = bigEndian(data + start + 1, width);
            start += 1 + width;
        }
        if (kind == 0x6 && length > std::numeric_limits<uint64_t>::max() / 2) return false;
        const uint64_t size = kind == 0x6 ? 2 * length : length;
        if (size > tableOffset - start) return false;
        if (!(kind == 0x5 ? soundASCII(data + start, length) : soundUTF16(data + start, length))) return false;
    }
    return true;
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
        if (!binaryTextIsSound(bytes)) return nullptr;
    } else if (bytes.find('\0') != std::string_view::npos || !isValidUtf8(bytes)) {
        return nullptr;  // XML text is UTF-8 here, and XML never holds a NUL character
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistNode parsed(root);
    if (!parsed || !parsedTextIsSound(parsed.get())) return nullptr;
    return parsed;
}

}  // namespace velunor::platform
