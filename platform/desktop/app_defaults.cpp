#include "platform/desktop/app_defaults.h"

#include <system_error>

#include "platform/desktop/app_logger.h"

namespace velunor::desktop {

std::shared_ptr<platform::UserDefaults> standardUserDefaults() {
    static const std::shared_ptr<platform::UserDefaults> defaults = [] {
        auto suite = platform::PlistFileUserDefaults::openSuite(applicationIdentifier());
        // A file set aside is the user's settings gone: say where they went.
        suite->setNoticeHandler([](const std::string& notice) { SystemAppLogger::shared().log("Preferences", notice); });
        // The settings then start from their defaults and are not saved; say why once.
        if (auto problem = suite->problem()) SystemAppLogger::shared().log("Preferences", *problem);
        return suite;
    }();
    return defaults;
}

std::shared_ptr<const platform::UserDefaults> otherSuite(const std::string& suiteName,
                                                         const std::filesystem::path& directory) {
    std::shared_ptr<platform::PlistFileUserDefaults> suite;
    try {
        suite = std::make_shared<platform::PlistFileUserDefaults>(suiteName, directory);
    } catch (const std::invalid_argument&) {
        return nullptr;  // not a suite name this store can hold
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(suite->path(), error)) return nullptr;
    return suite;
}

}  // namespace velunor::desktop
