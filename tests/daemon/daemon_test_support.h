// Running the test build of the daemon as a process: its shared state and endpoint directories, a
// bundle staged around it and the test client, a stand-in host, and the client's requests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device_table.h"
#include "platform/standin_host.h"
#include "platform/unique_fd.h"
#include "shared/helper_protocol.h"
#include "shared/protocol_coding.h"
#include "standin/host_layout.h"
#include "system/camera_detection_engine.h"
#include "tests/standin/standin_test_support.h"
#include "tests/support/root_requirement.h"

extern char** environ;

namespace velunor::daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::testing::CommandResult;
using standin::testing::eventually;
using standin::testing::pidLine;
using standin::testing::readText;
using standin::testing::runCommand;

inline const std::string machService = "app.velunor.helper";

inline fs::path runtimeDirectory() { return VELUNOR_DAEMON_TEST_RUNTIME; }
inline fs::path stateDirectory() { return runtimeDirectory() / "state"; }
inline fs::path transportDirectory() { return runtimeDirectory() / "xpc"; }
inline fs::path stateFile() { return stateDirectory() / "hold-state.json"; }
inline fs::path heartbeatFile() { return stateDirectory() / "helper-heartbeat"; }

// The test daemon's state and endpoint directories are fixed at build time, so the process tests
// take turns on them, also across test processes, and each turn starts without either.
class RuntimeTurn {
public:
    RuntimeTurn() {
        fs::create_directories(runtimeDirectory());
        fd_.reset(::open((runtimeDirectory() / ".turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
        fs::remove_all(stateDirectory());
        fs::remove_all(transportDirectory());
    }

private:
    platform::UniqueFd fd_;
};

// A root-owned 0755 directory under /tmp, where identity notes count; removed afterwards.
class TempDirectory {
public:
    TempDirectory() {
        char pattern[] = "/tmp/velunor-daemon-test-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// Velunor.app with the test client as its application and the test daemon in its helper tools.
struct StagedBundle {
    explicit StagedBundle(const fs::path& root) : app(root / "Velunor.app") {
        fs::create_directories(app / "Contents");
        std::ofstream(app / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>app.velunor.mac</string></dict></plist>";
        copyExecutable(VELUNOR_TEST_CLIENT, client());
        copyExecutable(VELUNOR_TEST_DAEMON, daemon());
    }
    fs::path client() const { return app / "Contents" / "MacOS" / "Velunor"; }
    fs::path daemon() const { return app / "Contents" / "Library" / "PrivilegedHelperTools" / "VelunorHelper"; }

    fs::path app;
};

// The daemon's job for a launchd, from the job template.
inline std::string daemonJob(const fs::path& program, const fs::path& log) {
    std::string text = readText(fs::path(VELUNOR_SOURCE_DIR) / "helper" / "launchd-job-template.plist");
    const std::map<std::string, std::string> values = {
        {"@LABEL@", machService}, {"@MACH_SERVICE@", machService}, {"@PROGRAM@", program}, {"@LOG_PATH@", log}};
    for (const auto& [placeholder, value] : values) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

// A child with the given environment, standard output and error appended to `log`.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const fs::path& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const {
        if (pid_ > 0 && !status_) ::kill(pid_, number);
    }
    // The exit status, 128 + the signal for a child that a signal ended; none while it runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        eventually(
            [&] {
                int status = 0;
                if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return status_.has_value();
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeout);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline std::vector<std::string> logLines(const fs::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline int countLines(const fs::path& log, const std::string& prefix) {
    int count = 0;
    for (const auto& line : logLines(log)) count += line.starts_with(prefix) ? 1 : 0;
    return count;
}

// One request of the client at `client`; the reply on standard output.
inline CommandResult clientRequest(const fs::path& client, HelperMessage message,
                                   std::vector<std::string> argument = {}) {
    std::vector<std::string> argv = {client.string(), "--dir", transportDirectory().string(), "request",
                                     std::to_string(static_cast<int>(message))};
    argv.insert(argv.end(), argument.begin(), argument.end());
    return runCommand(argv);
}

template <typename T>
T decodedReply(const fs::path& client, HelperMessage message, std::vector<std::string> argument = {}) {
    const CommandResult result = clientRequest(client, message, std::move(argument));
    EXPECT_EQ(result.status, 0) << result.err;
    return decodeProtocolJSON<T>(result.out);
}

// The descriptor number under which a child finds an endpoint directory it was handed: it reaches
// the socket through /proc/self/fd/<number>/, whatever lies above the directory.
inline constexpr int handedDirectoryFd = 100;
inline std::string handedDirectory() { return "/proc/self/fd/" + std::to_string(handedDirectoryFd); }

// Runs a command as another user: the prefix for a child's arguments.
inline std::vector<std::string> asUser(uid_t uid) {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
}

// A client process whose standard input the test holds: it runs until end() or destruction. Run
// as another user, it is handed the endpoint directory (handedDirectory()).
class StdinChild {
public:
    StdinChild(std::vector<std::string> argv, const std::vector<std::string>& prefix = {}) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        platform::UniqueFd childInput(input[0]);
        stdin_.reset(input[1]);
        if (::pipe2(output, O_CLOEXEC) != 0) return;
        stdout_.reset(output[0]);
        platform::UniqueFd childOutput(output[1]);
        const platform::UniqueFd directory(::open(transportDirectory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
        if (directory.valid()) posix_spawn_file_actions_adddup2(&actions, directory.get(), handedDirectoryFd);
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~StdinChild() { end(); }
    StdinChild(const StdinChild&) = delete;
    StdinChild& operator=(const StdinChild&) = delete;

    pid_t pid() const { return pid_; }

    // True once the child has written a line that starts with `prefix`, within `timeout`.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        eventually(
            [&] {
                pollfd fd{stdout_.get(), POLLIN, 0};
                char buffer[256];
                if (::poll(&fd, 1, 0) == 1) {
                    const ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
                    if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
                    if (n == 0) return true;
                }
                return hasLine(prefix);
            },
            timeout);
        return hasLine(prefix);
    }
    const std::string& output() const { return output_; }

    // Closes its input: the child sees it end and exits (killed when it does not within 5 s). What
    // it wrote last is then in output().
    void end() {
        stdin_.reset();
        if (pid_ > 0) {
            if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            char buffer[256];
            pollfd fd{stdout_.get(), POLLIN, 0};
            while (::poll(&fd, 1, 1000) == 1) {
                const ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                output_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        pid_ = -1;
    }

private:
    bool hasLine(const std::string& prefix) const {
        return output_.starts_with(prefix) || output_.find("\n" + prefix) != std::string::npos;
    }

    pid_t pid_ = -1;
    platform::UniqueFd stdin_;
    platform::UniqueFd stdout_;
    std::string output_;
};

// A presence connection held by a client process (as another user after `prefix`) until end()
// or destruction.
class PresenceClient {
public:
    explicit PresenceClient(const fs::path& client, const std::vector<std::string>& prefix = {})
        : child_({client.string(), "--dir", prefix.empty() ? transportDirectory().string() : handedDirectory(),
                  "presence"},
                 prefix) {}

    // True once the daemon answered beginPresence:.
    bool waitUntilPresent() { return child_.waitForLine("present"); }
    // Closes the connection: the client sees its input end and exits.
    void end() { child_.end(); }

private:
    StdinChild child_;
};

// A stand-in host in a directory of its own, with nobody at the console.
class StandinHost {
public:
    explicit StandinHost(fs::path root) : layout_{std::move(root)} {}

    CommandResult start() {
        // launchd outlives the start command; as its subreaper this process reaps it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        return standin({"start", "--host", layout_.root.string(), "--user-uid", "none", "--throttle-ms", "100"});
    }
    CommandResult stop() {
        auto result = standin::testing::stopStandinHost(layout_.root);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
        return result;
    }

    // A frame could be captured from every camera daemon.
    bool capturesFrames() {
        return standin({"probe", "--host", layout_.root.string(), "--timeout-ms", "500"}).status == 0;
    }

    // Every input device with a settable mute has this mute state.
    bool inputsMuted(bool muted) {
        std::string error;
        auto table = platform::readAudioDeviceTable(platform::audioDeviceTablePath(layout_.root), error);
        if (!table) return false;
        int inputs = 0;
        for (const auto& device : table->devices) {
            if (device.inputChannels == 0 || !device.settable) continue;
            ++inputs;
            if (device.muted != muted) return false;
        }
        return inputs > 0;
    }

    // A bootout is answered once the job has exited, which may take its exit timeout (20 s unless the
    // job file says otherwise), so give such calls a `timeout` above it.
    CommandResult launchctl(std::vector<std::string> args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        args.insert(args.begin(), (layout_.bin() / "launchctl").string());
        return runCommand(args, timeout);
    }
    std::optional<pid_t> pidOf(const std::string& target) {
        auto printed = launchctl({"print", target});
        if (printed.status != 0) return std::nullopt;
        return pidLine(printed.out);
    }

    const standin::HostLayout& layout() const { return layout_; }

private:
    CommandResult standin(std::vector<std::string> args) {
        args.insert(args.begin(), standin::testing::toolPath("velunor-standin").string());
        return runCommand(args);
    }

    standin::HostLayout layout_;
};

// Reads one line of the log that starts with `prefix` within `timeout`.
inline std::optional<std::string> waitForLine(const fs::path& log, const std::string& prefix,
                                              std::chrono::milliseconds timeout = 10s) {
    std::optional<std::string> found;
    eventually(
        [&] {
            for (const auto& line : logLines(log)) {
                if (line.starts_with(prefix)) found = line;
            }
            return found.has_value();
        },
        timeout);
    return found;
}

inline const std::string logPrefix = "[VelunorHelper] ";
inline const std::string jobTarget = "system/" + machService;

// The test daemon staged in a bundle, started by a stand-in launchd from its job, and asked through
// the test client inside the bundle.
class DaemonUnderLaunchd : public ::testing::Test {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("the daemon and the stand-in host run as root");
        turn_.emplace();
        bundle_.emplace(temp_.path());
        log_ = temp_.path() / "helper.log";
        host_.emplace(temp_.path() / "host");
        const auto started = host_->start();
        ASSERT_EQ(started.status, 0) << started.out << started.err;
        hostStarted_ = true;
    }

    void TearDown() override {
        if (!hostStarted_) return;
        host_->launchctl({"bootout", jobTarget}, std::chrono::seconds(60));
        const auto stopped = host_->stop();
        EXPECT_EQ(stopped.status, 0) << stopped.err;
    }

    // Loads the daemon's job into the system domain, as the installer does, and waits for it to serve.
    void bootstrapDaemon() {
        const fs::path job = temp_.path() / (machService + ".plist");
        std::ofstream(job) << daemonJob(bundle_->daemon(), log_);
        const auto loaded = host_->launchctl({"bootstrap", "system", job.string()});
        ASSERT_EQ(loaded.status, 0) << loaded.err;
        ASSERT_TRUE(waitForLine(log_, logPrefix + "helper started pid=")) << readText(log_);
    }

    template <typename T>
    T ask(HelperMessage message, std::vector<std::string> argument = {}) {
        return decodedReply<T>(bundle_->client(), message, std::move(argument));
    }
    HoldState state() { return ask<HoldState>(HelperMessage::currentState); }

    // The hold request the tool makes for the built-in camera: detection, then what it resolved.
    HoldRequest builtInHoldRequest() {
        const auto detection = ask<DetectionResult>(HelperMessage::detectTargets);
        HoldRequest request;
        request.cameraID = detection.selectedCameraID.value_or("");
        request.kind = CameraKind::builtIn;
        request.targets = detection.resolvedTargets;
        request.correlationSnapshot = CameraDetectionEngine::makeCorrelationSnapshot(detection.serviceStates);
        return request;
    }
    OperationResult hold(const HoldRequest& request) {
        return ask<OperationResult>(HelperMessage::hold, {"--data", makeProtocolEncoder().encode(request)});
    }
    OperationResult holdBuiltInCamera() { return hold(builtInHoldRequest()); }

    int restoresForLastClient() {
        return countLines(log_, logPrefix + "controlling app gone — restoring all protection");
    }

    std::optional<RuntimeTurn> turn_;
    TempDirectory temp_;
    std::optional<StagedBundle> bundle_;
    std::optional<StandinHost> host_;
    bool hostStarted_ = false;
    fs::path log_;
};

}  // namespace velunor::daemontest
