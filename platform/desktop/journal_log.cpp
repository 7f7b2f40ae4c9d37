/*
 * Turns the output of journalctl's JSON mode into journal entries and names the command line that
 * produces it. journalQuery fixes the arguments so that each line is one object carrying only the
 * timestamp, command name, syslog identifier, PID and message. parseJournalJSONLines cuts that
 * output into lines, parses each one with a size-bounded JSON parser, and hands each object to
 * entryFrom. entryFrom drops any object without a readable timestamp and leaves every other field
 * empty when it is absent.
 */
#include "platform/desktop/journal_log.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/desktop/utf8_text.h"

namespace velunor::platform {
namespace {

using json = nlohmann::json;

// journalctl writes numbers as decimal strings, so a bare JSON number is refused. from_chars must
// use the whole text: "123" gives 123, while "12a", "" and " 12" give nothing, and so does a value
// past int64_t's range.
std::optional<int64_t> decimal(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// A field as text: journalctl writes a field that is not valid UTF-8 as an array of its bytes.
std::optional<std::string> text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return std::nullopt;
    std::string bytes;
    for (const auto& byte : value) {
        // A negative or fractional element fails is_number_unsigned, and anything above 255 is not
        // a byte, so either one rejects the whole field rather than producing a partial string.
        if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return std::nullopt;
        bytes.push_back(static_cast<char>(byte.get<unsigned>()));
    }
    return decodeUtf8Lossy(bytes);
}

std::optional<JournalEntry> entryFrom(const json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto realtime = object.find("__REALTIME_TIMESTAMP");
    // The timestamp is the only required field: an object without it, or with one that is not a
    // plain decimal string, is not treated as an entry.
    if (realtime == object.end()) return std::nullopt;
    const auto microseconds = decimal(*realtime);
    if (!microseconds) return std::nullopt;
    JournalEntry entry;
    // The value counts microseconds since the epoch, so "1500000" becomes 1.5 seconds after it.
    entry.time = std::chrono::system_clock::time_point(std::chrono::microseconds(*microseconds));
    // The process's own name first, as a log viewer names processes; the application logs under its
    // bundle identifier, which is not a process name.
    for (const char* key : {"_COMM", "SYSLOG_IDENTIFIER"}) {
        const auto field = object.find(key);
        if (field == object.end()) continue;
        // An empty or unreadable _COMM falls through to SYSLOG_IDENTIFIER; if neither yields text,
        // process stays empty.
        if (auto name = text(*field); name && !name->empty()) {
            entry.process = std::move(*name);
            break;
        }
    }
    if (const auto pid = object.find("_PID"); pid != object.end()) entry.pid = decimal(*pid);
    if (const auto message = object.find("MESSAGE"); message != object.end())
        entry.message = text(*message).value_or("");
    return entry;
}

}  // namespace

JournalQuery journalQuery(std::chrono::minutes window) {
    // With a window of 30 minutes, the since argument reads "--since=-30min".
    return {"/usr/bin/journalctl",
            {"--no-pager", "--quiet", "--all", "--reverse", "--since=-" + std::to_string(window.count()) + "min",
             "--output=json", "--output-fields=SYSLOG_IDENTIFIER,_COMM,_PID,MESSAGE"}};
}

std::vector<JournalEntry> parseJournalJSONLines(std::string_view output) {
    std::vector<JournalEntry> entries;
    while (!output.empty()) {
        const auto newline = output.find('\n');
        const std::string_view line = output.substr(0, newline);
        // A final line without a newline is still parsed; a trailing newline empties the view, so
        // the loop ends without an extra iteration.
        output = newline == std::string_view::npos ? std::string_view{} : output.substr(newline + 1);
        const auto object = parseBoundedJSON(line);
        // Unparseable lines are skipped silently, so one cut or corrupt line does not lose the
        // entries around it.
        if (!object.value) continue;
        if (auto entry = entryFrom(*object.value)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace velunor::platform
