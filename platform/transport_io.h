// Internal to the transport: what its listener and its client both do with a socket.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/transport.h"
#include "platform/transport_frames.h"
#include "platform/unique_fd.h"

namespace velunor::platform::transport_io {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

std::string errorText(int error);
Deadline deadlineAfter(std::chrono::milliseconds limit);
Deadline earlier(Deadline a, Deadline b);
int pollTimeout(Deadline deadline);
bool expired(Deadline deadline);

enum class WaitResult { ready, woken, timedOut };
WaitResult waitFor(int fd, short events, int wakeFd, Deadline deadline);

enum class WriteResult { done, failed, woken, timedOut };
WriteResult writeAll(int fd, std::string_view bytes, int wakeFd, Deadline deadline);

enum class ReadStatus { frame, closed, malformed, oversized, timedOut, woken, foreignSender };

// The one process whose bytes a server connection takes, as the kernel names the writer of each
// piece it receives (SO_PASSCRED).
struct SenderCheck {
    pid_t pid = 0;
    uid_t uid = 0;
    pid_t offender = 0;  // set when another writer was seen
};

ReadStatus readFrame(int fd, int wakeFd, std::string& buffer, std::size_t maxFrameBytes, Deadline deadline,
                     std::optional<std::chrono::milliseconds> completionLimit, Frame& frame,
                     SenderCheck* sender = nullptr);

// Makes the wake descriptor readable for good.
void signalWake(int wakeFd);

bool isPlainComponent(std::string_view name);
bool fitsSocketAddress(std::size_t pathLength);

constexpr std::string_view descriptorDirectory = "/proc/self/fd/";
// "/proc/self/fd/<descriptor>/" at its longest.
constexpr std::size_t descriptorPathOverhead = descriptorDirectory.size() + 10 + 1;

// The address of a socket path for bind or connect. A path too long for a socket address (a
// checkout deep in the file system, say) is reached through a descriptor of its directory, which
// the address keeps open until the call is made.
struct SocketAddress {
    sockaddr_un address{};
    UniqueFd directory;
};
std::optional<SocketAddress> socketAddress(const std::filesystem::path& path, int& error);

// Why an endpoint has no socket path.
std::string endpointProblem(const TransportEndpoint& endpoint);

}  // namespace velunor::platform::transport_io
