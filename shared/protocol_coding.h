// JSON coding of the protocol values: the one encoder everything that leaves a process is written
// with, and strict decoders.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/protocol_models.h"

namespace velunor {

struct DecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Values as JSON trees (dates already as text). Decoders throw DecodingError.
nlohmann::json toJSON(const CameraInfo&);
nlohmann::json toJSON(const TargetService&);
nlohmann::json toJSON(const LaunchdServiceState&);
nlohmann::json toJSON(const DetectionResult&);
nlohmann::json toJSON(const HoldRequest&);  // throws EncodingError for a non-finite durationHint
nlohmann::json toJSON(const HeldTarget&);
nlohmann::json toJSON(const HoldState&);
nlohmann::json toJSON(const HelperStatus&);
nlohmann::json toJSON(const OperationResult&);

template <typename T>
T fromJSON(const nlohmann::json&);  // specialised for the nine structs

// Compact, keys sorted, absent optionals left out, dates as ISO 8601 UTC whole seconds, "/" as "\/",
// invalid UTF-8 replaced instead of failing.
class ProtocolEncoder {
public:
    template <typename T>
    std::string encode(const T& value) const {
        return dump(toJSON(value));
    }
    std::string dump(const nlohmann::json& tree) const;
};
ProtocolEncoder makeProtocolEncoder();

// Parses text (DecodingError when it is not JSON, or nests arrays and objects deeper than
// platform::maxJSONNestingDepth, which is refused before any tree is built).
nlohmann::json parseProtocolJSON(std::string_view text);

// Parses text and decodes one value; throws DecodingError for malformed JSON or a value that
// does not fit.
template <typename T>
T decodeProtocolJSON(std::string_view text) {
    return fromJSON<T>(parseProtocolJSON(text));
}

// "2026-03-01T09:15:00Z"; formatting drops fractions, parsing rejects them and requires Z or an offset.
std::string formatISO8601(Date date);
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace velunor
