// What is installed of the daemon on this machine, as the installer finds it and the model shows it.
// A plain value below the client and the installer, so that what the screens read of it brings
// neither with it.
#pragma once

#include <optional>
#include <string>

namespace velunor {

struct LocalHelperInstallStatus {
    bool binaryInstalled = false;
    bool plistInstalled = false;
    bool launchdLoaded = false;
    bool launchdDisabled = false;
    bool sourceBinaryAvailable = false;
    bool binaryCurrent = false;
    // launchd runs the job by another definition than the one this bundle installs: its program,
    // arguments, Mach service, output paths, run at load or keep alive differ.
    bool launchdJobOutdated = false;
    // The build identity of the daemon this bundle carries (platform/build_identity.h); none when it
    // carries none. A daemon that answers with another runs some other program.
    std::optional<std::string> sourceBuildID = std::nullopt;

    bool operator==(const LocalHelperInstallStatus&) const = default;
};

}  // namespace velunor
