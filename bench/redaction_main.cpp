// How long the diagnostics redaction takes on texts shaped to keep its expressions busy, against a
// realistic log of the same size redacted in the same run: one run each, as the export redacts
// them. Every hostile shape of 2 MiB is to take at most 5 times as long as the realistic log.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app/diagnostics/diagnostics_redactor.h"
#include "bench/bench_stats.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr double kTargetRatio = 5.0;

std::string repeated(const std::string& piece, size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

// Lines of `width` characters made of `piece`, joined by line feeds, to `bytes` in all.
std::string lines(const std::string& piece, size_t width, size_t bytes) {
    const std::string line = repeated(piece, width).substr(0, width) + "\n";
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

std::string jsonDocumentOf(const std::string& value, size_t bytes) {
    std::string document = "[";
    while (document.size() < bytes) document += "\"" + value + "\",";
    document.back() = ']';
    return document;
}

struct Timing {
    double seconds;
    bool withheld;
};

Timing measure(const std::function<std::string()>& redact) {
    const auto start = std::chrono::steady_clock::now();
    const std::string redacted = redact();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, redacted.find(velunor::DiagnosticsRedactor::withheldLine()) != std::string::npos};
}

void report(const std::string& name, const Timing& timing, const Timing& floor, const char* floorName, bool targeted) {
    const auto ratio = velunor::bench::ratio(timing.seconds, floor.seconds);
    std::printf("%-56s %12s  %-8s  %6.1fx %s", name.c_str(), velunor::bench::formatMilliseconds(timing.seconds).c_str(),
                timing.withheld ? "withheld" : "redacted", ratio.value_or(0), floorName);
    if (targeted)
        std::printf("; target %.0fx: %s", kTargetRatio,
                    velunor::bench::verdict(ratio && *ratio <= kTargetRatio).c_str());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // --quick leaves out the texts of 10 MB, which take minutes where the time is not bounded.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const velunor::DiagnosticsRedactor redactor("alice", "/home/alice");
    const auto text = [&redactor](std::string input) {
        return [&redactor, input = std::move(input)] { return redactor.redact(input); };
    };

    const Timing floor = measure(text(realisticLog(2 * kMiB)));
    report("2 MiB realistic log", floor, floor, "the realistic log", false);

    const struct {
        const char* name;
        std::string input;
    } shapes[] = {
        {"2 MiB, one line of \"1.2.3-\"", repeated("1.2.3-", 2 * kMiB)},
        {"2 MiB of 8000-character lines of \"1.2.3-\"", lines("1.2.3-", 8000, 2 * kMiB)},
        {"2 MiB of 4000-character lines of \"1.2.3-\"", lines("1.2.3-", 4000, 2 * kMiB)},
        {"2 MiB of 1000-character lines of \"1.2.3-\"", lines("1.2.3-", 1000, 2 * kMiB)},
        {"2 MiB of 500-character lines of \"1.2.3-\"", lines("1.2.3-", 500, 2 * kMiB)},
        {"2 MiB of 140-character lines of \"1.2.3-\"", lines("1.2.3-", 140, 2 * kMiB)},
        {"2 MiB of 4000-character secret-named assignments", lines("SECRET_KEY_KEY", 4000, 2 * kMiB)},
        {"2 MiB of 4000-character quoted secret names", lines("\"KEY_TOKEN_", 4000, 2 * kMiB)},
        {"2 MiB of 4000-character escaped home paths", lines("\\/home\\/x", 4000, 2 * kMiB)},
        {"2 MiB of 4000-character percent-encoded home paths", lines("%2Fhome%2Fx", 4000, 2 * kMiB)},
        {"2 MiB log, 10 lines of 4000 \"1.2.3-\" among it",
         realisticLog(kMiB) + lines("1.2.3-", 4000, 40000) + realisticLog(kMiB)},
    };
    for (const auto& shape : shapes) report(shape.name, measure(text(shape.input)), floor, "the realistic log", true);

    const Timing document = measure([&redactor, input = jsonDocumentOf(repeated("1.2.3-", 4000), 2 * kMiB)] {
        return redactor.redactJSONDocument(input);
    });
    report("2 MiB JSON document of 4000-character \"1.2.3-\" values", document, floor, "the realistic log", true);

    if (!quick) {
        const Timing bigFloor = measure(text(realisticLog(10 * kMiB)));
        report("10 MB realistic log", bigFloor, bigFloor, "the 10 MB realistic log", false);
        report("10 MB of 4000-character lines of \"1.2.3-\"", measure(text(lines("1.2.3-", 4000, 10 * kMiB))), bigFloor,
               "the 10 MB realistic log", true);
    }
    return 0;
}
