/*
 * Carries one JSON line each way over Unix stream sockets under deadlines, and codes base64.
 * callControlSocket connects, sends a request line with writeAllWithin and reads the reply with
 * readLine, with all three steps sharing one deadline. listenUnixSocket and connectUnixSocket
 * build the sockets through fillAddress.
 */
#include "standin/control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace velunor::standin {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Clamps to zero because a negative timeout would make poll wait forever.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address, std::string& error) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must also hold the terminating NUL, so the longest path is one byte shorter than
    // the field.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        error = "socket path too long (at most " + std::to_string(sizeof address.sun_path - 1) + " bytes): " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

// Every three bytes give four characters; the tail is padded, so "M" gives "TQ==" and "Ma" gives
// "TWE=".
std::string encodeBase64(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Text must come in whole quartets, and an empty text decodes to an empty string.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            unsigned digit = 0;
            // '=' is accepted only in the last quartet at positions 2 and 3, where it counts as a
            // zero digit; any character after a '=' is refused.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
            } else if (padding > 0) {
                return std::nullopt;
            } else if (const char* at = std::strchr(kAlphabet, c); at != nullptr && c != '\0') {
                digit = static_cast<unsigned>(at - kAlphabet);
            } else {
                return std::nullopt;
            }
            v = (v << 6) | digit;
        }
        out += static_cast<char>((v >> 16) & 0xff);
        // Each '=' drops one output byte: "TQ==" yields only its first byte, 0x4D.
        if (padding < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

// One deadline covers the whole line rather than each read; the line is returned without its
// newline, and bytes after it are dropped.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout, std::size_t maxBytes,
                                    std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    char buffer[8192];
    for (;;) {
        if (auto nl = data.find('\n'); nl != std::string::npos) {
            data.resize(nl);
            return data;
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            error = "no answer within " + std::to_string(timeout.count()) + " ms";
            return std::nullopt;
        }
        if (ready < 0) {
            error = std::string("poll failed: ") + std::strerror(errno);
            return std::nullopt;
        }
        // MSG_DONTWAIT keeps recv from blocking even on a blocking descriptor; EAGAIN goes back to
        // poll.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            error = std::string("read failed: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            error = "the connection closed before a complete line";
            return std::nullopt;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        // The cap counts every byte received, including any past the newline in the same read.
        if (data.size() > maxBytes) {
            error = "message larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
    }
}

bool writeAllWithin(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error return rather than a SIGPIPE; on EAGAIN the
        // loop polls for space until the deadline, then gives up.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd pfd{fd, POLLOUT, 0};
        int left = remainingMs(deadline);
        if (left == 0 || ::poll(&pfd, 1, left) == 0) return false;
    }
    return true;
}

platform::UniqueFd listenUnixSocket(const std::filesystem::path& path, mode_t mode, std::string& error) {
    sockaddr_un address;
    if (!fillAddress(path, address, error)) return {};
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), 64) != 0) {
        error = "cannot listen on " + path.string() + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

platform::UniqueFd connectUnixSocket(const std::filesystem::path& path, bool nonBlocking, std::string& error) {
    sockaddr_un address;
    if (!fillAddress(path, address, error)) return {};
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot connect to " + path.string() + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

// With a 10 s timeout and a write that takes 2 ms, the read gets about 9998 ms.
std::optional<nlohmann::json> callControlSocket(const std::filesystem::path& socketPath, const nlohmann::json& request,
                                                std::chrono::milliseconds timeout, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::UniqueFd fd = connectUnixSocket(socketPath, true, error);
    if (!fd.valid()) return std::nullopt;
    // The replace handler keeps invalid UTF-8 in the request from throwing.
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!writeAllWithin(fd.get(), line, std::chrono::milliseconds(remainingMs(deadline)))) {
        error = "cannot send the request to " + socketPath.string();
        return std::nullopt;
    }
    auto reply = readLine(fd.get(), std::chrono::milliseconds(remainingMs(deadline)), kMaxControlMessageBytes, error);
    fd.reset();
    if (!reply) return std::nullopt;
    // Parsing without exceptions marks bad text as discarded; beyond an object with an integer
    // status, no other field of the reply is checked.
    auto json = nlohmann::json::parse(*reply, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("status") || !json["status"].is_number_integer()) {
        error = "malformed reply from " + socketPath.string();
        return std::nullopt;
    }
    return json;
}

}  // namespace velunor::standin
