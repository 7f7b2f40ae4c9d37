#include "platform/standin_host.h"

#include <cstdlib>

namespace velunor::platform {

std::optional<std::filesystem::path> standinHostDirectory(std::string* problem) {
    const char* value = std::getenv(standinHostVariable);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    const std::filesystem::path directory(value);
    if (!directory.is_absolute()) {
        if (problem != nullptr) *problem = std::string(standinHostVariable) + " must be an absolute path";
        return std::nullopt;
    }
    return directory.lexically_normal();
}

}  // namespace velunor::platform
