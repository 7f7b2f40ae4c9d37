#include "helper/helper_log.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Points fd 2 at a pipe for the lifetime of the object and hands back what was written.
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        reading_.reset(fds[0]);
        writing_.reset(fds[1]);
        saved_.reset(::dup(STDERR_FILENO));
        ::dup2(writing_.get(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    std::string finish() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(reading_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        reading_.reset();
        return out;
    }

private:
    void restore() {
        if (!saved_.valid()) return;
        ::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
        writing_.reset();
    }
    velunor::platform::UniqueFd reading_;
    velunor::platform::UniqueFd writing_;
    velunor::platform::UniqueFd saved_;
};

TEST(HelperLog, WritesPrefixedLines) {
    struct Case {
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"helper started pid=42 machService=app.velunor.helper",
         "[VelunorHelper] helper started pid=42 machService=app.velunor.helper\n"},
        {"", "[VelunorHelper] \n"},
        {"first\nsecond", "[VelunorHelper] first\nsecond\n"},
    };
    for (const auto& c : cases) {
        StderrCapture capture;
        velunor::helperLog(c.message);
        EXPECT_EQ(capture.finish(), c.expected) << c.message;
    }
}

TEST(HelperLog, ConcurrentLinesStayWhole) {
    StderrCapture capture;
    const std::string body(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) velunor::helperLog(body);
        });
    for (auto& th : threads) th.join();
    const std::string out = capture.finish();
    const std::string line = "[VelunorHelper] " + body + "\n";
    ASSERT_EQ(out.size(), line.size() * 200);
    for (size_t pos = 0; pos < out.size(); pos += line.size())
        EXPECT_EQ(out.compare(pos, line.size(), line), 0) << "at " << pos;
}

}  // namespace
