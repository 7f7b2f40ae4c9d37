// The process-wide configuration, read from the main bundle's Info.plist. An executable built with
// velunor_embed_helper_configuration defines current() itself, with the values its build resolved;
// this file, which holds current() alone, is then never linked in.
#include "shared/helper_configuration.h"

namespace velunor::HelperConfiguration {

const HelperConfigurationValues& current() {
    static const HelperConfigurationValues values(platform::mainBundleInfo());
    return values;
}

}  // namespace velunor::HelperConfiguration
