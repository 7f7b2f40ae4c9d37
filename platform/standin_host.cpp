#include "platform/standin_host.h"

#include <cstdlib>

#include "platform/code_identity.h"

namespace velunor::platform {

std::optional<std::filesystem::path> standinHostDirectory(std::string* problem) {
    const char* value = std::getenv(standinHostVariable);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    std::filesystem::path directory(value);
    if (!directory.is_absolute()) {
        if (problem != nullptr) *problem = std::string(standinHostVariable) + " must be an absolute path";
        return std::nullopt;
    }
    directory = directory.lexically_normal();
    // lexically_normal keeps a trailing slash as an empty filename, so /opt/host/ becomes
    // /opt/host, while the root / itself is left as it is.
    if (!directory.has_filename() && directory != directory.root_path()) directory = directory.parent_path();
    if (auto untrusted = untrustedDirectoryInChain(directory)) {
        if (problem != nullptr) {
            *problem = std::string(standinHostVariable) + " names " + directory.string() + ", but " +
                       untrusted->string() + " is not a directory that only root can change";
        }
        return std::nullopt;
    }
    return directory;
}

}  // namespace velunor::platform
