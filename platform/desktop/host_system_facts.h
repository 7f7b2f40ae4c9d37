// What a diagnostics report says about the machine: the desktop's counterparts of `sw_vers`,
// `sysctl hw.model` and `uname -m`, read from files and the kernel rather than from tools.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::platform {

struct HostSystemFacts {
    std::string operatingSystemVersion;  // os-release PRETTY_NAME, else NAME and VERSION_ID
    std::string operatingSystemBuild;    // the kernel release
    std::string hardwareModel;           // the DMI product name; empty where there is none
    std::string architecture;            // the kernel's machine name, such as x86_64 or aarch64

    bool operator==(const HostSystemFacts&) const = default;
};

// Where the facts are read; tests point these at files of their own.
struct HostSystemFactSources {
    std::vector<std::filesystem::path> osReleaseFiles = {"/etc/os-release", "/usr/lib/os-release"};
    std::filesystem::path productNameFile = "/sys/class/dmi/id/product_name";
};

// Never fails: a fact that cannot be read is empty. Each file is read up to 64 KiB.
HostSystemFacts readHostSystemFacts(const HostSystemFactSources& sources = {});

// The assignments of an os-release file, with quoting and escapes undone; comments and malformed
// lines are skipped.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

}  // namespace velunor::platform
