// A shared library opened on first use rather than at start: the menu-bar application links none
// of those it needs only for a rare command (hashing the daemon for setup, packing diagnostics),
// since loading and relocating them cost every start time and resident memory.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace velunor::platform {

class LoadedLibrary {
public:
    // Opens the library by its versioned name from the system's search path, once per process;
    // throws std::runtime_error saying which library and why when it cannot be opened.
    static const LoadedLibrary& named(const std::string& soname);

    // The function of that name, typed as the header declares it (decltype(::function)); throws
    // std::runtime_error when the library has none.
    template <typename Function>
    Function* function(const char* name) const {
        return reinterpret_cast<Function*>(address(name));
    }

    const std::string& soname() const { return soname_; }

private:
    LoadedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
    void* address(const char* name) const;

    std::string soname_;
    void* handle_;  // never closed: the functions handed out stay valid for the process's life
};

}  // namespace velunor::platform
