/*
 * Finds the host a tool belongs to, writes host files atomically, and turns camera labels into
 * process names. It also reads back the capture chain and console uid files that startHost writes.
 */
#include "standin/host_layout.h"

#include <map>
#include <sstream>
#include <system_error>

#include "platform/audio_device_table.h"
#include "platform/files.h"
#include "platform/process_handle.h"
#include "platform/standin_host.h"
#include "standin/cli_args.h"

namespace velunor::standin {

std::filesystem::path HostLayout::audioTable() const { return platform::audioDeviceTablePath(root); }

std::optional<std::filesystem::path> ownExecutableDirectory() {
    auto exe = platform::ownExecutablePath();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

std::optional<std::filesystem::path> locateHostForTool(std::string& error) {
    // A copy installed in <host>/bin finds its host through the marker beside bin; only otherwise
    // is the environment asked, and its problem text takes precedence over the generic message.
    if (auto dir = ownExecutableDirectory(); dir && dir->filename() == "bin") {
        HostLayout candidate{dir->parent_path()};
        std::error_code ec;
        if (std::filesystem::exists(candidate.marker(), ec)) return candidate.root;
    }
    std::string problem;
    if (auto host = platform::standinHostDirectory(&problem)) return host;
    error = !problem.empty()
                ? problem
                : std::string("no stand-in host: run the copy in <host>/bin or set ") + platform::standinHostVariable;
    return std::nullopt;
}

bool writeHostFile(const std::filesystem::path& file, std::string_view contents, std::string& error) {
    platform::ReplaceOptions options;
    options.owner = platform::rootOwnerWhenRoot();
    // An exception from the atomic replace becomes a false return with its text in `error`.
    try {
        platform::replaceFileAtomically(file, contents, options);
        return true;
    } catch (const std::system_error& failure) {
        error = failure.what();
        return false;
    }
}

std::string cameraProcessName(std::string_view label) {
    // The extension hosts are matched by their whole label; everything else by its last component.
    static const std::map<std::string, std::string, std::less<>> kWholeLabel = {
        {"com.apple.cmio.uvcassistantextension", "com.apple.cmio.uvcassistantextension"},
        {"com.apple.cmio.videodriverkithostextension", "com.apple.cmio.videodriverkithostextension"},
    };
    if (auto it = kWholeLabel.find(label); it != kWholeLabel.end()) return it->second;
    // Keeps the last non-empty dot-separated part: com.apple.cameracaptured gives cameracaptured,
    // a.b. gives b, and a label made only of dots comes back unchanged.
    std::string last;
    std::string current;
    for (char c : label) {
        if (c == '.') {
            if (!current.empty()) last = current;
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) last = current;
    return last.empty() ? std::string(label) : last;
}

std::vector<std::string> defaultCameraLabels() {
    return {"com.apple.appleh13camerad", "com.apple.cameracaptured", "com.apple.cmio.uvcassistantextension"};
}

std::vector<std::string> readCaptureChain(const HostLayout& layout, std::string& error) {
    auto text = platform::readFileCapped(layout.captureChainFile(), 64 * 1024, error);
    if (!text) return {};
    std::vector<std::string> labels;
    std::istringstream lines(*text);
    // Blank lines are skipped; when no label remains, error says the chain lists no daemon even
    // though the read succeeded.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) labels.push_back(line);
    }
    if (labels.empty()) error = layout.captureChainFile().string() + " lists no camera daemon";
    return labels;
}

ConsoleUserAnswer readConsoleUser(const HostLayout& layout) {
    std::string error;
    auto text = platform::readFileCapped(layout.consoleUidFile(), 64, error);
    if (!text) return {1, {}, "console-user: nobody is at the console\n"};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    auto uid = parseDecimal(*text, 0, 0xfffffffe);
    if (!uid) return {1, {}, "console-user: " + layout.consoleUidFile().string() + " does not hold a uid\n"};
    return {0, std::to_string(*uid) + "\n", {}};
}

}  // namespace velunor::standin
