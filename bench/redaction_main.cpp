// How much CPU time the diagnostics redaction takes: on a realistic log of 2 MiB (target 0.4 s, with
// one pass of a single expression over it beside it as a floor of the same run), and on texts shaped
// to keep its expressions busy against a realistic log of the same size redacted in the same run:
// every hostile shape is to take at most 5 times as long. Each figure is the median of several
// runs (3 for a text of 2 MiB, 5 for its floor, more for the small ones of 5, 15 and 60 KB). The realistic
// log with a crafted head, middle or tail (as text and as a JSON document's values) also says how
// many of its ordinary lines it kept: every one is to be kept.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostics_redactor.h"
#include "bench/bench_stats.h"

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr double kTargetRatio = 5.0;
constexpr double kTargetRealisticSeconds = 0.4;

// The CPU time this thread has used.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string repeated(const std::string& piece, size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

// Lines of `width` characters made of `piece` and ending in `end`, joined by line feeds, to
// `bytes` in all.
std::string lines(const std::string& piece, size_t width, size_t bytes, const std::string& end = "") {
    const std::string line = repeated(piece, width).substr(0, width - end.size()) + end + "\n";
    return repeated(line, bytes);
}

// What the helper's log and the system log extract hold: timestamps, processes, launchd labels,
// paths under the home, now and then a URL with a query, an address or a credential to remove.
std::string realisticLog(size_t bytes) {
    const char* const kinds[] = {
        "VelunorHelper: [hold] stopped system/com.apple.cameracaptured pid=%d (sigstop) in 3 ms",
        "Velunor: [runtime] refresh after wake, %d targets, helper reachable=true version=1.0.9",
        "launchd: service app.velunor.helper exited with status 0 after %d s, restarting",
        "Velunor: [automation] rule for /home/alice/Applications/Zoom.app matched pid %d",
        "VelunorHelper: [mute] muted 2 inputs (alsa_input.pci-0000_00_1f.3.analog-stereo) id=%d",
        "Velunor: [update] GET https://updates.velunor.app/appcast.xml?channel=beta&build=%d -> 304",
        "Velunor: [diagnostics] export by alice@example.org to /home/alice/Desktop/report-%d.zip",
        "VelunorHelper: [xpc] Authorization: Bearer eyJhbGciOi.%d rejected, access_token=abc%d",
        "cameracaptured: CMIO device 0x%x opened by com.apple.FaceTime (uid 501), stream 1280x720",
    };
    std::string text;
    text.reserve(bytes + 256);
    char line[512];
    for (int i = 0; text.size() < bytes; ++i) {
        const int written = std::snprintf(line, sizeof line, "2026-12-15 13:%02d:%02d.%06d+0000 0x%05x Default ",
                                          (i / 60) % 60, i % 60, (i * 7919) % 1000000, 0x1a2b + i % 97);
        text.append(line, static_cast<size_t>(written));
        const int body = std::snprintf(line, sizeof line, kinds[i % std::size(kinds)], 4000 + i % 5000, i % 17);
        text.append(line, static_cast<size_t>(body));
        text += '\n';
    }
    return text;
}

// A line that holds a cue of every rule, so that every rule runs on every line.
const std::string kEveryCue =
    "Authorization: x Cookie: Bearer curl pass: sshpass mysql mariadb mongo login redis-cli ldap sqlcmd htpasswd "
    "password auth xox sk- eyJ :AA hooks.slack.com/ /api/webhooks/ ://x @ /home/ \\/home\\/ %2Fhome%2F alice ";

std::string jsonDocumentOf(const std::string& value, size_t bytes) {
    std::string document = "[";
    while (document.size() < bytes) document += "\"" + value + "\",";
    document.back() = ']';
    return document;
}

struct Timing {
    double seconds;
    bool withheld;
    std::string redacted;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Lines of the realistic log, `bytes` in all.
std::vector<std::string> realisticLines(size_t bytes) {
    auto lines = splitLines(realisticLog(bytes));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    if (!text.empty()) text.pop_back();
    return text;
}

// The median CPU time of `runs` runs.
Timing measure(const std::function<std::string()>& redact, int runs = 1) {
    std::vector<double> seconds;
    std::string redacted;
    for (int run = 0; run < runs; ++run) {
        const double start = cpuSeconds();
        redacted = redact();
        seconds.push_back(cpuSeconds() - start);
    }
    return {velunor::bench::median(seconds),
            redacted.find(velunor::DiagnosticsRedactor::withheldLine()) != std::string::npos, redacted};
}

// Of the ordinary lines, how many are kept; `kept` is told, or none.
struct Kept {
    size_t kept, of;
};

void report(const std::string& name, const Timing& timing, const Timing& floor, const char* floorName, bool targeted,
            std::optional<Kept> kept = std::nullopt) {
    const auto ratio = velunor::bench::ratio(timing.seconds, floor.seconds);
    std::printf("%-64s CPU %12s  %-8s  %6.1fx %s", name.c_str(),
                velunor::bench::formatMilliseconds(timing.seconds).c_str(), timing.withheld ? "withheld" : "redacted",
                ratio.value_or(0), floorName);
    if (targeted)
        std::printf("; target %.0fx: %s", kTargetRatio,
                    velunor::bench::verdict(ratio && *ratio <= kTargetRatio).c_str());
    if (kept)
        std::printf("; ordinary lines kept %zu of %zu: %s", kept->kept, kept->of,
                    velunor::bench::verdict(kept->kept == kept->of).c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// One pass of the e-mail expression over the text, without replacing anything: the least an
// expression-based redaction can spend on it.
Timing onePass(const std::string& text) {
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)"), 0, where, status));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    const double start = cpuSeconds();
    size_t found = 0;
    while (matcher->find(status) && U_SUCCESS(status)) ++found;
    return {cpuSeconds() - start, false, std::to_string(found)};
}

// The realistic log of 2 MiB with crafted lines of 4000 characters in it: `before` and `after`
// bytes of the log around `crafted` bytes of them. Redacted as a text and as a JSON document whose
// values are its lines; each reports how many ordinary lines came out as they do from the log alone.
void measureCrafted(const velunor::DiagnosticsRedactor& redactor, const std::string& name, size_t before,
                    size_t crafted, size_t after, const Timing& floor) {
    const auto head = realisticLines(before);
    const auto tail = realisticLines(after);
    std::vector<std::string> lines = head, expected;
    for (const auto& part : {head, tail}) {
        if (part.empty()) continue;
        const auto redacted = splitLines(redactor.redact(joinedLines(part)));
        expected.insert(expected.end(), redacted.begin(), redacted.end());
    }
    const std::string hostile = repeated("1.2.3-", 3999).substr(0, 3999) + "@";
    size_t craftedCount = 0;
    for (size_t made = 0; made < crafted; made += hostile.size() + 1, ++craftedCount) lines.push_back(hostile);
    lines.insert(lines.end(), tail.begin(), tail.end());
    // The ordinary lines of the result, in order, against the expected ones.
    const auto keptOf = [&](const std::vector<std::string>& out) {
        size_t kept = 0;
        std::vector<std::string> ordinary;
        for (size_t i = 0; i < out.size(); ++i)
            if (i < head.size() || i >= head.size() + craftedCount) ordinary.push_back(out[i]);
        for (size_t i = 0; i < ordinary.size() && i < expected.size(); ++i)
            if (ordinary[i] == expected[i]) ++kept;
        return Kept{kept, expected.size()};
    };

    const std::string text = joinedLines(lines);
    const Timing asText = measure([&] { return redactor.redact(text); }, 3);
    report(name, asText, floor, "the realistic log", true, keptOf(splitLines(asText.redacted)));

    nlohmann::json values = nlohmann::json::array();
    for (const auto& line : lines) values.push_back(line);
    const std::string document = values.dump();
    const Timing asDocument = measure([&] { return redactor.redactJSONDocument(document); }, 3);
    std::vector<std::string> out;
    for (const auto& value : nlohmann::json::parse(asDocument.redacted)) out.push_back(value.get<std::string>());
    report(name + ", as JSON values", asDocument, floor, "the realistic log", true, keptOf(out));
}

// The hostile shapes of a size: the runs that make the e-mail expression quadratic (up to an "@"
// that brings it to look, and without one), names and paths that other expressions take apart, and
// lines that hold a cue of every rule.
struct Shape {
    std::string name;
    std::string input;
};
std::vector<Shape> hostileShapes(size_t bytes, const std::string& size, bool large) {
    std::vector<Shape> shapes = {
        {size + ", one line of \"1.2.3-\" up to an \"@\"", repeated("1.2.3-", bytes - 1) + "@"},
        {size + " of 4000-character lines of \"1.2.3-\" up to an \"@\"", lines("1.2.3-", 4000, bytes, "@")},
        {size + " of 140-character lines of \"1.2.3-\" up to an \"@\"", lines("1.2.3-", 140, bytes, "@")},
        {size + " of 4000-character secret-named assignments", lines("SECRET_KEY_KEY", 4000, bytes)},
        {size + " of 4000-character quoted secret names", lines("\"KEY_TOKEN_", 4000, bytes)},
        {size + " of 4000-character percent-encoded home paths", lines("%2Fhome%2Fx", 4000, bytes)},
        {size + " of 400-character lines holding every rule's cue", lines(kEveryCue, 400, bytes)},
        {size + " of 4000-character lines naming a command that takes a password", lines("mysql ", 4000, bytes)},
    };
    if (large) {
        const std::vector<Shape> more = {
            {size + ", one line of \"1.2.3-\"", repeated("1.2.3-", bytes)},
            {size + " of 4000-character lines of \"1.2.3-\"", lines("1.2.3-", 4000, bytes)},
            {size + " of 500-character lines of \"1.2.3-\" up to an \"@\"", lines("1.2.3-", 500, bytes, "@")},
            {size + " of 4000-character escaped home paths", lines("\\/home\\/x", 4000, bytes)},
            {size + " log, 10 lines of 4000 \"1.2.3-\" up to an \"@\" among it",
             realisticLog(bytes / 2) + lines("1.2.3-", 4000, 40000, "@") + realisticLog(bytes / 2)},
        };
        shapes.insert(shapes.end(), more.begin(), more.end());
    }
    return shapes;
}

}  // namespace

int main(int argc, char** argv) {
    // --quick leaves out the texts of 10 MB, which take minutes where the time is not bounded.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const velunor::DiagnosticsRedactor redactor("alice", "/home/alice");
    const auto text = [&redactor](std::string input) {
        return [&redactor, input = std::move(input)] { return redactor.redact(input); };
    };

    const std::string log = realisticLog(2 * kMiB);
    const Timing pass = onePass(log);
    const Timing floor = measure(text(log), 5);
    report("2 MiB realistic log", floor, pass, "one expression's pass over it", false);
    std::printf("%-64s target %.1f s of CPU: %s\n", "2 MiB realistic log", kTargetRealisticSeconds,
                velunor::bench::verdict(floor.seconds <= kTargetRealisticSeconds).c_str());

    for (const auto& shape : hostileShapes(2 * kMiB, "2 MiB", true))
        report(shape.name, measure(text(shape.input), 3), floor, "the realistic log", true);

    const Timing document = measure(
        [&redactor, input = jsonDocumentOf(repeated("1.2.3-", 3999) + "@", 2 * kMiB)] {
            return redactor.redactJSONDocument(input);
        },
        3);
    report("2 MiB JSON document of 4000-character \"1.2.3-@\" values", document, floor, "the realistic log", true);

    measureCrafted(redactor, "2 MiB log, a crafted head of 160 KB", 0, 160 * kKiB, 2 * kMiB - 160 * kKiB, floor);
    measureCrafted(redactor, "2 MiB log, a crafted head of 1 MiB", 0, kMiB, kMiB, floor);
    measureCrafted(redactor, "2 MiB log, a crafted middle of 1 MiB", kMiB / 2, kMiB, kMiB / 2, floor);
    measureCrafted(redactor, "2 MiB log, a crafted tail of 160 KB", 2 * kMiB - 160 * kKiB, 160 * kKiB, 0, floor);
    measureCrafted(redactor, "2 MiB log, a crafted tail of 1 MiB", kMiB, kMiB, 0, floor);

    // Small texts: their own realistic log is the floor.
    for (const size_t bytes : {5 * kKiB, 15 * kKiB, 60 * kKiB}) {
        const std::string size = std::to_string(bytes / kKiB) + " KB";
        const Timing small = measure(text(realisticLog(bytes)), 21);
        report(size + " realistic log", small, small, "its realistic log", false);
        for (const auto& shape : hostileShapes(bytes, size, false))
            report(shape.name, measure(text(shape.input), 5), small, "its realistic log", true);
    }

    if (!quick) {
        const Timing bigFloor = measure(text(realisticLog(10 * kMiB)));
        report("10 MB realistic log", bigFloor, bigFloor, "the 10 MB realistic log", false);
        report("10 MB of 4000-character lines of \"1.2.3-\" up to an \"@\"",
               measure(text(lines("1.2.3-", 4000, 10 * kMiB, "@"))), bigFloor, "the 10 MB realistic log", true);
    }
    return 0;
}
