// Prints the uid of the console user of the stand-in host (for machines without logind), or exits 1
// without output when nobody is at the console.

#include <iostream>

#include "platform/files.h"
#include "standin/cli_args.h"
#include "standin/host_layout.h"

using namespace velunor::standin;

int main() {
    std::string error;
    auto host = locateHostForTool(error);
    if (!host) {
        std::cerr << "console-user: " << error << "\n";
        return 1;
    }
    HostLayout layout{*host};
    auto text = velunor::platform::readFileCapped(layout.consoleUidFile(), 64, error);
    if (!text) {
        std::cerr << "console-user: nobody is at the console\n";
        return 1;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    auto uid = parseDecimal(*text, 0, 0xfffffffe);
    if (!uid) {
        std::cerr << "console-user: " << layout.consoleUidFile().string() << " does not hold a uid\n";
        return 1;
    }
    std::cout << *uid << "\n";
    return 0;
}
