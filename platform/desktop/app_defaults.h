// The application's user defaults: one shared store on the application's own suite, and read-only
// access to other applications' suites.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/user_defaults.h"

namespace velunor::desktop {

// The suite named by applicationIdentifier() in the user's defaults directory; the same store for
// every caller in the process.
std::shared_ptr<platform::UserDefaults> standardUserDefaults();

// Another application's suite in directory, read only; none when it has no stored file. On Linux
// the system applications whose suites the placement reads keep none, so it gets none.
std::shared_ptr<const platform::UserDefaults> otherSuite(
    const std::string& suiteName,
    const std::filesystem::path& directory = platform::PlistFileUserDefaults::defaultDirectory());

}  // namespace velunor::desktop
