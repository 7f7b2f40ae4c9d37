// A desktop of the application benches' own: a virtual X display with a tray host along the top (as
// scripts/demo sets it up), the programs measured in it as an unprivileged user, and an X connection
// that watches the tray and clicks like a person. Times are of the monotonic clock
// (std::chrono::steady_clock), which the programs measured report their paints on too.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velunor::bench {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

double secondsBetween(SteadyTime from, SteadyTime to);

// A directory of its own under /tmp that everyone may enter; removed with its contents.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The account the programs run as, with a home of its own under a scratch directory.
struct DesktopUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home;        // owned by the user
    std::filesystem::path runtimeDir;  // XDG_RUNTIME_DIR, 0700

    // Looks the account up and makes its home as <under>/<label>; throws for root or an unknown name.
    static DesktopUser make(const std::string& name, const std::filesystem::path& under, const std::string& label);
};

// How to start a program: as user with exactly environment, or (no user) as this process with its
// environment; its output appended to log; passedFd, when given, becomes its descriptor 3.
struct Launch {
    std::string executable;
    std::vector<std::string> arguments;
    const DesktopUser* user = nullptr;
    std::vector<std::string> environment;
    std::filesystem::path log;
    int passedFd = -1;
};

// A started program. It is stopped (SIGTERM, then SIGKILL) when the object goes.
class DesktopProcess {
public:
    explicit DesktopProcess(const Launch& launch);
    ~DesktopProcess();
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Taken just before the process was forked.
    SteadyTime startedAt() const { return startedAt_; }
    bool running();
    // SIGTERM, up to limit for the exit, then SIGKILL; returns once it is reaped.
    void stop(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    SteadyTime startedAt_;
};

// Xvfb and trayer, started as the demo starts them, and the X connection that drives them.
class VirtualDesktop {
public:
    // The display's processes log to files in directory.
    explicit VirtualDesktop(const std::filesystem::path& directory);
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    const std::string& display() const { return display_; }
    // The environment a program of user gets on this desktop, as the demo gives it, plus extra.
    std::vector<std::string> environment(const DesktopUser& user, const std::vector<std::string>& extra) const;

    struct TrayIcon {
        xcb_window_t window = 0;
        SteadyTime mappedAt;  // viewable inside the tray host
        SteadyTime shownAt;   // and its icon drawn
    };
    // Waits until a window of process pid is viewable inside the tray host (the icon window and every
    // window above it are mapped) and holds more than one colour (the program has drawn its icon into
    // it). Each time is when the check that found it began: the watch is driven by the X server's
    // notices of new, reparented and mapped windows, and checks every millisecond besides (a paint
    // sends no notice), so a time is at most that late.
    TrayIcon waitForTrayIcon(pid_t pid, SteadyTime deadline);

    // The middle of a window on the screen.
    std::pair<int, int> centreOf(xcb_window_t window);
    // Moves the pointer there through XTEST and waits until the server has it.
    void movePointer(int x, int y);
    // Moves the pointer there, then presses and releases the first button through XTEST. Returns
    // the time just before the press was sent.
    SteadyTime click(int x, int y);
    void pressEscape();
    // Whether a top-level window of pid (a popup, a panel) is viewable.
    bool showsTopLevelOf(pid_t pid);

private:
    void connect();
    xcb_window_t findTrayHost(SteadyTime deadline);
    std::optional<uint32_t> windowPid(xcb_window_t window);
    bool viewable(xcb_window_t window);
    bool painted(xcb_window_t window);
    std::vector<xcb_window_t> children(xcb_window_t window);
    void watch(xcb_window_t window, uint32_t events);
    void drainEvents();
    void sync();
    void fakeInput(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);

    std::unique_ptr<DesktopProcess> xvfb_;
    std::unique_ptr<DesktopProcess> trayer_;
    std::string display_;
    std::filesystem::path directory_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t trayHost_ = 0;
    xcb_atom_t netWmPid_ = 0;
    uint8_t escapeKeycode_ = 0;
    std::map<xcb_window_t, uint32_t> watched_;  // the event masks selected so far
};

// The lines a program appends to its paint report (VELUNOR_PANEL_PAINT_FILE): monotonic
// nanoseconds, one per first paint after a show.
class PaintReport {
public:
    explicit PaintReport(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    std::size_t count() const;
    // Waits (polling every 200 us) for line index (0-based) and returns its time.
    SteadyTime waitForLine(std::size_t index, SteadyTime deadline) const;

private:
    std::vector<int64_t> read() const;
    std::filesystem::path path_;
};

// The VmRSS of pid in MiB; throws when the process is gone.
double residentMiB(pid_t pid);

// "12.3" with the given number of decimals.
std::string fixed(double value, int decimals);

}  // namespace velunor::bench
