// velunor-demo-install install|uninstall|status --bundle <Velunor.app> [--legacy-root <dir>]
// Installs, removes or describes the daemon carried by a bundle, through the application's
// installer and scripts, with that bundle's Info.plist as the configuration. With --legacy-root the
// earlier installations that install and removal clean up are looked for under that directory
// instead of the machine's own paths (for a run that must stay inside its own directory).
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/service/admin_runner.h"
#include "app/service/smjobbless_installer.h"
#include "platform/bundle_info.h"
#include "platform/process_tools.h"

namespace {

int usage() {
    std::cerr << "usage: velunor-demo-install install|uninstall|status --bundle <Velunor.app> [--legacy-root <dir>]\n";
    return 64;
}

std::vector<velunor::HelperInstallIdentity> legacyIdentitiesUnder(const std::filesystem::path& root) {
    auto identities = velunor::HelperInstallIdentity::legacyIdentities();
    for (auto& identity : identities) {
        for (std::string* path :
             {&identity.installPath, &identity.launchdPlistPath, &identity.logPath, &identity.stateDirectoryPath}) {
            *path = (root / std::filesystem::path(*path).relative_path()).string();
        }
    }
    return identities;
}

std::optional<velunor::platform::InfoDictionary> readBundleInfo(const std::filesystem::path& bundle) {
    std::ifstream file(bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return velunor::platform::InfoDictionary::parse(bytes.str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velunor;
    const bool legacyRootGiven = argc == 6 && std::string_view(argv[4]) == "--legacy-root";
    if ((argc != 4 && !legacyRootGiven) || std::string_view(argv[2]) != "--bundle") return usage();
    const std::string command = argv[1];
    const std::filesystem::path bundle = std::filesystem::absolute(argv[3]).lexically_normal();
    const auto info = readBundleInfo(bundle);
    if (!info) {
        std::cerr << "Cannot read " << (bundle / "Contents" / "Info.plist").string() << "\n";
        return 1;
    }
    SMJobBlessInstaller installer(HelperConfigurationValues(*info), bundle,
                                  std::make_shared<PkexecAdministratorRunner>(), systemProcessRunner(),
                                  platform::processToolPaths().launchctl,
                                  legacyRootGiven ? legacyIdentitiesUnder(std::filesystem::absolute(argv[5]))
                                                  : HelperInstallIdentity::legacyIdentities());
    try {
        if (command == "install") {
            installer.install();
        } else if (command == "uninstall") {
            installer.uninstall();
        } else if (command != "status") {
            return usage();
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    const auto status = installer.localInstallStatus();
    std::cout << "binaryInstalled=" << status.binaryInstalled << " plistInstalled=" << status.plistInstalled
              << " launchdLoaded=" << status.launchdLoaded << " launchdDisabled=" << status.launchdDisabled
              << " binaryCurrent=" << status.binaryCurrent << "\n";
    return 0;
}
