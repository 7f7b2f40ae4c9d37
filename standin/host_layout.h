#pragma once

// Where everything of one stand-in host lives. One host is one directory:
//
//   <host>/.velunor-standin-host     marker: this directory is a stand-in host
//   <host>/bin/                      launchd, launchctl, console-user, pgrep, one camera daemon per name
//   <host>/LaunchDaemons/*.plist     jobs loaded into the system domain when launchd starts
//   <host>/run/launchd.sock          launchd's control socket; run/launchd.pid its pid
//   <host>/var/disabled.json         enabled/disabled overrides per domain
//   <host>/var/console-uid           the console user's uid (absent: nobody at the console)
//   <host>/frames/<label>.sock       frames of each camera daemon; frames/chain lists the capture chain
//   <host>/audio/devices.json        the audio device table
//   <host>/log/                      launchd.log and the camera daemons' logs

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::standin {

struct HostLayout {
    std::filesystem::path root;

    std::filesystem::path marker() const { return root / ".velunor-standin-host"; }
    std::filesystem::path bin() const { return root / "bin"; }
    std::filesystem::path launchDaemons() const { return root / "LaunchDaemons"; }
    std::filesystem::path runDirectory() const { return root / "run"; }
    std::filesystem::path controlSocket() const { return runDirectory() / "launchd.sock"; }
    std::filesystem::path pidFile() const { return runDirectory() / "launchd.pid"; }
    std::filesystem::path stateDirectory() const { return root / "var"; }
    std::filesystem::path overridesFile() const { return stateDirectory() / "disabled.json"; }
    std::filesystem::path consoleUidFile() const { return stateDirectory() / "console-uid"; }
    std::filesystem::path framesDirectory() const { return root / "frames"; }
    std::filesystem::path frameSocket(std::string_view label) const {
        return framesDirectory() / (std::string(label) + ".sock");
    }
    std::filesystem::path captureChainFile() const { return framesDirectory() / "chain"; }
    std::filesystem::path audioTable() const;
    std::filesystem::path logDirectory() const { return root / "log"; }
};

// The directory that holds the running executable.
std::optional<std::filesystem::path> ownExecutableDirectory();

// The host a tool belongs to: the directory above its own bin/ when that is a host, else the one
// its environment names (platform/standin_host.h).
std::optional<std::filesystem::path> locateHostForTool(std::string& error);

// Replaces one of the host's files atomically: owner 0:0 when written as root, mode 0644. False with
// `error` set when it could not.
bool writeHostFile(const std::filesystem::path& file, std::string_view contents, std::string& error);

// The process name each camera daemon runs under: the name the product looks for. The kernel keeps
// only its first 15 characters as the process name (comm).
std::string cameraProcessName(std::string_view label);

inline constexpr std::size_t kMaxCommLength = 15;

// com.apple.appleh13camerad, com.apple.cameracaptured, com.apple.cmio.uvcassistantextension
std::vector<std::string> defaultCameraLabels();

// Reads the capture chain (one label a line).
std::vector<std::string> readCaptureChain(const HostLayout& layout, std::string& error);

// What console-user answers: status 0 with the uid and a line feed, or 1 with no output and a
// complaint when nobody is at the console.
struct ConsoleUserAnswer {
    int status = 1;
    std::string out;
    std::string err;
};
ConsoleUserAnswer readConsoleUser(const HostLayout& layout);

}  // namespace velunor::standin
