// What the application's administrator runner and installer do for the process that runs them (the
// tests run it as an unprivileged user):
//   velunor_administrator_probe SCRIPT-NAME < SCRIPT
//     runs the script through the runner, as the application would, and prints what the installer
//     makes of the run: "ok", or the description of the error it would throw;
//   velunor_administrator_probe install|uninstall --bundle <Velunor.app> --legacy-root <dir>
//     sets up or removes the daemon the bundle carries with this system's tools, to the places its
//     Info.plist names (earlier installations under <dir>), and prints the status afterwards or the
//     error's description;
//   velunor_administrator_probe tools
//     prints the launchctl this process would hand to root, then each variable it would set there.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/service/admin_runner.h"
#include "app/service/smjobbless_installer.h"
#include "platform/bundle_info.h"

namespace {

int usage() {
    std::cerr << "usage: velunor_administrator_probe SCRIPT-NAME < SCRIPT\n"
                 "       velunor_administrator_probe install|uninstall --bundle <Velunor.app> --legacy-root <dir>\n"
                 "       velunor_administrator_probe tools\n";
    return 64;
}

int setUp(const std::string& command, const std::filesystem::path& bundle, const std::filesystem::path& legacyRoot) {
    using namespace velunor;
    const auto info = platform::readBundleInfo(bundle);
    if (!info) {
        std::cerr << "Cannot read the Info.plist of " << bundle.string() << "\n";
        return 1;
    }
    const HelperConfigurationValues configuration(*info);
    HelperInstallPlaces places{HelperInstallIdentity::current(configuration),
                               HelperInstallIdentity::legacyIdentities()};
    for (auto& legacy : places.legacy) {
        for (std::string* path :
             {&legacy.installPath, &legacy.launchdPlistPath, &legacy.logPath, &legacy.stateDirectoryPath}) {
            *path = legacyRoot.string() + *path;
        }
    }
    SMJobBlessInstaller installer(configuration, bundle, std::make_shared<PkexecAdministratorRunner>(),
                                  systemProcessRunner(), SMJobBlessInstaller::systemScriptTools(), places);
    try {
        if (command == "install") {
            installer.install();
        } else {
            installer.uninstall();
        }
    } catch (const BlessInstallerError& error) {
        std::cout << error.errorDescription() << "\n";
        return 0;
    }
    const auto status = installer.localInstallStatus();
    std::cout << "binaryInstalled=" << status.binaryInstalled << " plistInstalled=" << status.plistInstalled
              << " launchdLoaded=" << status.launchdLoaded << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    try {
        if (argc == 6 && (first == "install" || first == "uninstall") && std::string_view(argv[2]) == "--bundle" &&
            std::string_view(argv[4]) == "--legacy-root") {
            return setUp(argv[1], argv[3], argv[5]);
        }
        if (argc == 2 && first == "tools") {
            const auto tools = velunor::SMJobBlessInstaller::systemScriptTools();
            std::cout << tools.launchctlPath << "\n";
            for (const auto& [name, value] : tools.environment) std::cout << name << "=" << value << "\n";
            return 0;
        }
        if (argc != 2) return usage();
        const std::string script{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        velunor::PkexecAdministratorRunner runner;
        velunor::runPrivilegedScript(runner, argv[1], script);
        std::cout << "ok\n";
    } catch (const velunor::BlessInstallerError& error) {
        std::cout << error.errorDescription() << "\n";
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
