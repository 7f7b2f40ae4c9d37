/*
 * Tests the formats and lookups used by the job host. It covers parsing job property lists in XML
 * and binary form and writing them back, the rules for labels, and the base64 helpers. It also
 * checks the process names derived from camera job labels and how the host directory is found from
 * an environment variable. Bad input is checked case by case, each case giving a phrase the
 * returned error must contain. The last test needs root: it builds directories owned by root and
 * by another user. It then checks that standinHostDirectory and locateHostForTool accept a
 * directory only inside one that only root can change.
 */
#include "platform/standin_host.h"
#include "standin/control_channel.h"
#include "standin/host_layout.h"
#include "standin/job_plist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "tests/authorization/staging.h"
#include "tests/support/root_requirement.h"

namespace velunor::standin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Wraps a dict body in a complete XML plist, so each case writes only the keys it tests.
std::string plistDocument(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// The smallest body the parser accepts: a label and a one-element argument list.
const std::string kMinimalJob =
    "<key>Label</key><string>app.velunor.helper</string>"
    "<key>ProgramArguments</key><array><string>/usr/bin/helper</string></array>";

TEST(JobPlist, ReadsEveryKnownKey) {
    std::string error;
    // Keys arrive out of order and with one unknown key. MachServices and EnvironmentVariables
    // come back sorted, and the unknown key is ignored, not rejected.
    auto job = parseJobPlist(
        plistDocument(
            kMinimalJob +
            "<key>MachServices</key><dict><key>b.svc</key><true/><key>a.svc</key><true/></dict>"
            "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
            "<key>StandardOutPath</key><string>/var/log/out.log</string>"
            "<key>StandardErrorPath</key><string>/var/log/err.log</string>"
            "<key>EnvironmentVariables</key><dict><key>B</key><string>2</string><key>A</key><string>1</string></dict>"
            "<key>ExitTimeOut</key><integer>5</integer>"
            "<key>Unknown</key><integer>3</integer>"),
        error);
    ASSERT_TRUE(job) << error;
    EXPECT_EQ(job->label, "app.velunor.helper");
    EXPECT_EQ(job->program, "/usr/bin/helper");
    EXPECT_THAT(job->programArguments, ElementsAre("/usr/bin/helper"));
    EXPECT_TRUE(job->runAtLoad);
    EXPECT_TRUE(job->keepAlive);
    EXPECT_THAT(job->machServices, ElementsAre("a.svc", "b.svc"));
    EXPECT_EQ(job->standardOutPath, "/var/log/out.log");
    EXPECT_EQ(job->standardErrorPath, "/var/log/err.log");
    EXPECT_THAT(job->environment, ElementsAre(Pair("A", "1"), Pair("B", "2")));
    // ExitTimeOut is an integer count of seconds.
    EXPECT_EQ(job->exitTimeout, std::chrono::seconds(5));
}

TEST(JobPlist, DefaultsAndProgramKey) {
    std::string error;
    auto job = parseJobPlist(
        plistDocument("<key>Label</key><string>x</string><key>Program</key><string>/bin/true</string>"), error);
    ASSERT_TRUE(job) << error;
    EXPECT_FALSE(job->runAtLoad);
    EXPECT_FALSE(job->keepAlive);
    EXPECT_EQ(job->exitTimeout, std::chrono::seconds(20)) << "launchd's default";
    EXPECT_THAT(job->programArguments, ElementsAre("/bin/true"));
}

TEST(JobPlist, ReadsBinaryPropertyLists) {
    JobSpec spec;
    spec.label = "com.apple.cameracaptured";
    spec.program = "/bin/sleep";
    spec.programArguments = {"/bin/sleep", "10"};
    spec.keepAlive = true;
    std::string error;
    auto xml = makeJobPlist(spec);
    plist_t root = nullptr;
    // The XML from makeJobPlist is loaded with libplist and converted to binary, so parseJobPlist
    // must accept both forms.
    plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    ASSERT_NE(root, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    // The bytes are copied out before plist_to_bin_free releases libplist's buffer.
    std::string binary(bin, length);
    plist_to_bin_free(bin);

    auto job = parseJobPlist(binary, error);
    ASSERT_TRUE(job) << error;
    EXPECT_EQ(job->label, spec.label);
    EXPECT_EQ(job->programArguments, spec.programArguments);
    EXPECT_TRUE(job->keepAlive);
}

TEST(JobPlist, WrittenJobReadsBackTheSame) {
    JobSpec spec;
    spec.label = "app.velunor.helper";
    spec.program = "/Library/PrivilegedHelperTools/app.velunor.helper";
    spec.programArguments = {spec.program};
    spec.runAtLoad = true;
    spec.keepAlive = true;
    spec.machServices = {"app.velunor.helper"};
    spec.standardOutPath = spec.standardErrorPath = "/var/log/velunor-helper.log";
    spec.environment = {{"A", "1"}};
    spec.exitTimeout = std::chrono::seconds(7);
    std::string error;
    // Every field set on spec must survive makeJobPlist followed by parseJobPlist.
    auto job = parseJobPlist(makeJobPlist(spec), error);
    ASSERT_TRUE(job) << error;
    EXPECT_EQ(job->label, spec.label);
    EXPECT_EQ(job->program, spec.program);
    EXPECT_EQ(job->programArguments, spec.programArguments);
    EXPECT_EQ(job->machServices, spec.machServices);
    EXPECT_EQ(job->standardOutPath, spec.standardOutPath);
    EXPECT_EQ(job->environment, spec.environment);
    EXPECT_EQ(job->exitTimeout, spec.exitTimeout);
    EXPECT_TRUE(job->runAtLoad && job->keepAlive);
}

TEST(JobPlist, RejectsBadJobs) {
    struct Case {
        std::string data;
        std::string error;
    };
    // These cases show the parser's rules. Input must be non-empty with a dict at the root, and a
    // Label is required that passes isValidLabel. The program must be an absolute path, whether
    // given by Program or by ProgramArguments. Each typed key must hold its type. ExitTimeOut must
    // be an integer, with 0, -1 and 3601 all refused.
    const std::vector<Case> cases = {
        {"", "empty or too large"},
        {"garbage", "dictionary at its root"},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "dictionary at its root"},
        {plistDocument("<key>ProgramArguments</key><array><string>/bin/true</string></array>"), "Label"},
        {plistDocument("<key>Label</key><string>a/b</string><key>Program</key><string>/bin/true</string>"), "Label"},
        {plistDocument("<key>Label</key><string>x</string>"), "absolute path"},
        {plistDocument("<key>Label</key><string>x</string><key>Program</key><string>true</string>"), "absolute path"},
        {plistDocument("<key>Label</key><string>x</string><key>ProgramArguments</key><string>/bin/true</string>"),
         "ProgramArguments must be an array"},
        {plistDocument(
             "<key>Label</key><string>x</string><key>ProgramArguments</key><array><integer>1</integer></array>"),
         "ProgramArguments must be an array"},
        {plistDocument(kMinimalJob + "<key>KeepAlive</key><dict/>"), "KeepAlive must be a boolean"},
        {plistDocument(kMinimalJob + "<key>RunAtLoad</key><string>yes</string>"), "RunAtLoad must be a boolean"},
        {plistDocument(kMinimalJob + "<key>StandardOutPath</key><true/>"), "StandardOutPath must be a string"},
        {plistDocument(kMinimalJob + "<key>MachServices</key><array/>"), "MachServices must be a dictionary"},
        {plistDocument(kMinimalJob + "<key>EnvironmentVariables</key><dict><key>A</key><integer>1</integer></dict>"),
         "EnvironmentVariables"},
        // launchd reads 0 as "never SIGKILL"; the stand-in keeps every wait bounded.
        {plistDocument(kMinimalJob + "<key>ExitTimeOut</key><integer>0</integer>"), "ExitTimeOut must be"},
        {plistDocument(kMinimalJob + "<key>ExitTimeOut</key><integer>-1</integer>"), "ExitTimeOut must be"},
        {plistDocument(kMinimalJob + "<key>ExitTimeOut</key><integer>3601</integer>"), "ExitTimeOut must be"},
        {plistDocument(kMinimalJob + "<key>ExitTimeOut</key><string>5</string>"), "ExitTimeOut must be"},
        {plistDocument(kMinimalJob + "<key>ExitTimeOut</key><real>1.5</real>"), "ExitTimeOut must be"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseJobPlist(c.data, error)) << c.data;
        EXPECT_THAT(error, HasSubstr(c.error)) << c.data;
    }
}

TEST(JobPlist, UsableLabels) {
    for (const char* good : {"com.apple.appleh13camerad", "app.velunor.helper", "a-b_c.1"}) {
        EXPECT_TRUE(isValidLabel(good)) << good;
    }
    for (std::string bad : {std::string(), std::string("a/b"), std::string("a b"), std::string("a\"b"),
                            std::string("a\nb"), std::string("a\\b"), std::string(256, 'a')}) {
        EXPECT_FALSE(isValidLabel(bad)) << bad;
    }
}

TEST(Base64, RoundTripsEveryLengthAndRejectsJunk) {
    std::string data;
    // Lengths 0 to 69 cover every remainder mod 3, so each padding form is round-tripped; the
    // bytes i*37 wrap through many different values.
    for (int i = 0; i < 70; ++i) {
        auto decoded = decodeBase64(encodeBase64(data));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, data);
        data.push_back(static_cast<char>(i * 37));
    }
    // Three bytes encode to four characters with no padding; two bytes encode to three characters
    // plus one '='.
    EXPECT_EQ(encodeBase64("Man"), "TWFu");
    EXPECT_EQ(encodeBase64("Ma"), "TWE=");
    // Refused: a length that is not a multiple of four, padding in the middle, a character outside
    // the alphabet, padding alone, and data after padding.
    for (const char* junk : {"TWF", "TW=u", "T!Fu", "====", "TWE=TWFu"}) EXPECT_FALSE(decodeBase64(junk)) << junk;
}

TEST(HostLayout, CameraProcessNamesAreTheOnesTheProductLooksFor) {
    struct Case {
        std::string label;
        std::string name;
        std::string comm;
    };
    // The expected names are given per label, not derived by one rule visible here.
    const std::vector<Case> cases = {
        {"com.apple.appleh13camerad", "appleh13camerad", "appleh13camerad"},
        {"com.apple.appleh16camerad", "appleh16camerad", "appleh16camerad"},
        {"com.apple.cameracaptured", "cameracaptured", "cameracaptured"},
        {"com.apple.cmio.VDCAssistant", "VDCAssistant", "VDCAssistant"},
        {"com.apple.ptpcamerad", "ptpcamerad", "ptpcamerad"},
        {"com.apple.cmio.ContinuityCaptureAgent", "ContinuityCaptureAgent", "ContinuityCaptu"},
        {"com.apple.cmio.uvcassistantextension", "com.apple.cmio.uvcassistantextension", "com.apple.cmio."},
        {"plain", "plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cameraProcessName(c.label), c.name) << c.label;
        // kMaxCommLength is 15, as ContinuityCaptureAgent cut to ContinuityCaptu shows, so this is
        // what a process's comm field would hold for that name.
        EXPECT_EQ(cameraProcessName(c.label).substr(0, kMaxCommLength), c.comm) << c.label;
    }
}

// The variable names the tools that root runs and the files it writes, so it counts only for a
// directory that root alone could have placed: whatever an ordinary user names there leaves every
// tool at the system's own.
TEST(HostLayout, ToolsFindOnlyAHostOfRootsThroughTheEnvironment) {
    // Skips unless run as root, since the tree needs directories owned both by root and by uid
    // 65534.
    VELUNOR_REQUIRE_ROOT("directories of root's and of another user's");
    const velunor::testing::StagedTree tree;
    const auto& top = tree.root();
    tree.directory("root/host");
    tree.directory("user/host");
    // Gives user and everything below it to uid 65534, so user/host sits in a directory another
    // user can change.
    tree.chownTree("user", 65534);
    tree.directory("given/host");
    // Here only the host directory itself belongs to uid 65534, while given stays root's.
    tree.chownTree("given/host", 65534);
    tree.directory("open/host");
    ::chmod(tree.directory("open").c_str(), 0777);
    tree.directory("sticky/host");
    ::chmod(tree.directory("sticky").c_str(), 01777);
    // link is a symlink to an accepted host, yet is itself refused.
    std::filesystem::create_directory_symlink(top / "root/host", top / "link");
    // A doubled slash and a trailing slash normalise to the same accepted path; missing and
    // relative values are refused, each with its own message.
    const struct {
        std::string value;
        std::optional<std::filesystem::path> host;
        std::string problem;
    } cases[] = {
        {(top / "root/host").string(), top / "root/host", ""},
        {top.string() + "/root//host/", top / "root/host", ""},
        {(top / "sticky/host").string(), top / "sticky/host", ""},
        {(top / "user/host").string(), std::nullopt,
         "VELUNOR_STANDIN_HOST names " + (top / "user/host").string() + ", but " + (top / "user").string() +
             " is not a directory that only root can change"},
        {(top / "given/host").string(), std::nullopt, (top / "given/host").string() + " is not a directory"},
        {(top / "open/host").string(), std::nullopt, (top / "open").string() + " is not a directory"},
        {(top / "link").string(), std::nullopt, (top / "link").string() + " is not a directory"},
        {(top / "missing").string(), std::nullopt, (top / "missing").string() + " is not a directory"},
        {"relative", std::nullopt, "VELUNOR_STANDIN_HOST must be an absolute path"},
    };
    for (const auto& c : cases) {
        ::setenv(platform::standinHostVariable, c.value.c_str(), 1);
        std::string problem;
        EXPECT_EQ(platform::standinHostDirectory(&problem), c.host) << c.value;
        EXPECT_THAT(problem, HasSubstr(c.problem)) << c.value;
        std::string error;
        EXPECT_EQ(locateHostForTool(error), c.host) << c.value;
    }
    ::unsetenv(platform::standinHostVariable);
    std::string error;
    EXPECT_FALSE(locateHostForTool(error));
    EXPECT_THAT(error, HasSubstr(platform::standinHostVariable));
}

}  // namespace
}  // namespace velunor::standin
