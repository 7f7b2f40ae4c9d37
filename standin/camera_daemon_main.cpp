// A stand-in camera daemon. launchd starts one copy per camera label (the label comes in
// XPC_SERVICE_NAME, the host in VELUNOR_STANDIN_HOST); it hands one frame to every connection on
// <host>/frames/<label>.sock. Stopped with SIGSTOP it accepts nothing, so no frame comes.

#include "platform/standin_host.h"
#include "standin/control_channel.h"
#include "standin/host_layout.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

using namespace velunor::standin;

namespace {

// Returns the word after the first match; a name given as the last argument has no value and is
// ignored.
std::optional<std::string> option(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const char* service = std::getenv("XPC_SERVICE_NAME");
    // --label takes precedence over XPC_SERVICE_NAME.
    const std::string label = option(argc, argv, "--label").value_or(service != nullptr ? service : "");
    const std::string host =
        option(argc, argv, "--host").value_or(velunor::platform::standinHostDirectory().value_or("").string());
    // The label becomes a file name under frames/, so a '/' is refused.
    if (label.empty() || host.empty() || label.find('/') != std::string::npos) {
        std::cerr << "camera daemon: needs a label (XPC_SERVICE_NAME or --label) and a host ("
                  << velunor::platform::standinHostVariable << " or --host)\n";
        return 78;
    }
    // Started from another file name, still carry the name the product looks for.
    std::string name = cameraProcessName(label).substr(0, kMaxCommLength);
    ::prctl(PR_SET_NAME, name.c_str());

    // The signals are blocked before signalfd so that they arrive as readable events rather than
    // ending the process, which lets the loop exit and remove its socket. SIGSTOP cannot be
    // blocked, so a stopped daemon simply stops accepting.
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const velunor::platform::UniqueFd signals(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));

    HostLayout layout{host};
    std::error_code ec;
    // A failure here is not reported on its own; listenUnixSocket then fails with its own message.
    std::filesystem::create_directories(layout.framesDirectory(), ec);
    const auto socketPath = layout.frameSocket(label);
    std::string error;
    // Mode 0666 lets a process of any user connect.
    const velunor::platform::UniqueFd listener = listenUnixSocket(socketPath, 0666, error);
    if (!listener.valid() || !signals.valid()) {
        std::cerr << "camera daemon " << label << ": " << (!listener.valid() ? error : "no signal descriptor") << "\n";
        return 71;
    }
    // Records the identity of the socket file just bound, to compare against at exit.
    struct stat own {};
    ::stat(socketPath.c_str(), &own);
    std::cerr << "camera daemon " << label << " pid=" << ::getpid() << " serving frames at " << socketPath.string()
              << std::endl;

    unsigned long long sequence = 0;
    for (;;) {
        pollfd fds[2] = {{signals.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A pending signal is checked first, so connections still waiting at shutdown get no
        // frame.
        if (fds[0].revents & POLLIN) break;
        // The listener is non-blocking, so this drains every waiting connection and stops when
        // accept4 fails because none is left.
        for (;;) {
            const velunor::platform::UniqueFd client(
                ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client.valid()) break;
            // For example "VELUNOR-FRAME label=cam pid=1234 seq=1\n"; the sequence counts across
            // all connections. The frame is sent once without waiting, and the client is closed
            // when the iteration ends.
            std::string frame = "VELUNOR-FRAME label=" + label + " pid=" + std::to_string(::getpid()) +
                                " seq=" + std::to_string(++sequence) + "\n";
            ::send(client.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    // Remove the socket only if a successor has not replaced it yet.
    struct stat now {};
    // Both the inode and the device must match for the file to be the one this process bound.
    if (::stat(socketPath.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev) {
        ::unlink(socketPath.c_str());
    }
    return 0;
}
