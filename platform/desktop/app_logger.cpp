/*
 * Reads the identifier once from the main bundle; one never-destroyed logger opens syslog under it
 * and writes each entry as a notice line.
 */
#include "platform/desktop/app_logger.h"

#include <syslog.h>

#include <string>

#include "platform/bundle_info.h"

namespace velunor::desktop {

const std::string& applicationIdentifier() {
    static const std::string identifier = [] {
        auto bundleIdentifier = platform::mainBundleInfo().string("CFBundleIdentifier");
        // An absent or empty bundle identifier falls back to the fixed one.
        return bundleIdentifier && !bundleIdentifier->empty() ? *bundleIdentifier : std::string("app.velunor.mac");
    }();
    return identifier;
}

SystemAppLogger& SystemAppLogger::shared() {
    static auto* logger = new SystemAppLogger();  // never destroyed: syslog holds its identifier
    return *logger;
}

SystemAppLogger::SystemAppLogger() : subsystem_(applicationIdentifier()) {
    openlog(subsystem_.c_str(), LOG_PID, LOG_USER);
}

void SystemAppLogger::log(std::string_view category, std::string_view message) {
    const std::string line = "[" + std::string(category) + "] " + std::string(message);
    // The line is passed as an argument, so a % in it is not read as a format.
    syslog(LOG_NOTICE, "%s", line.c_str());
}

}  // namespace velunor::desktop
