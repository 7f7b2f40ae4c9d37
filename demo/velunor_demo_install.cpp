// velunor-demo-install install|uninstall|status --bundle <Velunor.app>
// velunor-demo-install paths --bundle <Velunor.app> [--transport-directory <dir>]
// Installs, removes or describes the daemon carried by a bundle, through the application's
// installer and scripts, with that bundle's Info.plist as the configuration. The places it may
// install to are this build's: the product's own, or, in a test build that sets
// VELUNOR_INSTALL_PLACES_ROOT and VELUNOR_INSTALL_PLACES_LABEL, the same under that root (earlier
// installations too, under <root>/legacy).
// `paths` lists what an installed, running daemon puts on the machine, one "file PATH" or "tree PATH"
// a line, so that whoever installed it can tell afterwards what it made; --transport-directory names
// where a build that moved the daemon's socket puts it.
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "app/service/admin_runner.h"
#include "app/service/helper_scripts.h"
#include "app/service/smjobbless_installer.h"
#include "platform/bundle_info.h"
#include "platform/process_tools.h"
#include "platform/transport.h"

namespace {

int usage() {
    std::cerr << "usage: velunor-demo-install install|uninstall|status --bundle <Velunor.app>\n"
                 "       velunor-demo-install paths --bundle <Velunor.app> [--transport-directory <dir>]\n";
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

// The daemon's files, its state directory and its endpoint, all checked as the installer checks them.
int printPaths(const velunor::HelperConfigurationValues& configuration,
               const std::filesystem::path& transportDirectory) {
    using namespace velunor;
    const auto identity = HelperInstallIdentity::current(configuration);
    const auto socket = platform::TransportEndpoint{transportDirectory, identity.machServiceName}.socketPath();
    try {
        validateInstallIdentity(identity);
        if (!socket) throw std::invalid_argument("the Mach service name cannot name a socket");
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    std::cout << "file " << identity.installPath << "\n"
              << "file " << identity.launchdPlistPath << "\n"
              << "file " << identity.logPath << "\n"
              << "tree " << identity.stateDirectoryPath << "\n"
              << "file " << socket->string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velunor;
    if ((argc != 4 && argc != 6) || std::string_view(argv[2]) != "--bundle") return usage();
    const std::string command = argv[1];
    const bool transportDirectoryGiven = argc == 6;
    if (transportDirectoryGiven && (command != "paths" || std::string_view(argv[4]) != "--transport-directory")) {
        return usage();
    }
    const std::filesystem::path bundle = std::filesystem::absolute(argv[3]).lexically_normal();
    const auto info = readBundleInfo(bundle);
    if (!info) {
        std::cerr << "Cannot read " << (bundle / "Contents" / "Info.plist").string() << "\n";
        return 1;
    }
    if (command == "paths")
        return printPaths(HelperConfigurationValues(*info), transportDirectoryGiven
                                                                ? std::filesystem::absolute(argv[5]).lexically_normal()
                                                                : platform::defaultTransportDirectory);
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
