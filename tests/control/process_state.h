// What /proc says about a process, and waiting for it to say something: signals land asynchronously.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/process_handle.h"

namespace velunor::testing {

// The state letter of /proc/<pid>/stat, or '?' when the process is gone.
inline char processState(int64_t pid) {
    return platform::readProcessStat(static_cast<pid_t>(pid)).value_or(platform::ProcessStat{}).state;
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

inline bool becomesStopped(int64_t pid) {
    return eventually([&] { return processState(pid) == 'T'; });
}

inline bool becomesRunning(int64_t pid) {
    return eventually([&] {
        const char state = processState(pid);
        return state == 'S' || state == 'R';
    });
}

}  // namespace velunor::testing
