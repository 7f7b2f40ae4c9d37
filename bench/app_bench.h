// What the application benches share: their flags, the daemon they run against (or its absence), a
// desktop of their own, and the two programs they compare, the application and the floor, each
// started as the desktop user with a home of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/app_desktop.h"
#include "bench/bench_flags.h"

namespace velunor::bench {

// --app, --floor, --user, --no-daemon, and --host / --velunorctl.
void addAppBenchFlags(Flags& flags);

enum class Program { application, floor };

class AppBench {
public:
    // Checks the daemon (unless --no-daemon), then starts the desktop.
    explicit AppBench(const Flags& flags);

    VirtualDesktop& desktop() { return *desktop_; }
    const std::string& name(Program program) const;
    // Where the program's paint report goes (in its home; removed by start()).
    std::filesystem::path paintReportPath(Program program) const;
    std::filesystem::path home(Program program) const;
    // Starts the program in the desktop with its paint report and extra environment.
    std::unique_ptr<DesktopProcess> start(Program program, const std::vector<std::string>& extra = {});
    // One line on what runs where, for the head of the output.
    std::string setting() const;

private:
    const DesktopUser& user(Program program) const { return program == Program::application ? appUser_ : floorUser_; }

    ScratchDirectory scratch_;
    std::string application_;
    std::string floor_;
    std::string applicationName_;
    std::string floorName_;
    std::optional<std::filesystem::path> host_;  // none: the daemon is absent
    std::string daemon_;
    DesktopUser appUser_;
    DesktopUser floorUser_;
    std::unique_ptr<VirtualDesktop> desktop_;
};

}  // namespace velunor::bench
