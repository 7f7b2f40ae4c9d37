// Bytes from outside (tool output, log files, journal fields) turned into text that is always valid
// UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace velunor::platform {

// Valid sequences are kept as they are; each maximal ill-formed subpart (a bad lead byte, or a lead
// byte with the continuation bytes that still fitted it) becomes one U+FFFD, as Unicode recommends.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace velunor::platform
