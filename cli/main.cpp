#include <iostream>

#include "app/service/helper_client.h"
#include "cli/control_tool.h"

int main(int argc, char** argv) {
    velunor::HelperClient::Options options;
    // Only the daemon decides whether the tool may connect.
    options.skipClientAuthorizationPrecheck = true;
#ifdef VELUNOR_CTL_TRANSPORT_DIRECTORY
    // Test builds reach the endpoint of their own daemon; the product always uses the default.
    options.transportDirectory = VELUNOR_CTL_TRANSPORT_DIRECTORY;
#endif
    velunor::HelperClient client(std::move(options));
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = velunor::runCommand(arguments, client, std::cout, std::cerr);
    std::cout.flush();
    std::_Exit(status);
}
