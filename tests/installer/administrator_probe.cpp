// velunor_administrator_probe SCRIPT-NAME < SCRIPT
// Runs the script through the application's own administrator runner, as the application would, and
// prints what the installer makes of the run: "ok", or the description of the error it would throw.
#include <iostream>
#include <iterator>
#include <string>

#include "app/service/admin_runner.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: velunor_administrator_probe SCRIPT-NAME < SCRIPT\n";
        return 64;
    }
    const std::string script{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    velunor::PkexecAdministratorRunner runner;
    try {
        velunor::runPrivilegedScript(runner, argv[1], script);
        std::cout << "ok\n";
    } catch (const velunor::BlessInstallerError& error) {
        std::cout << error.errorDescription() << "\n";
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
