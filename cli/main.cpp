#include <cstdio>
#include <cstdlib>

#include "app/service/helper_requests.h"
#include "cli/control_tool.h"

namespace {

// Through C's standard streams, which the C library has set up already: the C++ streams would first
// build their locale, a good part of a one-request run.
velunor::ToolOutput writerTo(std::FILE* stream) {
    return [stream](std::string_view text) {
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    };
}

}  // namespace

int main(int argc, char** argv) {
    // Only the daemon decides whether the tool may connect: no check of its own before a request.
    velunor::HelperRequests::Options options;
#ifdef VELUNOR_CTL_TRANSPORT_DIRECTORY
    // Test builds reach the endpoint of their own daemon; the product always uses the default.
    options.transportDirectory = VELUNOR_CTL_TRANSPORT_DIRECTORY;
#endif
    velunor::HelperRequests client(std::move(options));
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = velunor::runCommand(arguments, client, writerTo(stdout), writerTo(stderr));
    std::_Exit(status);
}
