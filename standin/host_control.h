#pragma once

// Starting and stopping a whole stand-in host, and asking it whether a frame can be captured.

#include "standin/host_layout.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velunor::standin {

struct CommandOutcome {
    int status = 0;  // the exit status of the command
    std::string message;
};

struct StartOptions {
    std::filesystem::path host;
    std::optional<uid_t> consoleUid;  // nothing: nobody at the console
    std::chrono::milliseconds throttle{300};
    std::vector<std::string> cameraLabels = defaultCameraLabels();
    std::filesystem::path toolsDirectory;  // where launchd, launchctl, console-user, velunor-camerad are
    std::chrono::milliseconds readyTimeout{10000};
};

// Lays out the host directory, starts launchd in the background and returns once every job that
// should run is running.
CommandOutcome startHost(const StartOptions& options);

// Stops every job and launchd (bounded waits); succeeds when the host was not running.
CommandOutcome stopHost(const std::filesystem::path& host);

// Exit status 0 when every camera daemon of the capture chain handed over a frame within `timeout`,
// else 1; the message is one line.
CommandOutcome probeCapture(const HostLayout& layout, std::chrono::milliseconds timeout);

}  // namespace velunor::standin
