// Libraries opened on first use: a function is found by name and works; a library or function that
// is not there, or a path where a library name belongs, is a clear error.
#include "platform/loaded_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace velunor::platform {
namespace {

using ::testing::HasSubstr;

TEST(LoadedLibraryTest, FindsAFunctionAndOpensALibraryOnce) {
    const auto& c = LoadedLibrary::named("libc.so.6");
    EXPECT_EQ(&c, &LoadedLibrary::named("libc.so.6"));
    auto* length = c.function<decltype(std::strlen)>("strlen");
    EXPECT_EQ(length("velunor"), 7u);
}

TEST(LoadedLibraryTest, SaysWhatIsMissing) {
    const struct {
        const char* soname;
        const char* function;  // looked up in the library when it opens
        const char* said;
    } cases[] = {
        {"libvelunor-not-there.so.1", nullptr, "cannot load libvelunor-not-there.so.1"},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", nullptr, "not a library name"},
        {"", nullptr, "not a library name"},
        {"libc.so.6", "velunor_no_such_function", "libc.so.6 has no velunor_no_such_function"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.soname);
        try {
            const auto& library = LoadedLibrary::named(each.soname);
            if (each.function) library.function<void()>(each.function);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(each.said));
        }
    }
}

}  // namespace
}  // namespace velunor::platform
