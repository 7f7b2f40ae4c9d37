// Build step: resolves an Info.plist into the daemon's configuration with the code every executable
// uses at run time, and writes it as C++ source (see velunor_embed_helper_configuration).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shared/helper_configuration.h"

namespace {

// Printable ASCII as it is; quotes, backslashes, question marks (trigraphs) and every other byte as a
// three-digit octal escape, which no following character can extend.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char byte : text) {
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\' && byte != '?') {
            out += static_cast<char>(byte);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        }
    }
    return out + "\"";
}

std::string list(const std::vector<std::string>& values) {
    std::string out = "{";
    for (const auto& value : values) out += literal(value) + ", ";
    return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: velunor-helper-configuration-source INFO_PLIST OUTPUT_CPP\n";
        return 64;
    }
    std::ifstream input(argv[1], std::ios::binary);
    std::stringstream bytes;
    bytes << input.rdbuf();
    const auto info = velunor::platform::InfoDictionary::parse(bytes.str());
    if (!input || !info) {
        std::cerr << argv[1] << ": not a readable Info.plist dictionary\n";
        return 1;
    }
    const velunor::HelperConfigurationValues values(*info);
    std::ostringstream source;
    source << "// Generated from " << argv[1] << "; do not edit.\n"
           << "#include \"shared/helper_configuration.h\"\n\n"
           << "const velunor::HelperConfigurationValues& velunor::HelperConfiguration::current() {\n"
           << "    static const velunor::HelperConfigurationValues values = [] {\n"
           << "        velunor::HelperConfigurationValues built;\n"
           << "        built.launchdLabel = " << literal(values.launchdLabel) << ";\n"
           << "        built.machServiceName = " << literal(values.machServiceName) << ";\n"
           << "        built.embeddedHelperExecutableName = " << literal(values.embeddedHelperExecutableName) << ";\n"
           << "        built.authorizedAppBundleIdentifiers = " << list(values.authorizedAppBundleIdentifiers) << ";\n"
           << "        built.authorizedAppExecutableSuffixes = " << list(values.authorizedAppExecutableSuffixes)
           << ";\n"
           << "        built.helperInstallPath = " << literal(values.helperInstallPath.string()) << ";\n"
           << "        built.launchdPlistPath = " << literal(values.launchdPlistPath.string()) << ";\n"
           << "        built.logPath = " << literal(values.logPath.string()) << ";\n"
           << "        built.stateDirectoryPath = " << literal(values.stateDirectoryPath.string()) << ";\n"
           << "        return built;\n"
           << "    }();\n"
           << "    return values;\n"
           << "}\n";
    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output << source.str();
    output.close();
    if (!output) {
        std::cerr << argv[2] << ": could not be written\n";
        return 1;
    }
    return 0;
}
