// Connects to the daemon, hands the connection to a child and execs another program in its place:
// the child then speaks on the connection as soon as it is accepted. What a local user can do to
// borrow the identity of a client the daemon admits.
//
//   daemon_handoff_client <socket path> <report file> <program> [arguments...]
// The child writes "served" to the report file when the daemon answered its request, else
// "refused"; what kept the test from being made at all is written there as "error: ...".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/transport_frames.h"

namespace {

// Reads exactly `size` bytes within 10 s; false when the connection ends or nothing comes.
bool readExactly(int fd, char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void report(const char* path, const std::string& verdict) {
    const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return;
    (void)!::write(file, verdict.data(), verdict.size());
    ::close(file);
}

bool servedOn(int fd) {
    using namespace velunor::platform;
    const std::string accepted = encodeFrame(AcceptedFrame{});
    std::string buffer(accepted.size(), '\0');
    if (!readExactly(fd, buffer.data(), buffer.size()) || buffer != accepted) return false;
    const std::string request = encodeFrame(RequestFrame{1, 10, {}});
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    char header[frameHeaderBytes];
    return readExactly(fd, header, sizeof header);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    const std::string path = argv[1];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        report(argv[2], "error: socket path too long: " + path);
        return 64;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // Without close-on-exec: the program this process becomes holds the connection as well.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        report(argv[2], "error: cannot connect to " + path + ": " + std::strerror(errno));
        return 2;
    }

    const pid_t child = ::fork();
    if (child < 0) {
        report(argv[2], std::string("error: fork: ") + std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        report(argv[2], servedOn(fd) ? "served" : "refused");
        ::_exit(0);
    }
    ::execv(argv[3], argv + 3);
    return 127;
}
