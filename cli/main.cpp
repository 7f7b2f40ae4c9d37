#include <iostream>

#include "app/service/helper_client.h"
#include "cli/control_tool.h"

int main(int argc, char** argv) {
    // Only the daemon decides whether the tool may connect.
    velunor::HelperClient client(/*skipClientAuthorizationPrecheck=*/true);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = velunor::runCommand(arguments, client, std::cout, std::cerr);
    std::cout.flush();
    std::_Exit(status);
}
