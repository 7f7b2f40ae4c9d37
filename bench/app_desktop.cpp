/*
 * Runs programs as a desktop user on a private X display and watches them there. ScratchDirectory
 * holds everything under one temporary directory. DesktopUser makes a home and a runtime directory
 * owned by an unprivileged account. DesktopProcess forks and execs a program under that identity
 * with its own environment and log, and stops it when destroyed. VirtualDesktop starts Xvfb and
 * trayer, talks to the display over xcb, waits for a process's tray icon to be embedded and
 * painted, and clicks or presses Escape through XTEST; PaintReport reads the steady-clock times a
 * program writes, one per line.
 */
#include "bench/app_desktop.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bench/bench_system.h"
#include "platform/process_handle.h"

// The inherited environment: passed on when a Launch gives none, and the base for trayer's.
extern char** environ;

namespace velunor::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t escapeKeysym = 0xff1b;
// The watch's check when no event came: what it finds is at most this late.
constexpr auto fallbackCheck = 1ms;

// Owns an xcb reply, which must be released with free(). A null reply, from an error or a closed
// connection, tests false.
template <typename Reply>
struct Freed {
    Reply* reply;
    ~Freed() { std::free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// The pointers point into texts, so texts must stay alive and unchanged until execve; the list
// ends with the null that execve expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// One 1 ms step of a polling wait: it throws what once the deadline has passed, and stops at once
// when the bench is interrupted.
void sleepUntilOrThrow(SteadyTime deadline, const std::string& what) {
    throwIfInterrupted();
    if (SteadyClock::now() >= deadline) throw BenchError(what);
    std::this_thread::sleep_for(1ms);
}

}  // namespace

double secondsBetween(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

// fixed(12.5, 2) gives "12.50".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A size that cannot be read is taken to mean the process is gone; 51200 KiB gives 50.0.
double residentMiB(pid_t pid) {
    const auto kib = platform::readResidentMemoryKiB(pid);
    if (!kib) throw BenchError("process " + std::to_string(pid) + " is gone");
    return static_cast<double>(*kib) / 1024.0;
}

// --- ScratchDirectory

ScratchDirectory::ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "velunor-appbench.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and makes the directory with mode 0700, which is
    // widened below.
    if (::mkdtemp(pattern.data()) == nullptr) throw BenchError("cannot make a scratch directory under /tmp");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);  // the desktop user's home lives below it
}

ScratchDirectory::~ScratchDirectory() {
    // Everything below it, including homes and logs, is removed with the bench; errors are ignored
    // because this is a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// --- DesktopUser

DesktopUser DesktopUser::make(const std::string& name, const fs::path& under, const std::string& label) {
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) throw BenchError("no user " + name);
    // Root is refused, so the setresuid in DesktopProcess always leaves the program under a
    // non-root account.
    if (entry->pw_uid == 0)
        throw BenchError("the application runs as a desktop user, not as root: pick another --user");
    // The paths are <under>/<label>/home and <under>/<label>/runtime, so two labels for the same
    // account stay apart.
    DesktopUser user{name, entry->pw_uid, entry->pw_gid, under / label / "home", under / label / "runtime"};
    fs::create_directories(user.home / ".config");
    fs::create_directories(user.home / ".cache");
    fs::create_directories(user.home / ".local" / "share");
    fs::create_directories(user.runtimeDir);
    ::chmod((under / label).c_str(), 0755);
    // lchown hands over links themselves rather than their targets. The iterator does not visit
    // home itself, so home and the runtime directory are handed over and closed to 0700 below.
    for (const auto& entry : fs::recursive_directory_iterator(user.home))
        if (::lchown(entry.path().c_str(), user.uid, user.gid) != 0)
            throw BenchError("cannot hand over " + entry.path().string());
    // XDG_RUNTIME_DIR has to be owned by the user with mode 0700, as the XDG base directory
    // specification requires.
    for (const auto& dir : {user.home, user.runtimeDir}) {
        if (::chown(dir.c_str(), user.uid, user.gid) != 0 || ::chmod(dir.c_str(), 0700) != 0)
            throw BenchError("cannot hand over " + dir.string());
    }
    return user;
}

// --- DesktopProcess

DesktopProcess::DesktopProcess(const Launch& launch) {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> argumentTexts{launch.executable};
    argumentTexts.insert(argumentTexts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> environmentTexts = launch.environment;
    auto argv = pointers(argumentTexts);
    auto envp = pointers(environmentTexts);
    // An empty environment in the Launch means the child inherits this process's environment.
    char** childEnvironment = launch.environment.empty() ? environ : envp.data();
    // There is room for 64 supplementary groups; getgrouplist fails when the user has more, and
    // otherwise sets groupCount to the real number.
    std::vector<gid_t> groups(64);
    int groupCount = static_cast<int>(groups.size());
    std::string home = "/";
    if (launch.user) {
        if (::getgrouplist(launch.user->name.c_str(), launch.user->gid, groups.data(), &groupCount) < 0)
            throw BenchError("too many groups for " + launch.user->name);
        home = launch.user->home.string();
    }
    // O_CLOEXEC keeps these descriptors out of the exec'd program, except for the copies dup2
    // makes onto 0 to 2, which do not carry the flag.
    const int log = ::open(launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) throw BenchError("cannot open " + launch.log.string());

    // The start time is taken just before the fork, so a time measured from it includes the fork
    // and the exec.
    startedAt_ = SteadyClock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A child inherits the parent's blocked signals and execve keeps them, so the mask is
        // cleared for the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();  // a session of its own, as the demo starts the application
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // A passed descriptor lands on 3, and close_range closes everything above the last one
        // kept, so the program holds only 0 to 2 and perhaps 3.
        if (launch.passedFd >= 0) ::dup2(launch.passedFd, 3);
        ::close_range(launch.passedFd >= 0 ? 4 : 3, ~0U, 0);
        if (launch.user) {
            // Groups, then gid, then uid, because once the uid is dropped the process may no
            // longer change its groups. Exit 126 marks a failed switch or chdir, and 127 a failed
            // execve.
            if (::setgroups(static_cast<size_t>(groupCount), groups.data()) != 0 ||
                ::setresgid(launch.user->gid, launch.user->gid, launch.user->gid) != 0 ||
                ::setresuid(launch.user->uid, launch.user->uid, launch.user->uid) != 0)
                ::_exit(126);
        }
        if (::chdir(home.c_str()) != 0) ::_exit(126);
        ::execve(launch.executable.c_str(), argv.data(), childEnvironment);
        ::_exit(127);
    }
    ::close(log);
    ::close(null);
    // A failed fork is reported only here, after the parent has closed its copies of the
    // descriptors.
    if (pid_ < 0) throw BenchError("cannot start " + launch.executable + ": " + std::strerror(errno));
}

// The child is reaped on the first check after it ends; after that, waitpid is not called again
// for a pid that may have been reused.
bool DesktopProcess::running() {
    if (reaped_) return false;
    const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_) reaped_ = true;
    return !reaped_;
}

void DesktopProcess::stop(std::chrono::milliseconds limit) {
    // A pid below 1 or an ended child does nothing. Otherwise SIGTERM is sent and checked every 5
    // ms up to limit, then SIGKILL and a blocking wait, so no zombie is left.
    if (pid_ < 1 || !running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = SteadyClock::now() + limit;
    while (running() && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
}

// Destruction waits up to 10 seconds for the program to end on SIGTERM before killing it.
DesktopProcess::~DesktopProcess() { stop(10s); }

// --- VirtualDesktop

VirtualDesktop::VirtualDesktop(const fs::path& directory) : directory_(directory) {
    // Xvfb writes its display number, followed by a newline, to the pipe's write end, which it
    // receives as descriptor 3 through -displayfd 3.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw BenchError("cannot make a pipe");
    xvfb_ = std::make_unique<DesktopProcess>(
        Launch{"/usr/bin/Xvfb",
               {"-displayfd", "3", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               nullptr,
               {},
               directory / "xvfb.log",
               pipe[1]});
    ::close(pipe[1]);
    // The parent's write end is already closed, so if Xvfb dies, read returns 0 instead of the
    // loop waiting out the 10 seconds.
    std::string number;
    const auto deadline = SteadyClock::now() + 10s;
    // Reads until a newline, end of file or 10 seconds; "99\n" becomes the display ":99", and an
    // empty result means Xvfb never wrote a number.
    while (number.empty() || number.back() != '\n') {
        pollfd wait{pipe[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        char text[16];
        const auto got = ::read(pipe[0], text, sizeof text);
        if (got <= 0) break;
        number.append(text, static_cast<size_t>(got));
    }
    ::close(pipe[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) throw BenchError("Xvfb did not start; see " + (directory / "xvfb.log").string());
    display_ = ":" + number;
    connect();

    // A bar along the top, as a menu bar would be, with the icons on its right: as the demo has it.
    std::vector<std::string> environment;
    // trayer gets this process's environment with DISPLAY replaced by the new display.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0) environment.emplace_back(*entry);
    environment.push_back("DISPLAY=" + display_);
    trayer_ = std::make_unique<DesktopProcess>(
        Launch{"/usr/bin/trayer",
               {"--edge",        "top",  "--align",   "right", "--widthtype",   "percent", "--width",           "100",
                "--height",      "28",   "--padding", "6",     "--SetDockType", "true",    "--SetPartialStrut", "true",
                "--transparent", "true", "--alpha",   "0",     "--tint",        "0xe4e4e7"},
               nullptr,
               environment,
               directory / "trayer.log"});
    // The constructor returns only once trayer's bar exists, so icons started afterwards have a
    // tray to go into.
    trayHost_ = findTrayHost(SteadyClock::now() + 10s);
}

// The connection is closed before the server stops; trayer, a client of Xvfb, is stopped first.
VirtualDesktop::~VirtualDesktop() {
    if (connection_) xcb_disconnect(connection_);
    if (trayer_) trayer_->stop(5s);
    if (xvfb_) xvfb_->stop(5s);
}

std::vector<std::string> VirtualDesktop::environment(const DesktopUser& user,
                                                     const std::vector<std::string>& extra) const {
    // A fixed environment rather than this process's: the program sees only the user's home, the
    // XDG directories under it and the private display, and is kept on the xcb platform.
    std::vector<std::string> result{"PATH=/usr/local/bin:/usr/bin:/bin",
                                    "USER=" + user.name,
                                    "LOGNAME=" + user.name,
                                    "HOME=" + user.home.string(),
                                    "XDG_CONFIG_HOME=" + (user.home / ".config").string(),
                                    "XDG_CACHE_HOME=" + (user.home / ".cache").string(),
                                    "XDG_DATA_HOME=" + (user.home / ".local" / "share").string(),
                                    "XDG_RUNTIME_DIR=" + user.runtimeDir.string(),
                                    "DISPLAY=" + display_,
                                    "QT_QPA_PLATFORM=xcb"};
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// Interns _NET_WM_PID, by which windows are matched to processes, and looks up Escape's keycode in
// the keyboard map. A display without XTEST or without that key stops the bench.
void VirtualDesktop::connect() {
    connection_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) throw BenchError("cannot connect to the display " + display_);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const char* name = "_NET_WM_PID";
    Freed<xcb_intern_atom_reply_t> atom{
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr)};
    if (!atom) throw BenchError("the display does not answer");
    netWmPid_ = atom->atom;
    const auto* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    if (!xtest || !xtest->present) throw BenchError("the display has no XTEST extension to click with");
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, escapeKeysym);
    // Only the first keycode bound to the keysym is used.
    if (codes && codes[0] != XCB_NO_SYMBOL) escapeKeycode_ = codes[0];
    std::free(codes);
    xcb_key_symbols_free(symbols);
    if (escapeKeycode_ == 0) throw BenchError("the display's keyboard has no Escape key");
}

// The tray host is ready once it owns the tray selection (before that, Qt finds no tray and the
// application would open its window instead). Its bar is the selection's owner's top-level window.
xcb_window_t VirtualDesktop::findTrayHost(SteadyTime deadline) {
    const std::string selection = "_NET_SYSTEM_TRAY_S0";
    Freed<xcb_intern_atom_reply_t> atom{xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, selection.size(), selection.c_str()), nullptr)};
    if (!atom) throw BenchError("the display does not answer");
    while (true) {
        Freed<xcb_get_selection_owner_reply_t> owner{
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom->atom), nullptr)};
        // Until some client owns the selection, the loop checks again every 1 ms until the
        // deadline.
        if (owner && owner->owner != XCB_NONE) {
            // The bar the icons are embedded in: trayer's top-level window holding the sockets.
            for (xcb_window_t window : children(root_)) {
                Freed<xcb_get_property_reply_t> cls{xcb_get_property_reply(
                    connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                    nullptr)};
                if (!cls) continue;
                const std::string value(static_cast<const char*>(xcb_get_property_value(cls.reply)),
                                        static_cast<size_t>(xcb_get_property_value_length(cls.reply)));
                // WM_CLASS holds two null-terminated strings, instance then class, so the compared
                // value is 13 bytes including both terminators.
                if (value == std::string("panel\0trayer\0", 13)) return window;
            }
        }
        sleepUntilOrThrow(deadline, "trayer did not start; see " + (directory_ / "trayer.log").string());
    }
}

std::vector<xcb_window_t> VirtualDesktop::children(xcb_window_t window) {
    Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr)};
    // An error or a vanished window gives an empty list.
    if (!tree) return {};
    const auto* first = xcb_query_tree_children(tree.reply);
    return std::vector<xcb_window_t>(first, first + xcb_query_tree_children_length(tree.reply));
}

std::optional<uint32_t> VirtualDesktop::windowPid(xcb_window_t window) {
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, netWmPid_, XCB_ATOM_CARDINAL, 0, 1), nullptr)};
    // Only a single 32-bit value counts; a window without _NET_WM_PID gives none.
    if (!reply || xcb_get_property_value_length(reply.reply) != 4) return std::nullopt;
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.reply));
}

// Painted: the window holds more than one colour. Until the program draws its icon, the window shows
// only the bar's plain background.
bool VirtualDesktop::painted(xcb_window_t window) {
    Freed<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
    if (!geometry || geometry->width == 0 || geometry->height == 0) return false;
    // Reads the whole window and compares every pixel with the first; the first pixel that differs
    // proves it was painted.
    Freed<xcb_get_image_reply_t> image{xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u),
        nullptr)};
    if (!image) return false;
    const auto* data = xcb_get_image_data(image.reply);
    const int length = xcb_get_image_data_length(image.reply);
    // 24 and 32 bit deep windows both hold 4 bytes a pixel; padding bits are masked off.
    const uint32_t mask = image->depth == 32 ? 0xffffffffu : 0x00ffffffu;
    uint32_t first = 0;
    // An image with one pixel or no data counts as not painted.
    for (int at = 0; at + 4 <= length; at += 4) {
        uint32_t pixel;
        std::memcpy(&pixel, data + at, 4);
        pixel &= mask;
        if (at == 0)
            first = pixel;
        else if (pixel != first)
            return true;
    }
    return false;
}

bool VirtualDesktop::viewable(xcb_window_t window) {
    Freed<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr)};
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

void VirtualDesktop::watch(xcb_window_t window, uint32_t events) {
    // The mask selected on each window is kept in watched_, so a request for bits already selected
    // sends nothing, and new bits are added to the old ones rather than replacing them.
    auto& selected = watched_[window];
    if ((selected | events) == selected) return;
    selected |= events;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &selected);
}

// Discards every event already queued, so the queue does not grow while nothing reads it.
void VirtualDesktop::drainEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
}

void VirtualDesktop::sync() {
    // A round trip: the server answers GetInputFocus only after handling every earlier request, so
    // fake input has been applied when this returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

VirtualDesktop::TrayIcon VirtualDesktop::waitForTrayIcon(pid_t pid, SteadyTime deadline) {
    // The icon window starts as a top-level window of the program; the tray host then reparents it
    // into a socket of its bar and maps it. Map and reparent notices of the bar's tree, the root's
    // new windows and the candidates themselves each trigger a check.
    constexpr uint32_t tree = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    watch(root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    // Every window already in the bar's tree is watched before any check, so a socket made or an
    // icon reparented later reports itself.
    std::vector<xcb_window_t> pending{trayHost_};
    while (!pending.empty()) {
        const xcb_window_t window = pending.back();
        pending.pop_back();
        watch(window, tree);
        for (xcb_window_t child : children(window)) pending.push_back(child);
    }
    xcb_flush(connection_);

    std::set<xcb_window_t> candidates;  // top-level windows made since, whose owner is not known yet
    std::set<xcb_window_t> ours;        // windows of pid
    auto insideTray = [this](xcb_window_t window) {
        // Walks up to 16 parents; reaching the bar means the window is embedded, and reaching the
        // root or a failed query means it is not.
        for (int depth = 0; depth < 16 && window != XCB_NONE && window != root_; ++depth) {
            if (window == trayHost_) return true;
            Freed<xcb_query_tree_reply_t> tree{
                xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr)};
            if (!tree) return false;
            window = tree->parent;
        }
        return false;
    };
    // Windows already on the root are candidates too, in case the program made its icon before the
    // watch began.
    for (xcb_window_t window : children(root_)) candidates.insert(window);
    TrayIcon icon;

    while (true) {
        throwIfInterrupted();
        // Times are taken at the start of the round that finds a state, before that round's events
        // are read.
        const SteadyTime seen = SteadyClock::now();
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The top bit of response_type marks an event sent by a client, so it is masked off.
            if ((event->response_type & 0x7f) == XCB_CREATE_NOTIFY) {
                const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                // A new top-level window becomes a candidate. A window made inside a watched tree,
                // such as a new socket of the bar, is watched in turn so that its own children are
                // reported too.
                if (created->parent == root_) {
                    candidates.insert(created->window);
                    watch(created->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
                } else if (watched_.count(created->parent)) {
                    watch(created->window, tree);
                }
            }
            std::free(event);
        }
        xcb_flush(connection_);
        for (auto it = candidates.begin(); it != candidates.end();) {
            // A candidate leaves the set as soon as its _NET_WM_PID can be read, whether it
            // belongs to pid or not; a candidate without the property yet is checked again next
            // round.
            if (const auto owner = windowPid(*it)) {
                if (static_cast<pid_t>(*owner) == pid) ours.insert(*it);
                it = candidates.erase(it);
            } else {
                ++it;
            }
        }
        // The icon is the first of our windows that is both viewable and inside the bar; mappedAt
        // is set once and does not move after that.
        if (icon.window == XCB_NONE) {
            for (xcb_window_t window : ours) {
                if (viewable(window) && insideTray(window)) {
                    icon.window = window;
                    icon.mappedAt = seen;
                    break;
                }
            }
        }
        if (icon.window != XCB_NONE && painted(icon.window)) {
            icon.shownAt = seen;
            return icon;
        }
        if (xcb_connection_has_error(connection_)) throw BenchError("the display closed the connection");
        if (seen >= deadline) throw BenchError("no tray icon of process " + std::to_string(pid) + " in time");
        // Sleeps until the display sends something or the fallback check is due.
        pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(fallbackCheck).count()));
    }
}

// The window's middle in root coordinates: a 24 × 24 icon whose top-left corner sits at (1200, 2)
// on the root gives (1212, 14).
std::pair<int, int> VirtualDesktop::centreOf(xcb_window_t window) {
    Freed<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)};
    if (!geometry) throw BenchError("window " + std::to_string(window) + " is gone");
    Freed<xcb_translate_coordinates_reply_t> at{xcb_translate_coordinates_reply(
        connection_,
        xcb_translate_coordinates(connection_, window, root_, static_cast<int16_t>(geometry->width / 2),
                                  static_cast<int16_t>(geometry->height / 2)),
        nullptr)};
    if (!at) throw BenchError("window " + std::to_string(window) + " is gone");
    return {at->dst_x, at->dst_y};
}

void VirtualDesktop::fakeInput(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
    // XTEST input at the current server time; the root coordinates count only for pointer motion.
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
}

void VirtualDesktop::movePointer(int x, int y) {
    fakeInput(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    sync();
    drainEvents();
}

SteadyTime VirtualDesktop::click(int x, int y) {
    movePointer(x, y);
    // The time is taken after the pointer has arrived and before the press is sent, so it is the
    // earliest moment the program could see the click; the press and the release go out in one
    // flush.
    const SteadyTime at = SteadyClock::now();
    fakeInput(XCB_BUTTON_PRESS, 1);
    fakeInput(XCB_BUTTON_RELEASE, 1);
    xcb_flush(connection_);
    drainEvents();
    return at;
}

void VirtualDesktop::pressEscape() {
    // Uses the keycode found in connect(); sync returns only once both events have reached the
    // server.
    fakeInput(XCB_KEY_PRESS, escapeKeycode_);
    fakeInput(XCB_KEY_RELEASE, escapeKeycode_);
    sync();
    drainEvents();
}

// True only when a top-level window carrying the process's _NET_WM_PID is viewable.
bool VirtualDesktop::showsTopLevelOf(pid_t pid) {
    for (xcb_window_t window : children(root_)) {
        const auto owner = windowPid(window);
        if (owner && static_cast<pid_t>(*owner) == pid && viewable(window)) return true;
    }
    drainEvents();
    return false;
}

// --- PaintReport

std::vector<int64_t> PaintReport::read() const {
    // A missing file reads as no lines. Blank lines are skipped, and any other line that stoll
    // cannot parse stops the bench.
    std::ifstream file(path_);
    std::vector<int64_t> times;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        try {
            times.push_back(std::stoll(line));
        } catch (const std::exception&) {
            throw BenchError("a malformed line in " + path_.string() + ": " + line);
        }
    }
    return times;
}

std::size_t PaintReport::count() const { return read().size(); }

// Rereads the whole file every 200 µs until line index, counted from 0, exists. The stored
// nanoseconds become a SteadyTime so they compare directly with SteadyClock::now() here.
SteadyTime PaintReport::waitForLine(std::size_t index, SteadyTime deadline) const {
    while (true) {
        const auto times = read();
        if (times.size() > index) return SteadyTime(std::chrono::nanoseconds(times[index]));
        throwIfInterrupted();
        if (SteadyClock::now() >= deadline) throw BenchError("no paint reported in " + path_.string() + " in time");
        std::this_thread::sleep_for(200us);
    }
}

}  // namespace velunor::bench
