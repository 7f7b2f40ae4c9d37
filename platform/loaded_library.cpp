#include "platform/loaded_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace velunor::platform {

const LoadedLibrary& LoadedLibrary::named(const std::string& soname) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<LoadedLibrary>> opened;
    const std::lock_guard lock(mutex);
    if (const auto found = opened.find(soname); found != opened.end()) return *found->second;
    // A bare name: the loader looks only in the system's library directories (and the process's own
    // LD_LIBRARY_PATH, as it does for every library linked at start).
    if (soname.empty() || soname.find('/') != std::string::npos)
        throw std::runtime_error("not a library name: \"" + soname + "\"");
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw std::runtime_error("cannot load " + soname + ": " + (reason ? reason : "unknown reason"));
    }
    auto& library = opened[soname];
    library.reset(new LoadedLibrary(soname, handle));
    return *library;
}

void* LoadedLibrary::address(const char* name) const {
    ::dlerror();
    void* found = ::dlsym(handle_, name);
    if (!found) {
        const char* reason = ::dlerror();
        throw std::runtime_error(soname_ + " has no " + name + (reason ? std::string(": ") + reason : std::string()));
    }
    return found;
}

}  // namespace velunor::platform
