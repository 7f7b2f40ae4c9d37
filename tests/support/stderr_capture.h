/*
 * Points file descriptor 2 at a new temporary file for the life of the object, and reads that file
 * back line by line. The constructor saves a duplicate of the old descriptor. restore() puts the
 * old descriptor back, may be called early, and does nothing on a second call. After that the
 * destructor only removes the file. The per-process counter keeps the file names of successive
 * captures apart.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace velunor {

// Sends the daemon's standard error to a file while it lives.
class StderrCapture {
public:
    StderrCapture() {
        path_ = std::filesystem::temp_directory_path() /
                ("velunor-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        // Flushed first, or text still buffered by stdio would be written into the capture file.
        std::fflush(stderr);
        saved_.reset(::dup(STDERR_FILENO));
        const platform::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(file.get(), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::filesystem::remove(path_);
    }
    // The captured lines so far.
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    void restore() {
        if (!saved_.valid()) return;
        ::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path path_;
    platform::UniqueFd saved_;
};

}  // namespace velunor
