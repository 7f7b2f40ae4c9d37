// What is installed of the daemon on this machine, as the installer finds it and the model shows it.
// A plain value below the client and the installer, so that what the screens read of it brings
// neither with it.
#pragma once

namespace velunor {

struct LocalHelperInstallStatus {
    bool binaryInstalled = false;
    bool plistInstalled = false;
    bool launchdLoaded = false;
    bool launchdDisabled = false;
    bool sourceBinaryAvailable = false;
    bool binaryCurrent = false;

    bool operator==(const LocalHelperInstallStatus&) const = default;
};

}  // namespace velunor
