/*
 * Tests the free parsers of launchctl, pgrep, loginctl and console-user output, the Linux tool
 * path table, and LaunchctlInspector's lookups with their caches. Each inspector test builds an
 * InspectorRig, scripts answers in its FakeRunner by executable and arguments, and moves the
 * FakeMonotonicClock by hand. It then checks both the answers and the exact runs recorded,
 * including each run's timeout. The cache is an object of its own handed to the inspector, so two
 * inspectors can share it, and answers stored by one listing are read by later pid lookups.
 */
#include "system/launchctl_inspector.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/process_tools.h"
#include "tests/detection/inspection_fakes.h"

namespace velunor {
namespace {

using testing::FakeMonotonicClock;
using testing::InspectorRig;
using testing::standinTools;
using testing::domainListing;
using testing::ToolCall;
using OptPID = std::optional<int64_t>;

// Same path as standinTools' pgrep, so the scripted answers match the runs the inspector makes.
const std::string kPgrep = "/usr/bin/pgrep";

TEST(LaunchctlParsing, PidLine) {
    // A pid line is "pid = N" after optional leading whitespace, where N is a positive ASCII
    // decimal that fits pid_t. A trailing carriage return is allowed, but a trailing space is not.
    // A line whose value is not a number is skipped and the search goes on, but a number that
    // overflows ends it with no pid, so the later "pid = 9" is never read.
    const std::vector<std::pair<std::string, OptPID>> cases = {
        {"pid = 42", 42},
        {"com.apple.appleh13camerad = {\n\tstate = running\n\tpid = 713\n}\n", 713},
        {"\tpid = 7\n\tpid = 9\n", 7},                                // the first pid line decides
        {"\tpid = x\n\tpid = 9\n", 9},                                // a line that is not a pid line is skipped
        {"\tpid = 99999999999999999999\n\tpid = 9\n", std::nullopt},  // overflow: no pid
        {"\tpid = 5\r\n", 5},
        {"pid = 0", std::nullopt},
        {"pid = -3", std::nullopt},
        {"pid = 12 ", std::nullopt},
        {"pid=12", std::nullopt},
        {"xpid = 5", std::nullopt},
        {"program = /usr/libexec/appleh13camerad\nstate = waiting\n", std::nullopt},
        {"pid = 4294967297", std::nullopt},  // beyond pid_t: would alias another process
        {"pid = \xd9\xa3", std::nullopt},    // ASCII digits only
        {"", std::nullopt},
    };
    for (const auto& [text, pid] : cases) EXPECT_EQ(parseLaunchctlPrintPID(text), pid) << text;
}

TEST(LaunchctlParsing, TheJobDefinitionOfAService) {
    // Only lines one tab inside the service block count, so the environment's program is ignored.
    // The endpoints give the mach service names, and the properties line sets keepAlive and
    // runAtLoad from its keepalive and runatload words.
    const std::string service =
        "system/app.velunor.helper = {\n"
        "\tactive count = 1\n"
        "\tpid = 412\n"
        "\tpath = /Library/LaunchDaemons/app.velunor.helper.plist\n\n"
        "\tprogram = /Library/PrivilegedHelperTools/app.velunor.helper\n"
        "\targuments = {\n"
        "\t\t/Library/PrivilegedHelperTools/app.velunor.helper\n"
        "\t\t}\n"
        "\t}\n\n"
        "\tstdout path = /var/log/velunor-helper.log\n"
        "\tstderr path = /var/log/velunor-helper.err\n"
        "\tenvironment = {\n"
        "\t\tprogram = /not/this\n"
        "\t}\n\n"
        "\tendpoints = {\n"
        "\t\t\"b.service\" = {\n"
        "\t\t\tactive = 1\n"
        "\t\t}\n"
        "\t\t\"app.velunor.helper\" = {\n"
        "\t\t\tactive = 1\n"
        "\t\t}\n"
        "\t}\n\n"
        "\tproperties = keepalive | runatload | inferred program\n"
        "}\n";
    // Mach services come out sorted, app.velunor.helper before b.service, though they are listed
    // the other way round.
    const LaunchdJobDefinition expected{"/Library/PrivilegedHelperTools/app.velunor.helper",
                                        {"/Library/PrivilegedHelperTools/app.velunor.helper", "}"},
                                        {"app.velunor.helper", "b.service"},
                                        "/var/log/velunor-helper.log",
                                        "/var/log/velunor-helper.err",
                                        true,
                                        true};
    EXPECT_EQ(parseLaunchctlPrintJob(service), expected);

    auto plain = expected;
    plain.runAtLoad = plain.keepAlive = false;
    plain.machServices.clear();
    // The second text closes its arguments block at the service's own indent, so only the path
    // remains as an argument.
    plain.arguments.pop_back();
    // A program line ending in a carriage return still parses, and an empty properties line leaves
    // both flags false.
    EXPECT_EQ(parseLaunchctlPrintJob("x = {\n\tprogram = /Library/PrivilegedHelperTools/app.velunor.helper\r\n"
                                     "\targuments = {\n\t\t/Library/PrivilegedHelperTools/app.velunor.helper\n\t}\n"
                                     "\tstdout path = /var/log/velunor-helper.log\n"
                                     "\tstderr path = /var/log/velunor-helper.err\n\tproperties = \n}\n"),
              plain);
    // Only the service's own lines count: a program named deeper, or none at all, is no definition.
    EXPECT_EQ(parseLaunchctlPrintJob("x = {\n\tenvironment = {\n\t\tprogram = /bin/sh\n\t}\n}\n"), std::nullopt);
    // A program line with no enclosing service block is no definition, and neither is empty text.
    EXPECT_EQ(parseLaunchctlPrintJob("program = /bin/sh\n"), std::nullopt);
    EXPECT_EQ(parseLaunchctlPrintJob(""), std::nullopt);
}

TEST(LaunchctlParsing, ConsoleUID) {
    // The output is trimmed of whitespace and may carry a sign, so 0 and negative uids are
    // answers; inner spaces, a bare sign, overflow and non-digit input are not.
    const std::vector<std::pair<std::string, OptPID>> cases = {
        {"501\n", 501},
        {" 0 \n", 0},
        {"+7", 7},
        {"-2", -2},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"5 01", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"\xd9\xa5", std::nullopt},
    };
    for (const auto& [text, uid] : cases) EXPECT_EQ(parseConsoleUIDOutput(text), uid) << text;
}

TEST(LaunchctlParsing, PgrepLines) {
    // Each line is trimmed; zero, negative and non-numeric lines are dropped, duplicates collapse
    // into the set, and a last line without a newline still counts.
    const std::vector<std::pair<std::string, std::set<int64_t>>> cases = {
        {"12\n34\n", {12, 34}}, {"\n 5 \n\n", {5}}, {"0\n-1\nx\n7", {7}}, {"7\n7\n", {7}}, {"", {}},
    };
    for (const auto& [text, pids] : cases) EXPECT_EQ(parsePgrepOutput(text), pids) << text;
}

TEST(LaunchctlParsing, DiscoveredLabelsAreSortedAndDistinct) {
    // Labels are found anywhere in the text: quoted, inside an endpoint name or in a listing line.
    // The last line yields appleh2camerad out of a longer token, while the other labels on the
    // line above do not match.
    const std::string printSystem =
        "system = {\n"
        "\t\"com.apple.appleh13camerad\" => enabled\n"
        "\t0\t-\tcom.apple.appleh13camerad\n"
        "\tendpoint = com.apple.appleh13camerad.xpc\n"
        "\t123\t0\tcom.apple.appleh9camerad\n"
        "\tcom.apple.applehcamerad com.apple.appleh\xd9\xa1"
        "camerad\n"  // no digits / not ASCII
        "\txcom.apple.appleh1com.apple.appleh2camerady\n"
        "}\n";
    // The result is sorted and holds each label once, though appleh13camerad occurs three times.
    EXPECT_EQ(parseDiscoveredCameraLabels(printSystem),
              (std::vector<std::string>{"com.apple.appleh13camerad", "com.apple.appleh2camerad",
                                        "com.apple.appleh9camerad"}));
    EXPECT_TRUE(parseDiscoveredCameraLabels("com.apple.cameracaptured\n").empty());
}

TEST(LaunchctlParsing, PrimaryLabelPattern) {
    // A primary label is the whole string: the prefix, one or more ASCII digits, then camerad in
    // lowercase. No prefix, suffix, inner space or empty string passes.
    for (const char* label : {"com.apple.appleh13camerad", "com.apple.appleh0camerad", "com.apple.appleh123456camerad"})
        EXPECT_TRUE(isPrimaryCameraDaemonLabel(label)) << label;
    for (const char* label : {"com.apple.applehcamerad", "com.apple.appleh13camerad2", "xcom.apple.appleh13camerad",
                              "com.apple.appleh13cameraD",
                              "com.apple.appleh\xd9\xa1\xd9\xa3"
                              "camerad",
                              "com.apple.appleh13 camerad", ""})
        EXPECT_FALSE(isPrimaryCameraDaemonLabel(label)) << label;
}

TEST(LaunchctlParsing, TargetsAndProcessNames) {
    // A system target ignores the uid. A gui target needs one, and uid 0 is accepted, so without a
    // uid there is no gui target.
    EXPECT_EQ(launchdTarget("com.apple.cameracaptured", ServiceDomain::system, std::nullopt),
              "system/com.apple.cameracaptured");
    EXPECT_EQ(launchdTarget("com.apple.ptpcamerad", ServiceDomain::gui, 501), "gui/501/com.apple.ptpcamerad");
    EXPECT_EQ(launchdTarget("com.apple.ptpcamerad", ServiceDomain::gui, 0), "gui/0/com.apple.ptpcamerad");
    EXPECT_EQ(launchdTarget("com.apple.ptpcamerad", ServiceDomain::gui, std::nullopt), std::nullopt);

    // pidViaPgrep tries these names in order. A dotted label yields its last non-empty component,
    // and some labels yield the full label instead of it or after it, as for the primaries and
    // "a.b.."; a label of dots alone yields only itself.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"com.apple.cameracaptured", {"cameracaptured"}},
        {"com.apple.cmio.uvcassistantextension", {"com.apple.cmio.uvcassistantextension"}},
        {"com.apple.cmio.videodriverkithostextension", {"com.apple.cmio.videodriverkithostextension"}},
        {"com.apple.cmio.VDCAssistant", {"VDCAssistant"}},
        {"com.apple.cmio.ContinuityCaptureAgent", {"ContinuityCaptureAgent"}},
        {"com.apple.ptpcamerad", {"ptpcamerad"}},
        {"com.apple.appleh13camerad", {"appleh13camerad", "com.apple.appleh13camerad"}},
        {"a.b..", {"b", "a.b.."}},
        {"...", {"..."}},
    };
    for (const auto& [label, names] : cases) EXPECT_EQ(processNameCandidates(label), names) << label;
}

TEST(ProcessToolTable, LinuxSources) {
    // With an empty root the default paths are used, and a root prefixes launchctl and pgrep with
    // its bin directory. loginctl is set only when logind is true, and the console-user tool only
    // when a root is given and logind is false.
    const auto logind = platform::linuxProcessToolPaths("", true);
    EXPECT_EQ(logind.launchctl, "/bin/launchctl");
    EXPECT_EQ(logind.pgrep, "/usr/bin/pgrep");
    EXPECT_EQ(logind.loginctl, "/usr/bin/loginctl");
    EXPECT_EQ(logind.consoleUserTool, "");

    const auto standin = platform::linuxProcessToolPaths("/srv/host", false);
    EXPECT_EQ(standin.launchctl, "/srv/host/bin/launchctl");
    EXPECT_EQ(standin.pgrep, "/srv/host/bin/pgrep");
    EXPECT_EQ(standin.loginctl, "");
    EXPECT_EQ(standin.consoleUserTool, "/srv/host/bin/console-user");

    // logind, where it runs, names the console user even beside a stand-in host.
    const auto both = platform::linuxProcessToolPaths("/srv/host", true);
    EXPECT_EQ(both.launchctl, "/srv/host/bin/launchctl");
    EXPECT_EQ(both.loginctl, "/usr/bin/loginctl");
    EXPECT_EQ(both.consoleUserTool, "");

    const auto neither = platform::linuxProcessToolPaths("", false);
    EXPECT_EQ(neither.loginctl, "");
    EXPECT_EQ(neither.consoleUserTool, "");
}

TEST(ConsoleUser, FromStandinToolAndCachedNegativeToo) {
    // The console-user tool runs with no arguments and a 1 s limit. A failed run is a no-user
    // answer that is still cached, so the second call runs nothing.
    InspectorRig rig;
    const std::string tool = standinTools().consoleUserTool;
    rig.runner.answer(tool, {}, "", 1);
    EXPECT_EQ(rig.inspector.consoleUserUID(), std::nullopt);
    EXPECT_EQ(rig.inspector.consoleUserUID(), std::nullopt);
    EXPECT_EQ(rig.runner.calls.size(), 1u);
    EXPECT_EQ(rig.runner.calls[0], (ToolCall{tool, {}, 1.0}));

    rig.runner.answer(tool, {}, "0\n");
    // The answer lives 5 s: at 4.9 s the cached no-user answer stands even though the tool would
    // now print 0, and at exactly 5 s it expires and uid 0 is read.
    rig.clock.advance(platform::MonotonicClock::seconds(4.9));
    EXPECT_EQ(rig.inspector.consoleUserUID(), std::nullopt);
    rig.clock.advance(platform::MonotonicClock::seconds(0.1));  // 5 s: expired
    EXPECT_EQ(rig.inspector.consoleUserUID(), 0);
    EXPECT_EQ(rig.runner.calls.size(), 2u);
}

TEST(ConsoleUser, FromLogindActiveSessionOnSeat0) {
    // Clearing the console-user tool leaves logind as the only source of the uid.
    auto tools = standinTools();
    tools.loginctl = "/usr/bin/loginctl";
    tools.consoleUserTool.clear();
    InspectorRig rig(tools);
    // loginctl is asked first for seat0's active session, then for that session's user; each
    // answer is one value line.
    const std::vector<std::string> seat = {"--no-pager", "show-seat", "seat0", "--property=ActiveSession", "--value"};
    const std::vector<std::string> session = {"--no-pager", "show-session", "c2", "--property=User", "--value"};
    rig.runner.answer("/usr/bin/loginctl", seat, "c2\n");
    rig.runner.answer("/usr/bin/loginctl", session, "1000\n");
    EXPECT_EQ(rig.inspector.consoleUserUID(), 1000);
    EXPECT_EQ(rig.runner.calls.size(), 2u);

    InspectorRig nobody(tools);
    // An empty session ends the lookup after the first run, and a session name like --help is
    // refused before it can reach a second run's arguments.
    nobody.runner.answer("/usr/bin/loginctl", seat, "\n");  // no active session
    EXPECT_EQ(nobody.inspector.consoleUserUID(), std::nullopt);
    EXPECT_EQ(nobody.runner.calls.size(), 1u);

    InspectorRig odd(tools);
    odd.runner.answer("/usr/bin/loginctl", seat, "--help\n");
    EXPECT_EQ(odd.inspector.consoleUserUID(), std::nullopt);
    EXPECT_EQ(odd.runner.calls.size(), 1u);
}

TEST(ConsoleUser, NoSourceMeansNoUser) {
    // With neither loginctl nor a console-user tool, the inspector runs nothing to find the uid.
    InspectorRig rig(platform::ProcessToolPaths{"/bin/launchctl", "/usr/bin/pgrep", "", ""});
    EXPECT_EQ(rig.inspector.consoleUserUID(), std::nullopt);
    EXPECT_TRUE(rig.runner.calls.empty());
}

TEST(LabelDiscovery, CachedForEightSecondsEvenWhenEmpty) {
    // Discovery lists the system domain with a 2 s limit and keeps the answer for 8 s, an empty
    // answer too. At 7.9 s the old empty answer stands; at 8 s the new listing is read and parsed.
    InspectorRig rig;
    rig.runner.answer(rig.launchctl(), {"print", "system"}, "nothing here\n");
    EXPECT_TRUE(rig.inspector.discoverSystemCameraLabels().empty());
    rig.clock.advance(platform::MonotonicClock::seconds(7.9));
    rig.runner.answer(rig.launchctl(), {"print", "system"}, "com.apple.appleh16camerad com.apple.appleh13camerad\n");
    EXPECT_TRUE(rig.inspector.discoverSystemCameraLabels().empty());
    rig.clock.advance(platform::MonotonicClock::seconds(0.1));
    EXPECT_EQ(rig.inspector.discoverSystemCameraLabels(),
              (std::vector<std::string>{"com.apple.appleh13camerad", "com.apple.appleh16camerad"}));
    EXPECT_EQ(rig.runner.callsTo({"print", "system"}), 2u);
    EXPECT_EQ(rig.runner.calls[0].timeout, 2.0);
}

TEST(LabelDiscovery, FailedOrTimedOutRunIsNoAnswer) {
    // A nonzero exit, or a timeout even with exit 0, discards the output, so its label is not
    // discovered.
    for (const auto& [status, timedOut] : std::vector<std::pair<int32_t, bool>>{{1, false}, {0, true}, {-1, true}}) {
        InspectorRig rig;
        rig.runner.answer(rig.launchctl(), {"print", "system"}, "com.apple.appleh13camerad\n", status, timedOut);
        EXPECT_TRUE(rig.inspector.discoverSystemCameraLabels().empty()) << status << timedOut;
    }
}

TEST(PidLookup, CachedForSixTenthsAndBypassRefreshes) {
    // pidForLaunchdTarget prints the target with a 1.5 s limit and keeps the answer for 0.6 s,
    // unless its second argument bypasses the cache.
    InspectorRig rig;
    const std::string target = "system/com.apple.appleh13camerad";
    rig.pidLine(target, "\tpid = 100\n");
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, false), 100);
    rig.pidLine(target, "\tpid = 200\n");
    // At 0.5 s the cached 100 still answers, though launchctl would now say 200.
    rig.clock.advance(platform::MonotonicClock::seconds(0.5));
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, false), 100);
    EXPECT_EQ(rig.runner.callsTo({"print", target}), 1u);
    EXPECT_EQ(rig.runner.calls[0].timeout, 1.5);

    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, true), 200);  // always runs, and stores
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, true), 200);
    EXPECT_EQ(rig.runner.callsTo({"print", target}), 3u);
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, false), 200);
    EXPECT_EQ(rig.runner.callsTo({"print", target}), 3u);

    // The entry was last stored by the bypass runs at 0.5 s, so its lifetime counts from that
    // store, not from the first lookup.
    rig.clock.advance(platform::MonotonicClock::seconds(0.6));  // exactly the lifetime: no longer valid
    rig.pidLine(target, "state = waiting\n");
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, false), std::nullopt);
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, false), std::nullopt);  // negative answer cached
    EXPECT_EQ(rig.runner.callsTo({"print", target}), 4u);
}

TEST(PidLookup, UnknownServiceIsNoPid) {
    // The unscripted print exits 1. That failure is cached as a known no-pid answer, which
    // cachedPID shows as a present outer optional holding none.
    InspectorRig rig;
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget("system/com.apple.nothing", false), std::nullopt);
    EXPECT_EQ(rig.cache.cachedPID("system/com.apple.nothing"), std::make_optional<OptPID>(std::nullopt));
}

TEST(PidCache, PrunesExpiredEntriesPastSixtyFour) {
    // Entries live 0.6 s, so after the 1 s advance all 40 old ones are expired; the map is pruned
    // only on a store that takes it past 64 entries.
    FakeMonotonicClock clock;
    LaunchctlInspectorCache cache(clock);
    for (int i = 0; i < 40; ++i) cache.storePID("system/old" + std::to_string(i), i + 1);
    clock.advance(platform::MonotonicClock::seconds(1.0));
    for (int i = 0; i < 24; ++i) cache.storePID("system/new" + std::to_string(i), std::nullopt);
    EXPECT_EQ(cache.storedPIDEntryCount(), 64u);  // expired entries stay until the map grows past 64
    cache.storePID("system/new24", 7);
    // Storing the 65th entry drops the 40 expired ones, 65 - 40 = 25. A no-pid entry is kept like
    // any other, and an expired one reads as not cached.
    EXPECT_EQ(cache.storedPIDEntryCount(), 25u);
    EXPECT_EQ(cache.cachedPID("system/new24"), std::make_optional<OptPID>(7));
    EXPECT_EQ(cache.cachedPID("system/new0"), std::make_optional<OptPID>(std::nullopt));
    EXPECT_EQ(cache.cachedPID("system/old0"), std::nullopt);

    // Invalidation removes the entry at once: 25 - 1 = 24.
    cache.invalidatePID("system/new24");
    EXPECT_EQ(cache.cachedPID("system/new24"), std::nullopt);
    EXPECT_EQ(cache.storedPIDEntryCount(), 24u);
}

TEST(Pgrep, ExactRootProcessNameOnly) {
    // pgrep is asked for an exact name (-x) among root's processes (-U 0), with -- before the name
    // and a 1 s limit.
    InspectorRig rig;
    rig.runner.answer(kPgrep, {"-x", "-U", "0", "--", "appleh13camerad"}, "4242\n");
    EXPECT_EQ(rig.inspector.pidViaPgrep("com.apple.appleh13camerad"), 4242);
    ASSERT_EQ(rig.runner.calls.size(), 1u);
    EXPECT_EQ(rig.runner.calls[0].timeout, 1.0);
    for (const auto& call : rig.runner.calls)
        EXPECT_EQ(std::count(call.arguments.begin(), call.arguments.end(), "-f"), 0);
}

TEST(Pgrep, CandidatesInOrderTwoMatchesStop) {
    // "cam" matches two processes: no pid, and "a.cam" is never asked even though it would match one.
    InspectorRig rig;
    rig.runner.answer(kPgrep, {"-x", "-U", "0", "--", "cam"}, "11\n12\n");
    rig.runner.answer(kPgrep, {"-x", "-U", "0", "--", "a\\.cam"}, "13\n");
    EXPECT_EQ(rig.inspector.pidViaPgrep("a.cam"), std::nullopt);
    EXPECT_EQ(rig.runner.calls.size(), 1u);

    // Nothing (exit 1), an empty list or a timeout moves on to the next candidate, name escaped.
    for (const auto& [out, status, timedOut] :
         std::vector<std::tuple<std::string, int32_t, bool>>{{"", 1, false}, {"\n", 0, false}, {"9\n", -1, true}}) {
        // Output from a timed-out run is ignored even when it holds a pid.
        InspectorRig next;
        next.runner.answer(kPgrep, {"-x", "-U", "0", "--", "cam"}, out, status, timedOut);
        next.runner.answer(kPgrep, {"-x", "-U", "0", "--", "a\\.cam"}, "13\n");
        EXPECT_EQ(next.inspector.pidViaPgrep("a.cam"), 13) << out;
    }
}

TEST(Pgrep, NamesLongerThanTheKernelKeepsAreNotAsked) {
    // The ContinuityCaptureAgent name and the uvc extension's full label are too long to be asked,
    // so neither label runs pgrep, while the 15-character appleh16camerad is asked.
    InspectorRig rig;
    EXPECT_EQ(rig.inspector.pidViaPgrep("com.apple.cmio.uvcassistantextension"), std::nullopt);
    EXPECT_EQ(rig.inspector.pidViaPgrep("com.apple.cmio.ContinuityCaptureAgent"), std::nullopt);
    EXPECT_TRUE(rig.runner.calls.empty());
    // Of a primary label only the short name is asked; the full label cannot be a process name.
    EXPECT_EQ(rig.inspector.pidViaPgrep("com.apple.appleh16camerad"), std::nullopt);
    ASSERT_EQ(rig.runner.calls.size(), 1u);
    EXPECT_EQ(rig.runner.calls[0].arguments.back(), "appleh16camerad");
}

TEST(WaitForPID, ZeroTimeoutLooksAtNothing) {
    // A zero timeout returns before any launchctl or pgrep run and before any sleep.
    InspectorRig rig;
    EXPECT_EQ(rig.inspector.waitForPID("com.apple.appleh13camerad", ServiceDomain::system, 501, 0, true, nullptr),
              std::nullopt);
    EXPECT_TRUE(rig.runner.calls.empty());
    EXPECT_EQ(rig.clock.sleeps().size(), 0u);
}

TEST(WaitForPID, RejectedPidForcesAFreshLookup) {
    InspectorRig rig;
    const std::string target = "system/com.apple.appleh13camerad";
    rig.pidLine(target, "pid = 100\n");
    std::vector<int64_t> offered;
    // accept sees every pid the wait finds and turns down 100, forcing another pass.
    const auto accept = [&](int64_t pid) {
        offered.push_back(pid);
        return pid != 100;
    };
    // Warm the cache: without the bypass the loop would keep reading the stale 100.
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget(target, false), 100);

    // The daemon respawned: launchctl now reports 200.
    int lookups = 0;
    struct Respawned : ProcessRunner {
        int& lookups;
        explicit Respawned(int& n) : lookups(n) {}
        ProcessRunResult run(const std::string&, const std::vector<std::string>&, double) const override {
            ++lookups;
            return {0, "pid = 200\n", "", false};
        }
    } respawned(lookups);
    // This inspector shares the rig's clock and cache but has its own runner, so what it reads
    // first is the 100 cached by the rig's lookup.
    LaunchctlInspector inspector(respawned, rig.clock, standinTools(), rig.cache);
    EXPECT_EQ(
        inspector.waitForPID("com.apple.appleh13camerad", ServiceDomain::system, std::nullopt, 0.35, false, accept),
        200);
    // The first pass takes the cached 100 without a run and rejects it; the next pass runs launchctl.
    EXPECT_EQ(offered, (std::vector<int64_t>{100, 200}));
    // Only one run: the cached 100 cost none, and the accepted 200 is stored back in the shared
    // cache.
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(rig.cache.cachedPID(target), std::make_optional<OptPID>(200));
}

TEST(WaitForPID, FallsBackToPgrepAndGivesUpAtTheDeadline) {
    InspectorRig rig;
    // launchctl is unscripted and fails; with the fifth argument true, the wait then asks pgrep
    // for appleh13camerad and takes its 555.
    rig.runner.answer(kPgrep, {"-x", "-U", "0", "--", "appleh13camerad"}, "555\n");
    EXPECT_EQ(
        rig.inspector.waitForPID("com.apple.appleh13camerad", ServiceDomain::system, std::nullopt, 0.35, true, nullptr),
        555);

    InspectorRig none;
    EXPECT_EQ(none.inspector.waitForPID("com.apple.appleh13camerad", ServiceDomain::system, std::nullopt, 0.35, false,
                                        nullptr),
              std::nullopt);
    EXPECT_EQ(none.clock.sleeps().size(), 4u);  // 0.1, 0.2, 0.3, 0.4 s: the fourth passes the deadline
    // The no-pid answer is cached for 0.6 s, so launchctl ran once during the 0.35 s.
    EXPECT_EQ(none.runner.callsTo({"print", "system/com.apple.appleh13camerad"}), 1u);

    InspectorRig gui;
    // A gui label with no uid has no launchd target, and no tool is run for it at all.
    EXPECT_EQ(gui.inspector.waitForPID("com.apple.ptpcamerad", ServiceDomain::gui, std::nullopt, 0.35, true, nullptr),
              std::nullopt);
    EXPECT_TRUE(gui.runner.calls.empty());
}

TEST(LaunchctlParsing, ServiceList) {
    using Services = std::map<std::string, OptPID, std::less<>>;
    // Only lines inside the services block count, each "<pid> <status> <label>" with exactly three
    // fields, and a status like -9 is accepted. A pid of 0 or "-" lists the label with no pid, and
    // so does a pid beyond pid_t. A line with a negative pid, or with escaped bytes in the pid
    // field, is skipped, so com.apple.e and com.apple.f are absent.
    const std::vector<std::pair<std::string, Services>> cases = {
        {domainListing("system", {{310, "com.apple.appleh13camerad"}, {0, "com.apple.cameracaptured"}}),
         {{"com.apple.appleh13camerad", 310}, {"com.apple.cameracaptured", std::nullopt}}},
        // Only the services block counts; the first line of a label decides.
        {"\t310 - com.apple.a\n\tservices = {\n\t\t7 -9 com.apple.a\n\t\t8 - com.apple.a\n\t}\n\t9 - com.apple.b\n",
         {{"com.apple.a", 7}}},
        // Lines that are not "<pid> <status> <label>" are skipped; a pid no process can have is none.
        {"services = {\n- - com.apple.a\nx - com.apple.b\n5 - com.apple.c extra\n5 -\n"
         "4294967297 - com.apple.d\n-3 - com.apple.e\n\xd9\xa3 - com.apple.f\n}\n",
         {{"com.apple.a", std::nullopt}, {"com.apple.d", std::nullopt}}},
        {"nothing listed\n", {}},
    };
    for (const auto& [text, services] : cases) EXPECT_EQ(parseLaunchctlServiceList(text), services) << text;
}

TEST(LaunchctlParsing, DisabledServices) {
    using Disabled = std::map<std::string, bool, std::less<>>;
    // The result is present only when a "disabled services" block exists; it maps each quoted
    // label to whether its line says disabled. An empty block gives an empty map, not none.
    // Unquoted labels, an empty label, a label holding a quote, a word other than disabled or
    // enabled, and lines after the block are all skipped.
    const std::vector<std::pair<std::string, std::optional<Disabled>>> cases = {
        {domainListing("system", {{310, "com.apple.appleh13camerad"}}),
         Disabled{{"com.apple.cmio.VDCAssistant", true}}},
        // As print-disabled prints it; the first line of a label decides.
        {"disabled services = {\n\t\"a.b\" => disabled\n\t\"c.d\" => enabled\n\t\"a.b\" => enabled\n}\n",
         Disabled{{"a.b", true}, {"c.d", false}}},
        // Only whole lines of a quoted label count.
        {"\tdisabled services = {\n\t\ta.b => disabled\n\t\t\"a.b\" => disabledx\n\t\t\"\" => disabled\n"
         "\t\t\"a\"b\" => disabled\n\t\t\"a.b.c\" => disabled\n\t}\n\t\"x.y\" => disabled\n",
         Disabled{{"a.b.c", true}}},
        {"\tdisabled services = {\n\t}\n", Disabled{}},
        // A listing without the block tells nothing of what is disabled.
        {"system = {\n\tservices = {\n\t\t0 - \"a.b\" => disabled\n\t}\n}\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, disabled] : cases) EXPECT_EQ(parseLaunchctlDisabledServices(text), disabled) << text;
}

TEST(LaunchdSnapshot, OneLookListsEachDomainOnceAndPrintsOnlyTheListedJobsAskedFor) {
    // snapshot runs the console-user tool, lists the system domain, prints each asked-for job that
    // the listing names, and lists gui/<uid> last.
    InspectorRig rig;
    rig.runner.answer(standinTools().consoleUserTool, {}, "501\n");
    rig.runner.answer(rig.launchctl(), {"print", "system"},
                      domainListing("system", {{310, "com.apple.appleh13camerad"},
                                               {0, "com.apple.appleh42camerad"},
                                               {412, "app.velunor.helper"}}));
    rig.runner.answer(rig.launchctl(), {"print", "gui/501"}, domainListing("gui/501", {{330, "com.apple.ptpcamerad"}}));
    rig.runner.answer(rig.launchctl(), {"print", "system/app.velunor.helper"}, "system/app.velunor.helper = {\n}\n");

    // app.velunor.absent is not in the system listing, so it is not printed; appleh42camerad is
    // discovered though its pid is 0.
    const auto look = rig.inspector.snapshot({"app.velunor.helper", "app.velunor.absent"}, true);
    EXPECT_EQ(look.consoleUID, 501);
    ASSERT_TRUE(look.system && look.gui);
    EXPECT_EQ(look.system->services.at("app.velunor.helper"), 412);
    EXPECT_EQ(look.system->disabledServices,
              (std::map<std::string, bool, std::less<>>{{"com.apple.cmio.VDCAssistant", true}}));
    EXPECT_EQ(look.gui->services.at("com.apple.ptpcamerad"), 330);
    EXPECT_EQ(look.discoveredSystemCameraLabels,
              (std::vector<std::string>{"com.apple.appleh13camerad", "com.apple.appleh42camerad"}));
    // A job launchd does not list has nothing to print.
    EXPECT_EQ(look.systemJobPrints, (std::map<std::string, std::optional<std::string>, std::less<>>{
                                        {"app.velunor.helper", "system/app.velunor.helper = {\n}\n"}}));
    // Each run within its limit: the job's print waits for its answer, as the installer's own does.
    const std::vector<ToolCall> calls = {
        {standinTools().consoleUserTool, {}, 1.0},
        {rig.launchctl(), {"print", "system"}, 2.0},
        {rig.launchctl(), {"print", "system/app.velunor.helper"}, std::numeric_limits<double>::infinity()},
        {rig.launchctl(), {"print", "gui/501"}, 2.0}};
    EXPECT_EQ(rig.runner.calls, calls);

    // The detection's states come from the look, and are what an inspection gives meanwhile.
    EXPECT_EQ(LaunchctlInspector::serviceStates(look), rig.inspector.inspectServiceStates());
    // No new run: the snapshot stored the listings' answers in the cache, and the inspection reads
    // them.
    EXPECT_EQ(rig.runner.calls.size(), calls.size());

    // A look without the console user's domain runs the system listing alone.
    rig.runner.calls.clear();
    // The system domain is listed again though its answer is still fresh, so a snapshot does not
    // take its listings from the cache. Without the gui domain, the console-user tool is not run
    // either.
    const auto systemOnly = rig.inspector.snapshot({}, false);
    EXPECT_EQ(systemOnly.consoleUID, std::nullopt);
    EXPECT_EQ(systemOnly.gui, std::nullopt);
    EXPECT_EQ(systemOnly.system, look.system);
    EXPECT_EQ(rig.runner.calls, (std::vector<ToolCall>{{rig.launchctl(), {"print", "system"}, 2.0}}));
}

TEST(LaunchdSnapshot, AFailedListingIsNoAnswer) {
    // Exit 113 or a timeout makes each listing no answer: no domain, no job print even for a
    // listed job, no discovered label and no pid in any state. The gui listing still runs after
    // the system one fails, which gives three runs.
    for (const auto& [status, timedOut] : std::vector<std::pair<int32_t, bool>>{{113, false}, {-1, true}}) {
        InspectorRig rig;
        rig.runner.answer(standinTools().consoleUserTool, {}, "501\n");
        for (const auto& domain : {"system", "gui/501"})
            rig.runner.answer(rig.launchctl(), {"print", domain},
                              domainListing(domain, {{310, "com.apple.appleh13camerad"}, {412, "app.velunor.helper"}}),
                              status, timedOut);
        const auto look = rig.inspector.snapshot({"app.velunor.helper"}, true);
        EXPECT_EQ(look.system, std::nullopt);
        EXPECT_EQ(look.gui, std::nullopt);
        EXPECT_TRUE(look.systemJobPrints.empty());
        EXPECT_TRUE(look.discoveredSystemCameraLabels.empty());
        for (const auto& state : LaunchctlInspector::serviceStates(look))
            EXPECT_EQ(state.pid, std::nullopt) << state.label;
        EXPECT_EQ(rig.runner.calls.size(), 3u);
    }
}

TEST(InspectServiceStates, OneListingOfEachDomainAnswersEveryLabel) {
    InspectorRig rig;
    rig.runner.answer(standinTools().consoleUserTool, {}, "501\n");
    rig.runner.answer(rig.launchctl(), {"print", "system"},
                      domainListing("system", {{0, "com.apple.appleh42camerad"},
                                               {310, "com.apple.appleh13camerad"},
                                               {320, "com.apple.cameracaptured"},
                                               {900, "com.apple.other"}}));
    rig.runner.answer(rig.launchctl(), {"print", "gui/501"}, domainListing("gui/501", {{330, "com.apple.ptpcamerad"}}));

    // inspectServiceStates lists each domain once instead of printing each target. The system
    // labels, fixed and discovered, come out merged in sorted order, then the gui ones.
    // appleh42camerad appears through discovery with no pid, since its listed pid is 0, and
    // com.apple.other is listed but not reported.
    const auto states = rig.inspector.inspectServiceStates();
    const std::vector<LaunchdServiceState> expected = {
        {"com.apple.appleh13camerad", ServiceDomain::system, 310},
        {"com.apple.appleh16camerad", ServiceDomain::system, std::nullopt},
        {"com.apple.appleh42camerad", ServiceDomain::system, std::nullopt},
        {"com.apple.cameracaptured", ServiceDomain::system, 320},
        {"com.apple.cmio.VDCAssistant", ServiceDomain::system, std::nullopt},
        {"com.apple.cmio.uvcassistantextension", ServiceDomain::system, std::nullopt},
        {"com.apple.cmio.videodriverkithostextension", ServiceDomain::system, std::nullopt},
        {"com.apple.cmio.ContinuityCaptureAgent", ServiceDomain::gui, std::nullopt},
        {"com.apple.ptpcamerad", ServiceDomain::gui, 330},
    };
    EXPECT_EQ(states, expected);
    // One console-user run and one listing of each domain, each within its time limit.
    const std::vector<ToolCall> calls = {{standinTools().consoleUserTool, {}, 1.0},
                                         {rig.launchctl(), {"print", "system"}, 2.0},
                                         {rig.launchctl(), {"print", "gui/501"}, 2.0}};
    EXPECT_EQ(rig.runner.calls, calls);

    // The listings' answers are each target's for 0.6 s: a pid lookup of the daemon's reads them.
    EXPECT_EQ(rig.inspector.inspectServiceStates(), expected);
    // These pid lookups and the discovery read what the listings stored, so no run is added.
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget("system/com.apple.cameracaptured", false), 320);
    EXPECT_EQ(rig.inspector.pidForLaunchdTarget("system/com.apple.appleh16camerad", false), std::nullopt);
    EXPECT_EQ(rig.inspector.discoverSystemCameraLabels(),
              (std::vector<std::string>{"com.apple.appleh13camerad", "com.apple.appleh42camerad"}));
    EXPECT_EQ(rig.runner.calls.size(), 3u);

    // Past that, one listing again; a label forgotten by the daemon alone brings the listing too.
    rig.clock.advance(platform::MonotonicClock::seconds(0.6));
    rig.inspector.inspectServiceStates();
    EXPECT_EQ(rig.runner.callsTo({"print", "system"}), 2u);
    EXPECT_EQ(rig.runner.callsTo({"print", "gui/501"}), 2u);
    // Invalidating one system label makes the next inspection list the system domain again, while
    // the gui domain's answers are still fresh and are not listed again.
    rig.cache.invalidatePID("system/com.apple.cameracaptured");
    rig.inspector.inspectServiceStates();
    EXPECT_EQ(rig.runner.callsTo({"print", "system"}), 3u);
    EXPECT_EQ(rig.runner.callsTo({"print", "gui/501"}), 2u);
    // No run ever prints a single com.apple. target; every answer came from a domain listing.
    for (const auto& call : rig.runner.calls)
        EXPECT_EQ(call.arguments.size() == 2 && call.arguments[1].find("/com.apple.") != std::string::npos, false);
}

TEST(InspectServiceStates, AFailedListingIsNoAnswerForItsLabels) {
    // A failed listing is cached as a no-pid answer for each of its labels, so a daemon's pid
    // lookup reads none without a run.
    for (const auto& [status, timedOut] : std::vector<std::pair<int32_t, bool>>{{113, false}, {-1, true}}) {
        InspectorRig rig;
        rig.runner.answer(standinTools().consoleUserTool, {}, "501\n");
        rig.runner.answer(rig.launchctl(), {"print", "system"},
                          domainListing("system", {{310, "com.apple.appleh13camerad"}}), status, timedOut);
        rig.runner.answer(rig.launchctl(), {"print", "gui/501"},
                          domainListing("gui/501", {{330, "com.apple.ptpcamerad"}}), status, timedOut);
        for (const auto& state : rig.inspector.inspectServiceStates()) EXPECT_EQ(state.pid, std::nullopt) << state.label;
        EXPECT_TRUE(rig.inspector.discoverSystemCameraLabels().empty());
        EXPECT_EQ(rig.cache.cachedPID("system/com.apple.appleh13camerad"), std::make_optional<OptPID>(std::nullopt));
        EXPECT_EQ(rig.runner.calls.size(), 3u);
    }
}

TEST(InspectServiceStates, NoConsoleUserNoGuiLookups) {
    // The console-user tool is unscripted and fails, so no gui domain is listed. The system
    // listing fails too, which leaves only the eight fixed labels, with the gui ones last and
    // without pids.
    InspectorRig rig;
    const auto states = rig.inspector.inspectServiceStates();
    ASSERT_EQ(states.size(), 8u);
    EXPECT_EQ(states[6],
              (LaunchdServiceState{"com.apple.cmio.ContinuityCaptureAgent", ServiceDomain::gui, std::nullopt}));
    EXPECT_EQ(states[7], (LaunchdServiceState{"com.apple.ptpcamerad", ServiceDomain::gui, std::nullopt}));
    for (const auto& call : rig.runner.calls)
        for (const auto& argument : call.arguments) EXPECT_EQ(argument.rfind("gui/", 0), std::string::npos);
}

}  // namespace
}  // namespace velunor
