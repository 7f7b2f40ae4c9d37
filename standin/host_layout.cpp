#include "standin/host_layout.h"

#include "standin/atomic_file.h"
#include "standin/audio_device_table.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <system_error>

namespace velunor::standin {

std::filesystem::path HostLayout::audioTable() const { return audioDeviceTablePath(root); }

std::optional<std::filesystem::path> ownExecutableDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> locateHostForTool(std::string& error) {
    if (auto dir = ownExecutableDirectory(); dir && dir->filename() == "bin") {
        HostLayout candidate{dir->parent_path()};
        std::error_code ec;
        if (std::filesystem::exists(candidate.marker(), ec)) return candidate.root;
    }
    if (const char* env = std::getenv(kHostEnvironmentVariable); env != nullptr && *env != '\0') {
        std::filesystem::path root(env);
        if (!root.is_absolute()) {
            error = std::string(kHostEnvironmentVariable) + " must be an absolute path";
            return std::nullopt;
        }
        return root.lexically_normal();
    }
    error = std::string("no stand-in host: run the copy in <host>/bin or set ") + kHostEnvironmentVariable;
    return std::nullopt;
}

std::string cameraProcessName(std::string_view label) {
    // The extension hosts are matched by their whole label; everything else by its last component.
    static const std::map<std::string, std::string, std::less<>> kWholeLabel = {
        {"com.apple.cmio.uvcassistantextension", "com.apple.cmio.uvcassistantextension"},
        {"com.apple.cmio.videodriverkithostextension", "com.apple.cmio.videodriverkithostextension"},
    };
    if (auto it = kWholeLabel.find(label); it != kWholeLabel.end()) return it->second;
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
    auto text = readFileCapped(layout.captureChainFile(), 64 * 1024, error);
    if (!text) return {};
    std::vector<std::string> labels;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) labels.push_back(line);
    }
    if (labels.empty()) error = layout.captureChainFile().string() + " lists no camera daemon";
    return labels;
}

}  // namespace velunor::standin
