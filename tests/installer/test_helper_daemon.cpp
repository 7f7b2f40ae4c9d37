// A daemon for the installer's tests, carrying the daemon's identity note like the real one: it
// stays up (launchd keeps it running) until a signal ends it, and on "emergency-restore" writes the
// stand-in host it was given ("none" without one) to "restored" in the directory above its own.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#ifndef VELUNOR_TEST_HELPER_BUILD
#define VELUNOR_TEST_HELPER_BUILD "first"
#endif

// Which build of the program this is: a build that names another is linked from other data, so it
// carries another build identity.
extern "C" {
__attribute__((used)) extern const char velunorTestHelperBuild[] = VELUNOR_TEST_HELPER_BUILD;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "emergency-restore") {
        char self[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return 1;
        std::string path(self, static_cast<size_t>(length));
        path.resize(path.rfind('/'));
        path.resize(path.rfind('/'));
        const char* host = std::getenv("VELUNOR_STANDIN_HOST");
        std::ofstream(path + "/restored") << (host != nullptr ? host : "none");
        return 0;
    }
    for (;;) ::pause();
}
