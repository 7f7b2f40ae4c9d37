/*
 * Gathers the machine facts of a diagnostics report. The system name comes from the first readable
 * os-release file, the model from the DMI product name, and the kernel release and architecture
 * from uname. Files are read up to a cap and decoded lossily, and any fact that cannot be read
 * stays empty.
 */
#include "platform/desktop/host_system_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/desktop/utf8_text.h"
#include "platform/unique_fd.h"

namespace velunor::platform {
namespace {

constexpr size_t kFileCap = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A small text file (a FIFO or device at the path is not waited on), or nullopt.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from hanging on a FIFO; fstat then turns away anything but a regular
    // file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    while (bytes.size() < kFileCap) {
        const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        bytes.append(chunk, static_cast<size_t>(count));
    }
    // The last chunk may pass the cap by up to 4095 bytes; this cuts the text back to exactly 64
    // KiB.
    if (bytes.size() > kFileCap) bytes.resize(kFileCap);
    return decodeUtf8Lossy(bytes);
}

std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        // Single quotes keep their text as it is; double quotes drop each backslash and keep the
        // character after it, so "a\"b" becomes a"b.
        if (quote == '\'') return std::string(value);
        std::string text;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            text.push_back(value[i]);
        }
        return text;
    }
    return std::string(value);
}

}  // namespace

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, newline));
        // A last line without a newline is still parsed, and then text is empty.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        // A key given twice keeps its later value.
        values[std::string(line.substr(0, equals))] = unquoted(line.substr(equals + 1));
    }
    return values;
}

HostSystemFacts readHostSystemFacts(const HostSystemFactSources& sources) {
    HostSystemFacts facts;
    for (const auto& file : sources.osReleaseFiles) {
        const auto text = readSmallFile(file);
        if (!text) continue;
        auto values = parseOsRelease(*text);
        if (!values["PRETTY_NAME"].empty()) {
            facts.operatingSystemVersion = values["PRETTY_NAME"];
        } else {
            // With NAME=Debian and no VERSION_ID, "Debian " trims to Debian; with neither, the
            // lone space trims to empty.
            facts.operatingSystemVersion = std::string(trimmed(values["NAME"] + " " + values["VERSION_ID"]));
        }
        // The first file that can be read wins, even when it names no system.
        break;
    }
    if (const auto product = readSmallFile(sources.productNameFile)) facts.hardwareModel = trimmed(*product);
    struct utsname names {};
    if (::uname(&names) == 0) {
        facts.operatingSystemBuild = decodeUtf8Lossy(names.release);
        facts.architecture = decodeUtf8Lossy(names.machine);
    }
    return facts;
}

}  // namespace velunor::platform
