// The protection model as the application builds it (the real HelperClient, the real install status,
// the default detection and authorization), driven one action per line of standard input, for the
// end-to-end test. Staged as Velunor.app/Contents/MacOS/Velunor, it reads its configuration from the
// bundle's Info.plist like the application does. It never installs or removes the daemon, unless
// given --install: then it sets the daemon up through the real installer, in the places its bundle's
// Info.plist names (a test build's own), with the tools of the stand-in host it was started in.
//
//   model_e2e_app --transport-dir <endpoint directory> [--install]
// Prints one JSON line when the first refresh has ended ("ready"), then one per command:
//   camera-on | camera-off | mute | unmute | quit-restore | primary (the menu's main button)
// and exits 0 at the end of its input.

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/async/executor.h"
#include "app/model/engine/velunor_model.h"
#include "app/model/engine/velunor_model_test_access.h"
#include "app/service/helper_client.h"
#include "app/service/smjobbless_installer.h"
#include "platform/user_defaults.h"

namespace {

using namespace velunor;
using namespace std::chrono_literals;

// The real local status; an install would raise a real root prompt (or, as root, change this
// machine), so the test app refuses both.
class StatusOnlyInstaller final : public ProtectionServiceInstalling {
public:
    LocalHelperInstallStatus localInstallStatus(const LaunchdSnapshot& launchd) override {
        return installer_.localInstallStatus(launchd);
    }
    void install() override { throw BlessInstallerError::unsafeConfiguration("the end-to-end app never installs"); }
    void uninstall() override { throw BlessInstallerError::unsafeConfiguration("the end-to-end app never removes"); }

private:
    SMJobBlessInstaller installer_;
};

nlohmann::json report(const std::string& event, const VelunorModel& model, std::chrono::steady_clock::duration took) {
    nlohmann::json held = nlohmann::json::object();  // label -> pid of every held daemon that runs
    for (const auto& target : model.holdState().heldTargets)
        if (target.pid) held[target.label] = *target.pid;
    const auto& status = model.protectionStatus();
    return {
        {"event", event},
        {"presentationState", toString(status.presentationState)},
        {"diagnostic", toString(status.protectionServiceDiagnostic)},
        {"detail", status.presentationDetailText},
        {"menuAction", status.menuPrimaryActionTitle},
        {"holding", model.protectionStatus().isPrivacyEnabled},
        {"micMuted", model.holdState().micMuted},
        {"mode", model.holdState().mode},
        {"held", held},
        {"message", model.transientMessage()},
        {"reachable", model.helperStatus().reachable},
        {"milliseconds", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()},
    };
}

}  // namespace

int main(int argc, char** argv) {
    const bool installs = argc == 4 && std::string(argv[3]) == "--install";
    if ((argc != 3 && !installs) || std::string(argv[1]) != "--transport-dir") {
        std::cerr << "usage: model_e2e_app --transport-dir <dir> [--install]\n";
        return 64;
    }
    async::ManualExecutor mainExecutor;

    HelperClient::Options options;
    options.transportDirectory = argv[2];
    VelunorModel::Collaborators collaborators;
    collaborators.helperClient = std::make_shared<HelperClient>(options);
    if (installs) {
        collaborators.installer = std::make_shared<SMJobBlessInstaller>(
            HelperInstallPlaces{HelperInstallIdentity::current(HelperConfiguration::current()), {}});
    } else {
        collaborators.installer = std::make_shared<StatusOnlyInstaller>();
    }
    collaborators.trustStore =
        std::make_shared<ProtectionTrustStore>(std::make_shared<platform::InMemoryUserDefaults>());
    auto model = VelunorModel::make(std::move(collaborators), VelunorModel::Environment::application(mainExecutor));

    const auto started = std::chrono::steady_clock::now();
    model->start();
    const VelunorModelTestAccess inside(*model);
    mainExecutor.runUntil([&] { return inside.refreshState().inFlight; }, 5s);
    mainExecutor.runUntil([&] { return !inside.refreshState().inFlight; }, 30s);
    std::cout << report("ready", *model, std::chrono::steady_clock::now() - started).dump() << std::endl;

    const auto menu = PrivacyActionSource::menu();
    for (std::string command; std::getline(std::cin, command);) {
        std::optional<async::Task<void>> action;
        if (command == "camera-on")
            action.emplace(model->setCameraPrivacy(true, menu));
        else if (command == "camera-off")
            action.emplace(model->setCameraPrivacy(false, menu));
        else if (command == "mute")
            action.emplace(model->setMicrophoneMuted(true, menu));
        else if (command == "unmute")
            action.emplace(model->setMicrophoneMuted(false, menu));
        else if (command == "quit-restore")
            action.emplace(model->restoreForTermination());
        else if (command == "primary")
            action.emplace(model->performMenuPrimaryAction());
        if (!action) {
            std::cout << nlohmann::json{{"event", command}, {"error", "unknown command"}}.dump() << std::endl;
            continue;
        }
        const auto begun = std::chrono::steady_clock::now();
        auto handle = async::spawn(mainExecutor, std::move(*action));
        const bool done = mainExecutor.runUntil([&] { return handle.isDone(); }, 60s);
        auto line = report(command, *model, std::chrono::steady_clock::now() - begun);
        line["finished"] = done;
        std::cout << line.dump() << std::endl;
    }
    return 0;
}
