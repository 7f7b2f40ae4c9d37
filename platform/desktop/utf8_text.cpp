/*
 * Walks the bytes once: a byte below 0x80 is copied, and any other lead byte is checked against
 * the count and first-byte range of the continuation bytes it needs. A full sequence is copied as
 * it is; otherwise the lead and the continuation bytes that fitted become one U+FFFD.
 */
#include "platform/desktop/utf8_text.h"

#include <cstdint>

namespace velunor::platform {

std::string decodeUtf8Lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<uint8_t>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // How many continuation bytes the lead byte wants, and the range of the first one (which
        // rules out overlong forms, surrogates and values above U+10FFFF).
        int needed = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2, low = 0xA0;
        } else if (lead == 0xED) {
            needed = 2, high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            needed = 2;
        } else if (lead == 0xF0) {
            needed = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3, high = 0x8F;
        }
        std::size_t end = i + 1;
        // A lead byte that fits no row (a lone continuation byte, C0, C1, F5 and up) keeps needed
        // at zero, so it alone becomes one replacement.
        bool complete = needed > 0;
        for (int k = 0; k < needed; ++k, ++end) {
            if (end >= bytes.size()) {
                complete = false;
                break;
            }
            const auto next = static_cast<uint8_t>(bytes[end]);
            if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) {
                complete = false;
                break;
            }
        }
        if (complete)
            text.append(bytes.substr(i, end - i));
        else
            text.append(kReplacement);
        // For E0 80 the first continuation must lie in A0..BF, so E0 alone is replaced, and 80 is
        // then replaced as a bad lead: two U+FFFD.
        i = end;
    }
    return text;
}

}  // namespace velunor::platform
