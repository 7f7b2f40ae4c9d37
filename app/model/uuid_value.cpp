/*
 * Wraps libuuid to create random UUIDs, parse the 36-character text form strictly, and print
 * upper-case canonical text.
 */
#include "app/model/uuid_value.h"

#include <uuid/uuid.h>

namespace velunor {

UUID UUID::random() {
    std::array<uint8_t, 16> bytes{};
    uuid_generate_random(bytes.data());
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    // uuid_parse needs a NUL-terminated string, so the view is copied first; the size check
    // rejects other lengths before parsing.
    const std::string terminated(text);
    std::array<uint8_t, 16> bytes{};
    if (uuid_parse(terminated.c_str(), bytes.data()) != 0) return std::nullopt;
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    char text[37] = {};
    uuid_unparse_upper(bytes_.data(), text);
    return text;
}

}  // namespace velunor
