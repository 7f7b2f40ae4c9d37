// A test that needs root, run as nobody: skipped on a developer's machine, failed in CI.
#include "tests/support/root_requirement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/process_runner.h"

namespace velunor {
namespace {

// Runs as a child of the next test, picked out with --gtest_filter; as root it just passes, and as
// nobody it shows how the macro reacts with CI set and unset.
TEST(RootRequirement, Probe) { VELUNOR_REQUIRE_ROOT("the probe"); }

TEST(RootRequirement, WithoutRootSkipsOutsideCIAndFailsInCI) {
    VELUNOR_REQUIRE_ROOT("runs the probe as nobody");
    // A copy nobody can run wherever the checkout lives.
    char pattern[] = "/tmp/velunor-root-requirement-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern holds the new directory's path from here
    // on. The directory starts as 0700, so the chmod below is what lets nobody enter it.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;
    ::chmod(pattern, 0755);
    const auto probe = directory / "probe";
    // The probe is a copy of this test binary itself, so it contains RootRequirement.Probe.
    std::filesystem::copy_file("/proc/self/exe", probe);

    // setpriv drops to uid and gid 65534 with no extra groups. env first removes any CI inherited
    // from the runner, then sets ciSetting, so each run sees only the CI value chosen here.
    const auto asNobody = [&](const std::string& ciSetting) {
        return runProcess("/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-u", "CI", ciSetting,
                           probe.string(), "--gtest_filter=RootRequirement.Probe"},
                          30.0);
    };
    // A variable other than CI leaves CI unset: the probe must exit 0 and report itself SKIPPED.
    const auto outside = asNobody("VELUNOR_UNUSED=1");
    EXPECT_EQ(outside.terminationStatus, 0) << outside.stdout;
    EXPECT_NE(outside.stdout.find("[  SKIPPED ] RootRequirement.Probe"), std::string::npos) << outside.stdout;

    // With CI=true the same probe must fail, and its message must carry the reason given to the
    // macro.
    const auto inCI = asNobody("CI=true");
    EXPECT_NE(inCI.terminationStatus, 0) << inCI.stdout;
    EXPECT_NE(inCI.stdout.find("needs root: the probe, and CI runs as root"), std::string::npos) << inCI.stdout;
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace velunor
