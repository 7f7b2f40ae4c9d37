// VelunorHelper: the root launch daemon. With "emergency-restore" as its first argument it releases
// what the state file records and exits; otherwise it serves until a termination signal.
#include <unistd.h>

#include <csignal>
#include <string_view>

#include "helper/helper_log.h"
#include "helper/helper_service.h"
#include "helper/helper_service_daemon.h"
#include "helper/hold_coordinator.h"

namespace {

// Test builds of the daemon put their endpoint elsewhere; the product always uses the default.
std::filesystem::path transportDirectory() {
#ifdef VELUNOR_HELPER_TRANSPORT_DIRECTORY
    return VELUNOR_HELPER_TRANSPORT_DIRECTORY;
#else
    return velunor::platform::defaultTransportDirectory;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velunor;
    const bool emergencyRestore = argc >= 2 && std::string_view(argv[1]) == "emergency-restore";
    // Before anything else, and before any thread exists (threads inherit it): a termination signal
    // sent while the daemon starts is then handled as at any other time.
    if (!emergencyRestore) HoldCoordinator::blockTerminationSignals();
    // A local user can make the daemon log on every connection; one cause gets a burst at a time.
    enableHelperLogRateLimit();
    if (emergencyRestore) {
        // Refuses (exit 1) when not root, so the uninstall never hears success for nothing done.
        return HoldCoordinator::runEmergencyRestore(makeDaemonEmergencyRestoreCollaborators(), ::geteuid());
    }
    HelperServiceOptions options = makeDaemonServiceOptions();
    options.transportDirectory = transportDirectory();
    // Lives as long as the process; start() never returns.
    static HelperService service(std::move(options));
#ifdef VELUNOR_HELPER_SIGNAL_BEFORE_START
    // A test build sends itself the signal here, before the handlers exist.
    ::kill(::getpid(), VELUNOR_HELPER_SIGNAL_BEFORE_START);
#endif
    service.start();
}
