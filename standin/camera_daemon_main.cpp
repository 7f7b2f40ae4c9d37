// A stand-in camera daemon. launchd starts one copy per camera label (the label comes in
// XPC_SERVICE_NAME, the host in VELUNOR_STANDIN_HOST); it hands one frame to every connection on
// <host>/frames/<label>.sock. Stopped with SIGSTOP it accepts nothing, so no frame comes.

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

using namespace velunor::standin;

namespace {

std::string optionOrEnv(int argc, char** argv, const char* option, const char* variable) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0) return argv[i + 1];
    }
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string label = optionOrEnv(argc, argv, "--label", "XPC_SERVICE_NAME");
    const std::string host = optionOrEnv(argc, argv, "--host", kHostEnvironmentVariable);
    if (label.empty() || host.empty() || label.find('/') != std::string::npos) {
        std::cerr << "camera daemon: needs a label (XPC_SERVICE_NAME or --label) and a host ("
                  << kHostEnvironmentVariable << " or --host)\n";
        return 78;
    }
    // Started from another file name, still carry the name the product looks for.
    std::string name = cameraProcessName(label).substr(0, kMaxCommLength);
    ::prctl(PR_SET_NAME, name.c_str());

    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    int signals = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    HostLayout layout{host};
    std::error_code ec;
    std::filesystem::create_directories(layout.framesDirectory(), ec);
    const auto socketPath = layout.frameSocket(label);
    std::string error;
    int listener = listenUnixSocket(socketPath, 0666, error);
    if (listener < 0 || signals < 0) {
        std::cerr << "camera daemon " << label << ": " << (listener < 0 ? error : "no signal descriptor") << "\n";
        return 71;
    }
    struct stat own {};
    ::stat(socketPath.c_str(), &own);
    std::cerr << "camera daemon " << label << " pid=" << ::getpid() << " serving frames at " << socketPath.string()
              << std::endl;

    unsigned long long sequence = 0;
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) break;
        for (;;) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) break;
            std::string frame = "VELUNOR-FRAME label=" + label + " pid=" + std::to_string(::getpid()) +
                                " seq=" + std::to_string(++sequence) + "\n";
            ::send(client, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(client);
        }
    }
    // Remove the socket only if a successor has not replaced it yet.
    struct stat now {};
    if (::stat(socketPath.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev) {
        ::unlink(socketPath.c_str());
    }
    return 0;
}
