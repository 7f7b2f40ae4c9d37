// velunor-demo-install install|uninstall|status --bundle <Velunor.app>
// Installs, removes or describes the daemon carried by a bundle, through the application's
// installer and scripts, with that bundle's Info.plist as the configuration. The places it may
// install to are this build's: the product's own, or, in a test build that sets
// VELUNOR_INSTALL_PLACES_ROOT and VELUNOR_INSTALL_PLACES_LABEL, the same under that root (earlier
// installations too, under <root>/legacy).
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/service/admin_runner.h"
#include "app/service/smjobbless_installer.h"
#include "platform/bundle_info.h"

namespace {

int usage() {
    std::cerr << "usage: velunor-demo-install install|uninstall|status --bundle <Velunor.app>\n";
    return 64;
}

velunor::HelperInstallPlaces thisBuildsPlaces() {
#ifdef VELUNOR_INSTALL_PLACES_ROOT
    return velunor::HelperInstallPlaces::relocated(VELUNOR_INSTALL_PLACES_ROOT, VELUNOR_INSTALL_PLACES_LABEL);
#else
    return velunor::HelperInstallPlaces::product();
#endif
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
    if (argc != 4 || std::string_view(argv[2]) != "--bundle") return usage();
    const std::string command = argv[1];
    const std::filesystem::path bundle = std::filesystem::absolute(argv[3]).lexically_normal();
    const auto info = readBundleInfo(bundle);
    if (!info) {
        std::cerr << "Cannot read " << (bundle / "Contents" / "Info.plist").string() << "\n";
        return 1;
    }
    SMJobBlessInstaller installer(HelperConfigurationValues(*info), bundle,
                                  std::make_shared<PkexecAdministratorRunner>(), systemProcessRunner(),
                                  SMJobBlessInstaller::systemScriptTools(), thisBuildsPlaces());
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
