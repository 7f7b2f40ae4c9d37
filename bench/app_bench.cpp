#include "bench/app_bench.h"

#include <unistd.h>

#include <cstdlib>

#include "bench/bench_system.h"

namespace velunor::bench {

namespace fs = std::filesystem;

namespace {

// The application the demo placed ($VELUNOR_DEMO_APPS, else /opt/velunor-demo): in a bundle only root
// can change, the one copy the daemon accepts as its client. Else this build's.
fs::path defaultApplication() {
    // An empty VELUNOR_DEMO_APPS counts as unset. The placed copy is chosen only when it exists
    // and this process may execute it; otherwise the bundle directory built into the bench is
    // used.
    const char* apps = std::getenv("VELUNOR_DEMO_APPS");
    const fs::path placed = fs::path(apps != nullptr && *apps != '\0' ? apps : "/opt/velunor-demo") / "Velunor.app" /
                            "Contents" / "MacOS" / "Velunor";
    if (::access(placed.c_str(), X_OK) == 0) return placed;
    return fs::path(VELUNOR_BENCH_BUNDLE_DIR) / "Contents" / "MacOS" / "Velunor";
}

}  // namespace

// The --app default is worked out when the flags are declared, so the placed copy is looked for at
// that moment.
void addAppBenchFlags(Flags& flags) {
    addSystemFlags(flags);
    flags
        .option("app", "PATH", defaultApplication().string(),
                "the application: that of the bundle the demo placed ($VELUNOR_DEMO_APPS or /opt/velunor-demo) "
                "when there, else this build's")
        .option("floor", "PATH", VELUNOR_BENCH_APP_FLOOR, "the minimal Qt tray program the figures are set against")
        .option("user", "NAME", "nobody", "the unprivileged account both programs run as")
        .toggle("no-daemon", "run the application with the daemon absent (no stand-in host is needed)");
}

AppBench::AppBench(const Flags& flags) : application_(flags.text("app")), floor_(flags.text("floor")) {
    // A missing or non-executable program stops the bench before anything is made, with a hint to
    // build.
    for (const auto& program : {application_, floor_})
        if (::access(program.c_str(), X_OK) != 0) throw BenchError("no program at " + program + ": build first");
    applicationName_ = fs::path(application_).filename().string();
    floorName_ = fs::path(floor_).filename().string();
    // With --no-daemon, host_ stays empty, so start() passes no VELUNOR_STANDIN_HOST.
    if (flags.isOn("no-daemon")) {
        daemon_ = "with the daemon absent";
    } else {
        // Only that the daemon answers: the application finds it by the endpoint built into it, whatever
        // the daemon's job is called.
        host_ = flags.text("host");
        // velunorctl status gets 10 seconds; a timeout or a nonzero exit stops the bench before
        // any desktop is started.
        const auto status = timeRun(flags.text("velunorctl"), {"status"}, 10.0);
        if (status.result.timedOut || status.result.terminationStatus != 0)
            throw BenchError("the daemon does not answer velunorctl status (" + describeFailure(status.result) +
                             "): bring the system up with ./scripts/velunor run, or pass --no-daemon");
        daemon_ = "against the daemon under the stand-in host " + host_->string();
    }
    // The floor is copied where the desktop user can run it whatever the build tree's modes.
    const fs::path floorCopy = scratch_.path() / "floor" / floorName_;
    fs::create_directories(floorCopy.parent_path());
    // The directory is opened to 0755 so the unprivileged user can reach the copy.
    fs::permissions(floorCopy.parent_path(), fs::perms(0755));
    fs::copy_file(floor_, floorCopy);
    floor_ = floorCopy.string();
    // Both programs run as the same account, but each gets its own home and runtime directory,
    // under the labels application and floor, so they share no settings or caches.
    appUser_ = DesktopUser::make(flags.text("user"), scratch_.path(), "application");
    floorUser_ = DesktopUser::make(flags.text("user"), scratch_.path(), "floor");
    // The desktop starts last, so a failed daemon check or copy leaves no Xvfb running.
    desktop_ = std::make_unique<VirtualDesktop>(scratch_.path());
}

const std::string& AppBench::name(Program program) const {
    return program == Program::application ? applicationName_ : floorName_;
}

fs::path AppBench::home(Program program) const { return user(program).home; }

fs::path AppBench::paintReportPath(Program program) const { return home(program) / "paint-times"; }

std::unique_ptr<DesktopProcess> AppBench::start(Program program, const std::vector<std::string>& extra) {
    std::error_code ignored;
    // The old report is removed first so that a reader sees only this run's lines; a missing file
    // is not an error.
    fs::remove(paintReportPath(program), ignored);
    // The extra entries end up after the desktop's own environment, the paint file and the host.
    std::vector<std::string> environment{"VELUNOR_PANEL_PAINT_FILE=" + paintReportPath(program).string()};
    if (host_) environment.push_back("VELUNOR_STANDIN_HOST=" + host_->string());
    environment.insert(environment.end(), extra.begin(), extra.end());
    const auto& who = user(program);
    // The program gets no arguments, and its output goes to output.log in its label directory,
    // next to its home.
    return std::make_unique<DesktopProcess>(Launch{program == Program::application ? application_ : floor_,
                                                   {},
                                                   &who,
                                                   desktop_->environment(who, environment),
                                                   who.home.parent_path() / "output.log"});
}

std::string AppBench::setting() const {
    return applicationName_ + " (" + application_ + ") as " + appUser_.name + ", " + daemon_ + "; floor " + floorName_ +
           "; display " + desktop_->display() + " (Xvfb) with trayer";
}

}  // namespace velunor::bench
