// How long the diagnostics redaction takes on the texts that used to keep it busy for hours, and on
// an ordinary log of the same size: one run each, as the export would redact them.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/diagnostics/diagnostics_redactor.h"

namespace {

std::string repeated(const std::string& piece, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
}

void measure(const char* name, const velunor::DiagnosticsRedactor& redactor, const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    const std::string redacted = redactor.redact(text);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    const bool withheld = redacted.find(velunor::DiagnosticsRedactor::withheldLine()) != std::string::npos;
    std::printf("%-44s %9.0f ms  %s\n", name, elapsed.count(), withheld ? "withheld" : "redacted");
}

}  // namespace

int main() {
    const velunor::DiagnosticsRedactor redactor("alice", "/home/alice");
    measure("100 KB line of \"1.2.3-\"", redactor, repeated("1.2.3-", 100 * 1024));
    measure("2 MiB line of \"1.2.3-\"", redactor, repeated("1.2.3-", 2 * 1024 * 1024));
    measure("2 MiB line of ordinary words", redactor,
            repeated("camera held by pid 4242 for /home/alice/app (ok) ", 2 * 1024 * 1024));
    measure("2 MiB log of 2000 ordinary lines", redactor,
            repeated(repeated("camera held by pid 4242 for /home/alice/app user=alice@example.com ", 1000) + "\n",
                     2 * 1024 * 1024));
    measure("2 MiB log, one 100 KB line of \"1.2.3-\"", redactor,
            repeated("camera held by pid 4242 for /home/alice/app\n", 1024 * 1024) +
                repeated("1.2.3-", 100 * 1024) + "\n" +
                repeated("camera held by pid 4242 for /home/alice/app\n", 1024 * 1024));
    return 0;
}
