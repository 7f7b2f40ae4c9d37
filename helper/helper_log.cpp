#include "helper/helper_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velunor {

void helperLog(std::string_view message) {
    static constexpr std::string_view prefix = "[VelunorHelper] ";
    std::string line;
    try {
        line.reserve(prefix.size() + message.size() + 1);
        line.append(prefix).append(message).push_back('\n');
    } catch (...) {
        return;  // out of memory: logging must not take the daemon down
    }
    // stderr is unbuffered at this level; one write(2) keeps the line whole.
    // A short write (pipe full, signal) is finished off rather than dropped.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace velunor
