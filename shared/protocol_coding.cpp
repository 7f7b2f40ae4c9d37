/*
 * Converts the protocol's value types to and from JSON trees, and dates to and from ISO 8601 text.
 * Encoding builds each object field by field and leaves out optional fields that are empty.
 * Decoding goes through FieldReader, which checks the JSON type of every field and throws
 * DecodingError naming the type and key, such as "HoldRequest.durationHint: expected a number".
 * Lists decode element by element through the fromJSON specializations, so a fault inside one
 * names the innermost type. Trees become text through ProtocolEncoder::dump, and incoming text
 * becomes a tree through parseProtocolJSON, which uses the bounded parser.
 */
#include "shared/protocol_coding.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/bounded_json.h"

namespace velunor {
namespace {

using nlohmann::json;

// Messages read "Type.key: problem", or "Type: problem" when the key is empty, which is how faults
// in the object itself are reported.
[[noreturn]] void fail(const std::string& type, const std::string& key, const std::string& problem) {
    throw DecodingError(type + (key.empty() ? "" : "." + key) + ": " + problem);
}

// Reads the fields of one JSON object, failing with the type and key named.
class FieldReader {
public:
    // The reader keeps a reference, so it must not outlive the json it reads. Rejecting a
    // non-object here lets every later lookup assume an object.
    FieldReader(const json& value, std::string type) : object_(value), type_(std::move(type)) {
        if (!object_.is_object()) fail(type_, "", "expected an object");
    }

    // Present and not null.
    const json* find(const std::string& key) const {
        // A null is treated as missing, so optional fields accept both omission and null, and
        // required fields reject both with "missing value".
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    const json& require(const std::string& key) const {
        const json* value = find(key);
        if (!value) fail(type_, key, "missing value");
        return *value;
    }

    std::string string(const std::string& key) const { return asString(key, require(key)); }
    bool boolean(const std::string& key) const { return asBool(key, require(key)); }
    int64_t integer(const std::string& key) const { return asInteger(key, require(key)); }
    // Any JSON number is accepted here, including integers, and it is converted to double.
    double number(const std::string& key) const {
        const json& value = require(key);
        if (!value.is_number()) fail(type_, key, "expected a number");
        return value.get<double>();
    }
    Date date(const std::string& key) const { return asDate(key, require(key)); }

    std::optional<std::string> optionalString(const std::string& key) const {
        const json* value = find(key);
        return value ? std::optional(asString(key, *value)) : std::nullopt;
    }
    std::optional<int64_t> optionalInteger(const std::string& key) const {
        const json* value = find(key);
        return value ? std::optional(asInteger(key, *value)) : std::nullopt;
    }
    std::optional<Date> optionalDate(const std::string& key) const {
        const json* value = find(key);
        return value ? std::optional(asDate(key, *value)) : std::nullopt;
    }
    // Absent or null reads as the fallback; only the tolerant fields use this.
    bool tolerantBool(const std::string& key) const {
        // The fallback is false, but a value that is present with the wrong type still fails.
        const json* value = find(key);
        return value ? asBool(key, *value) : false;
    }

    template <typename E>
    E enumeration(const std::string& key, std::optional<E> (*parse)(std::string_view)) const {
        // The value must first be a string and then be recognized by parse; unrecognized text is
        // quoted in the error.
        auto text = string(key);
        auto value = parse(text);
        if (!value) fail(type_, key, "unknown value \"" + text + "\"");
        return *value;
    }

    template <typename T>
    std::vector<T> list(const std::string& key, bool tolerant = false) const {
        // A missing or null list fails unless tolerant, in which case it reads as empty. A present
        // non-array fails in both cases. Any element that fails makes the whole list fail.
        const json* value = find(key);
        if (!value) {
            if (tolerant) return {};
            fail(type_, key, "missing value");
        }
        if (!value->is_array()) fail(type_, key, "expected an array");
        std::vector<T> result;
        result.reserve(value->size());
        for (const auto& element : *value) result.push_back(element_<T>(key, element));
        return result;
    }

private:
    template <typename T>
    T element_(const std::string& key, const json& element) const {
        // String elements are checked here under the list's own key; other element types decode
        // through their own fromJSON, whose errors name that type instead.
        if constexpr (std::is_same_v<T, std::string>) {
            return asString(key, element);
        } else {
            return fromJSON<T>(element);
        }
    }

    std::string asString(const std::string& key, const json& value) const {
        if (!value.is_string()) fail(type_, key, "expected a string");
        return value.get<std::string>();
    }
    bool asBool(const std::string& key, const json& value) const {
        if (!value.is_boolean()) fail(type_, key, "expected a Bool");
        return value.get<bool>();
    }
    int64_t asInteger(const std::string& key, const json& value) const {
        // Three JSON number kinds are accepted: a signed integer, an unsigned integer up to
        // INT64_MAX, or a float with no fraction that lies within the int64 range. For example,
        // 9223372036854775808 arrives unsigned and fails as out of range, 12.0 gives 12, and 12.5
        // fails.
        if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
        if (value.is_number_unsigned()) {
            auto unsignedValue = value.get<uint64_t>();
            if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                fail(type_, key, "integer out of range");
            }
            return static_cast<int64_t>(unsignedValue);
        }
        if (value.is_number_float()) {
            double number = value.get<double>();
            // An integral float such as 12.0 is the same number; anything with a fraction is not.
            if (std::trunc(number) != number) fail(type_, key, "expected an integer, found a fraction");
            // Both bounds are exactly -2^63 and 2^63 as doubles. The upper bound is excluded
            // because 2^63 does not fit in int64. NaN has already failed the trunc test, since NaN
            // never equals itself, and infinity, which equals its own trunc, is rejected here.
            if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
                fail(type_, key, "integer out of range");
            }
            return static_cast<int64_t>(number);
        }
        fail(type_, key, "expected an integer");
    }
    Date asDate(const std::string& key, const json& value) const {
        auto text = asString(key, value);
        // Only the strict form that parseISO8601 accepts is taken, so dates with fractional
        // seconds fail.
        auto date = parseISO8601(text);
        if (!date) fail(type_, key, "expected an ISO 8601 date, found \"" + text + "\"");
        return *date;
    }

    const json& object_;
    std::string type_;
};

void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
    // An empty optional leaves the key out instead of writing null; readers treat both the same.
    if (value) object[key] = *value;
}
void putOptional(json& object, const char* key, const std::optional<int64_t>& value) {
    if (value) object[key] = *value;
}
void putOptional(json& object, const char* key, const std::optional<Date>& value) {
    if (value) object[key] = formatISO8601(*value);
}

template <typename T>
json array(const std::vector<T>& values) {
    // Each element is encoded by the toJSON overload for its type, so an element's encoding
    // errors, such as a non-finite durationHint, propagate out of here.
    json result = json::array();
    for (const auto& value : values) result.push_back(toJSON(value));
    return result;
}

// The function reads two ASCII digits at position `at`. On a short or non-digit field it clears ok
// and returns 0. Nothing ever sets ok back to true, so a single check after a chain of reads
// covers all of them.
int twoDigits(std::string_view text, std::size_t at, bool& ok) {
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
        ok = false;
        return 0;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

std::string formatISO8601(Date date) {
    using namespace std::chrono;
    // Output is always UTC with a Z and no fraction. The time is floored to whole seconds, so
    // 12:00:00.9 is written as 12:00:00; before 1970, flooring moves to the earlier second, which
    // keeps the time of day non-negative.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day ymd{days};
    const hh_mm_ss time{seconds - days};
    // A four-digit year gives 20 characters, well within the buffer.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return buffer;
}

std::optional<Date> parseISO8601(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ss followed by Z or +HH:MM / -HH:MM; nothing else.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    bool ok = true;
    // The year is read as two digit pairs, so only four-digit years parse, and they map to 0000
    // through 9999.
    int yearHigh = twoDigits(text, 0, ok), yearLow = twoDigits(text, 2, ok);
    int month = twoDigits(text, 5, ok), day = twoDigits(text, 8, ok);
    int hour = twoDigits(text, 11, ok), minute = twoDigits(text, 14, ok), second = twoDigits(text, 17, ok);
    if (!ok) return std::nullopt;

    int offsetMinutes = 0;
    // Everything after the seconds is the zone, which must be exactly "Z" or a six-character
    // offset; fractional seconds such as ".5Z" therefore fail.
    std::string_view zone = text.substr(19);
    if (zone == "Z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int offsetHours = twoDigits(zone, 1, ok), offsetMins = twoDigits(zone, 4, ok);
        if (!ok || offsetHours > 23 || offsetMins > 59) return std::nullopt;
        // The offset is subtracted to reach UTC: +02:00 gives 120 minutes, so 10:00 at that offset
        // becomes 08:00Z, and a negative offset adds time.
        offsetMinutes = (offsetHours * 60 + offsetMins) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    using namespace std::chrono;
    const year_month_day ymd{year{yearHigh * 100 + yearLow}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // ymd.ok() rejects impossible days such as the 30th of February or the 29th in a non-leap
    // year, and a leap second written as 60 is also rejected.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // Whole seconds cannot overflow here; a Date counts finer units and holds only about 1678 to 2261.
    const sys_seconds instant =
        sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - minutes{offsetMinutes};
    // The limits are rounded inward to whole seconds, so the cast below cannot overflow Date's
    // finer count; out-of-range instants read as unparseable.
    if (instant < ceil<seconds>(Date::min()) || instant > floor<seconds>(Date::max())) return std::nullopt;
    return time_point_cast<Date::duration>(instant);
}

// Every field is written. The kind goes out as its name string, which fromJSON parses back with
// cameraKindFromString.
json toJSON(const CameraInfo& v) {
    return json{{"id", v.id},
                {"localizedName", v.localizedName},
                {"modelID", v.modelID},
                {"uniqueID", v.uniqueID},
                {"transportType", v.transportType},
                {"isConnected", v.isConnected},
                {"isSuspended", v.isSuspended},
                {"isInUseByAnotherApplication", v.isInUseByAnotherApplication},
                {"kind", toString(v.kind)},
                {"isExperimental", v.isExperimental}};
}

json toJSON(const TargetService& v) {
    json object{{"label", v.label},
                {"domain", toString(v.domain)},
                {"priority", v.priority},
                {"controlMode", toString(v.controlMode)}};
    putOptional(object, "pid", v.pid);
    return object;
}

json toJSON(const LaunchdServiceState& v) {
    json object{{"label", v.label}, {"domain", toString(v.domain)}};
    putOptional(object, "pid", v.pid);
    return object;
}

json toJSON(const DetectionResult& v) {
    json object{{"cameras", array(v.cameras)},
                {"resolvedTargets", array(v.resolvedTargets)},
                {"serviceStates", array(v.serviceStates)},
                {"notes", v.notes}};
    putOptional(object, "selectedCameraID", v.selectedCameraID);
    return object;
}

json toJSON(const HoldRequest& v) {
    // JSON has no literal for NaN or infinity, so such a value fails the whole encode before
    // anything is built.
    if (!std::isfinite(v.durationHint)) {
        throw EncodingError("Unable to encode Double.nan or infinity directly in JSON (durationHint).");
    }
    json snapshot = json::object();
    // The snapshot is written as an object keyed by label, which fromJSON<HoldRequest> reads back
    // member by member.
    for (const auto& [label, pid] : v.correlationSnapshot) snapshot[label] = pid;
    return json{{"cameraID", v.cameraID},         {"kind", toString(v.kind)},
                {"targets", array(v.targets)},    {"captureWasActiveAtRequestTime", v.captureWasActiveAtRequestTime},
                {"durationHint", v.durationHint}, {"correlationSnapshot", snapshot}};
}

json toJSON(const HeldTarget& v) {
    json object{{"label", v.label}, {"domain", toString(v.domain)}, {"controlMode", toString(v.controlMode)}};
    putOptional(object, "pid", v.pid);
    // The nested process object appears only when the identity is known, and then it always holds
    // both fields.
    if (v.process) object["process"] = json{{"startTime", v.process->startTime}, {"program", v.process->program}};
    return object;
}

json toJSON(const HoldState& v) {
    json object{{"mode", v.mode}, {"heldTargets", array(v.heldTargets)}, {"micMuted", v.micMuted}};
    putOptional(object, "leaseID", v.leaseID);
    putOptional(object, "startedAt", v.startedAt);
    putOptional(object, "lastHeartbeatAt", v.lastHeartbeatAt);
    putOptional(object, "sourceCameraID", v.sourceCameraID);
    putOptional(object, "lastRestoreReason", v.lastRestoreReason);
    return object;
}

json toJSON(const HelperStatus& v) {
    json object{{"installed", v.installed}, {"reachable", v.reachable}, {"launchdLabel", v.launchdLabel}};
    putOptional(object, "blessedVersion", v.blessedVersion);
    putOptional(object, "message", v.message);
    putOptional(object, "programBuildID", v.programBuildID);
    return object;
}

json toJSON(const OperationResult& v) {
    json object{{"success", v.success}, {"message", v.message}};
    // The hold state is nested whole when present and omitted otherwise.
    if (v.holdState) object["holdState"] = toJSON(*v.holdState);
    return object;
}

template <>
CameraInfo fromJSON<CameraInfo>(const json& value) {
    FieldReader r(value, "CameraInfo");
    return CameraInfo{r.string("id"),
                      r.string("localizedName"),
                      r.string("modelID"),
                      r.string("uniqueID"),
                      r.string("transportType"),
                      r.boolean("isConnected"),
                      r.boolean("isSuspended"),
                      r.boolean("isInUseByAnotherApplication"),
                      r.enumeration("kind", &cameraKindFromString),
                      r.boolean("isExperimental")};
}

template <>
TargetService fromJSON<TargetService>(const json& value) {
    FieldReader r(value, "TargetService");
    return TargetService{r.string("label"), r.enumeration("domain", &serviceDomainFromString), r.integer("priority"),
                         r.optionalInteger("pid"), r.enumeration("controlMode", &controlModeFromString)};
}

template <>
LaunchdServiceState fromJSON<LaunchdServiceState>(const json& value) {
    FieldReader r(value, "LaunchdServiceState");
    return LaunchdServiceState{r.string("label"), r.enumeration("domain", &serviceDomainFromString),
                               r.optionalInteger("pid")};
}

template <>
DetectionResult fromJSON<DetectionResult>(const json& value) {
    FieldReader r(value, "DetectionResult");
    return DetectionResult{r.list<CameraInfo>("cameras"), r.optionalString("selectedCameraID"),
                           r.list<TargetService>("resolvedTargets"), r.list<LaunchdServiceState>("serviceStates"),
                           r.list<std::string>("notes")};
}

template <>
HoldRequest fromJSON<HoldRequest>(const json& value) {
    FieldReader r(value, "HoldRequest");
    // Fields are read in order, and the first failure ends decoding with that field's message.
    HoldRequest request;
    request.cameraID = r.string("cameraID");
    request.kind = r.enumeration("kind", &cameraKindFromString);
    request.targets = r.list<TargetService>("targets");
    // A missing captureWasActiveAtRequestTime reads as false, while durationHint and
    // correlationSnapshot are required.
    request.captureWasActiveAtRequestTime = r.tolerantBool("captureWasActiveAtRequestTime");
    request.durationHint = r.number("durationHint");
    const json& snapshot = r.require("correlationSnapshot");
    // require has already rejected a missing or null snapshot; this check rejects any other
    // non-object.
    if (!snapshot.is_object()) fail("HoldRequest", "correlationSnapshot", "expected an object");
    FieldReader snapshotReader(snapshot, "HoldRequest.correlationSnapshot");
    for (const auto& [label, pid] : snapshot.items()) {
        // Each member must hold an integer pid, and errors use the label as the key, for example
        // "HoldRequest.correlationSnapshot.<label>: expected an integer".
        if (pid.is_null()) fail("HoldRequest.correlationSnapshot", label, "missing value");
        request.correlationSnapshot[label] = snapshotReader.integer(label);
    }
    return request;
}

template <>
HeldTarget fromJSON<HeldTarget>(const json& value) {
    FieldReader r(value, "HeldTarget");
    HeldTarget target{r.string("label"), r.enumeration("domain", &serviceDomainFromString), r.optionalInteger("pid"),
                      r.enumeration("controlMode", &controlModeFromString)};
    // A process is optional, but when present it must be an object carrying both startTime and
    // program.
    if (const json* process = r.find("process")) {
        FieldReader p(*process, "HeldTarget.process");
        target.process = ProcessIdentity{p.integer("startTime"), p.string("program")};
    }
    return target;
}

template <>
HoldState fromJSON<HoldState>(const json& value) {
    FieldReader r(value, "HoldState");
    HoldState state;
    state.mode = r.string("mode");
    state.leaseID = r.optionalString("leaseID");
    // Only mode is required: a missing heldTargets reads as empty, micMuted as false, and the
    // remaining fields as absent.
    state.heldTargets = r.list<HeldTarget>("heldTargets", /*tolerant=*/true);
    state.startedAt = r.optionalDate("startedAt");
    state.lastHeartbeatAt = r.optionalDate("lastHeartbeatAt");
    state.sourceCameraID = r.optionalString("sourceCameraID");
    state.lastRestoreReason = r.optionalString("lastRestoreReason");
    state.micMuted = r.tolerantBool("micMuted");
    return state;
}

template <>
HelperStatus fromJSON<HelperStatus>(const json& value) {
    FieldReader r(value, "HelperStatus");
    // Arguments follow the aggregate's field order, so blessedVersion sits between reachable and
    // launchdLabel.
    return HelperStatus{r.boolean("installed"),      r.boolean("reachable"),       r.optionalString("blessedVersion"),
                        r.string("launchdLabel"),     r.optionalString("message"), r.optionalString("programBuildID")};
}

template <>
OperationResult fromJSON<OperationResult>(const json& value) {
    FieldReader r(value, "OperationResult");
    OperationResult result{r.boolean("success"), r.string("message"), std::nullopt};
    // A present holdState must decode fully, or the whole result fails.
    if (const json* state = r.find("holdState")) result.holdState = fromJSON<HoldState>(*state);
    return result;
}

std::string ProtocolEncoder::dump(const json& tree) const {
    // Invalid UTF-8 is replaced rather than failing the whole reply or file.
    std::string text = tree.dump(-1, ' ', false, json::error_handler_t::replace);
    // A "/" can only stand inside a string in JSON text, so escaping every one is exact.
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (char c : text) {
        // Each slash gains a backslash, so "a/b" becomes "a\/b", which any JSON reader decodes
        // back to "a/b".
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

ProtocolEncoder makeProtocolEncoder() { return ProtocolEncoder{}; }

json parseProtocolJSON(std::string_view text) {
    // The bounded parser caps nesting depth; a nesting failure gets its own message so it can be
    // told apart from malformed text.
    auto parsed = platform::parseBoundedJSON(text);
    if (parsed.failure == platform::BoundedJSON::Failure::tooDeep) {
        throw DecodingError("The data couldn't be read because it has " + platform::tooDeepJSONDescription() + ".");
    }
    // Every other failure reports the same generic format message.
    if (!parsed.value) throw DecodingError("The data couldn't be read because it isn't in the correct format.");
    return std::move(*parsed.value);
}

}  // namespace velunor
