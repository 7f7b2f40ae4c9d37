// Launch at login through the real autostart entry, in a private config home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/app_preferences.h"
#include "platform/desktop/login_item.h"
#include "platform/user_defaults.h"
#include "tests/support/desktop_fakes.h"

namespace velunor {
namespace {

namespace fs = std::filesystem;

// The [Desktop Entry] group of a desktop file, values unescaped.
std::map<std::string, std::string> readDesktopEntry(const fs::path& path) {
    // Reads line by line. A file that cannot be opened yields an empty map, because the first
    // getline fails at once.
    std::ifstream file(path);
    std::map<std::string, std::string> entry;
    std::string line;
    bool inGroup = false;
    while (std::getline(file, line)) {
        // Blank lines and comment lines are skipped before any group check, so a commented-out
        // group header never switches groups.
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Every group header resets the flag. Keys under any later group, such as an action
            // group, are therefore ignored.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        // Lines outside the group and lines without '=' are dropped. The key is everything before
        // the first '=', kept verbatim, so spaces around it stay part of the key.
        if (!inGroup || equals == std::string::npos) continue;
        std::string value;
        for (std::size_t i = equals + 1; i < line.size(); ++i) {
            // A backslash that ends the line has nothing to escape and is kept literally.
            if (line[i] != '\\' || i + 1 == line.size()) {
                value += line[i];
                continue;
            }
            const char escaped = line[++i];
            // s, n, t and r map to their characters. Any other escaped character stands for
            // itself, so a doubled backslash yields one backslash and a backslash before $ yields
            // just $.
            value += escaped == 's'   ? ' '
                     : escaped == 'n' ? '\n'
                     : escaped == 't' ? '\t'
                     : escaped == 'r' ? '\r'
                                      : escaped;
        }
        // A repeated key overwrites the earlier one, so the last value wins.
        entry[line.substr(0, equals)] = value;
    }
    return entry;
}

// The program and its arguments by the Exec key's quoting rules.
std::vector<std::string> execArguments(const std::string& exec) {
    // Splits on spaces outside quotes, then collapses doubled percent signs. For example, the
    // value "/a b/100%%" in quotes becomes the single argument /a b/100%.
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        // Inside quotes, only a double quote, backtick, dollar and backslash can be
        // backslash-escaped. A backslash before any other character is kept together with that
        // character.
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                current += exec[++i];
            } else {
                current += c;
            }
        } else if (c == ' ') {
            // Runs of spaces produce no empty arguments, because inArgument stays false until a
            // non-space character arrives.
            if (inArgument) arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            inArgument = true;
            // A quote may open partway through an argument. For example, a"b c" reads as the
            // single argument ab c.
            if (c == '"')
                quoted = true;
            else
                current += c;
        }
    }
    // An argument still open at the end is kept as read, including one whose quote was never
    // closed.
    if (inArgument) arguments.push_back(current);
    for (auto& argument : arguments) {
        std::string expanded;
        for (std::size_t i = 0; i < argument.size(); ++i) {
            expanded += argument[i];
            // Only %% is collapsed to a single %. Other field codes pass through unchanged.
            if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
        }
        argument = expanded;
    }
    return arguments;
}

class LaunchAtLoginTest : public ::testing::Test {
protected:
    // Redirecting the config home here, before any preferencesFor call, is what places the
    // autostart entry under root_/config, as the first test expects.
    void SetUp() override {
        ASSERT_TRUE(directory_.isValid());
        root_ = directory_.path().toStdString();
        // Searchable by anyone, so an unprivileged check below fails only for the directory it means.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // The earlier value is saved so TearDown can put it back, leaving the rest of the process
        // unchanged.
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        if (previous) previousConfigHome_ = previous;
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
    void TearDown() override {
        if (previousConfigHome_)
            setenv("XDG_CONFIG_HOME", previousConfigHome_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    // A program that reports how it was started into the pipe `report`.
    fs::path makeProgram(const fs::path& directory, const fs::path& report) {
        fs::create_directories(directory);
        // The space in the file name forces the Exec value to be quoted.
        const auto program = directory / "run me";
        // The script writes its $0 and its argument count, joined by '|', into the report path.
        // With a FIFO, that redirection waits until a reader has opened the other end.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$#\" > '" << report.string() << "'\n";
        // Execute bits are given to group and others as well as to the owner.
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        return program;
    }

    std::unique_ptr<AppPreferences> preferencesFor(const fs::path& program) {
        // The item is given the program path, the desktop id, the display name and the config home
        // as the environment sets it now.
        auto item = std::make_shared<desktop::AutostartLoginItem>(program, "app.velunor.mac", "Velunor",
                                                                  desktop::AutostartLoginItem::userConfigHome());
        // Kept for the later checks on where the entry is written and whether it was removed.
        entryPath_ = item->entryPath();
        // Fresh in-memory defaults are used on each call, so no earlier choice is stored. The
        // fixture's logger is shared, so its messages accumulate across calls within one test.
        return std::make_unique<AppPreferences>(std::make_shared<platform::InMemoryUserDefaults>(), item, logger_);
    }

    QTemporaryDir directory_;
    fs::path root_;
    std::optional<std::string> previousConfigHome_;
    fs::path entryPath_;
    testing::CapturingAppLogger logger_;
};

TEST_F(LaunchAtLoginTest, EnablingWritesAnEntryTheDesktopRunsAndDisablingRemovesIt) {
    const auto report = root_ / "report";
    // A FIFO rather than a plain file lets the test wait with poll until the launched program
    // actually writes.
    ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
    // The directory name contains a dollar, double quotes, a backslash and backticks. Each must
    // survive Exec quoting and reach the program unexpanded.
    const auto program = makeProgram(root_ / "Apps $HOME \"quoted\" back\\slash `tick`/Velunor.app", report);
    auto preferences = preferencesFor(program);

    preferences->setLaunchAtLogin(true);
    ASSERT_EQ(preferences->launchAtLoginFailure(), std::nullopt);
    EXPECT_EQ(entryPath_, root_ / "config" / "autostart" / "app.velunor.mac.desktop");
    auto entry = readDesktopEntry(entryPath_);
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["Name"], "Velunor");
    // Exactly one argument, the unchanged program path, proves that file escaping and Exec quoting
    // round-trip.
    EXPECT_EQ(execArguments(entry["Exec"]), std::vector<std::string>{program.string()});

    // A desktop's own launcher runs it: the program starts by its path, with no arguments.
    const int reader = open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The read end is opened non-blocking before the launch. The open itself then does not wait,
    // and the script's write-side open can complete.
    ASSERT_GE(reader, 0);
    QProcess gio;
    gio.start("gio", {"launch", QString::fromStdString(entryPath_.string())});
    // gio launch runs the entry through GLib's desktop launcher, which parses Exec the way a
    // desktop session does.
    ASSERT_TRUE(gio.waitForFinished(20000)) << "gio (libglib2.0-bin) is needed";
    EXPECT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();
    pollfd ready{reader, POLLIN, 0};
    // Waits up to 20 seconds. poll returns 1 once the single descriptor is readable.
    ASSERT_EQ(poll(&ready, 1, 20000), 1);
    char line[4096] = {};
    // One byte is held back so the zero-filled buffer always stays terminated for the string
    // comparison.
    ASSERT_GT(read(reader, line, sizeof line - 1), 0);
    close(reader);
    // "|0" shows $# was zero, so the launcher added no arguments.
    EXPECT_EQ(std::string(line), program.string() + "|0\n");

    preferences->setLaunchAtLogin(false);
    EXPECT_FALSE(fs::exists(entryPath_));
    EXPECT_EQ(preferences->launchAtLoginFailure(), std::nullopt);
    // Disabling a second time, when no entry exists, is also checked here.
    preferences->setLaunchAtLogin(false);  // nothing to remove is no failure
    EXPECT_EQ(preferences->launchAtLoginFailure(), std::nullopt);
}

TEST(DesktopExecArgument, EscapesForTheQuotesThenForTheFile) {
    // The paths cover a plain path, a space with a percent sign, a newline and a tab, the four
    // quote-escaped characters, and a doubled percent.
    const std::vector<std::string> paths = {"/opt/Velunor.app/Contents/MacOS/Velunor", "/a b/100% sure/x",
                                            "/line\nbreak/tab\there", "/q\"d$`\\/x", "/%%/"};
    for (const auto& path : paths) {
        const std::string value = desktop::desktopExecArgument(path);
        // A raw newline would end the key's line in the file, so the value must not contain one.
        EXPECT_EQ(value.find('\n'), std::string::npos) << path;
        // Written into a file and read back as a desktop does.
        QTemporaryDir directory;
        const fs::path file = fs::path(directory.path().toStdString()) / "x.desktop";
        std::ofstream(file) << "[Desktop Entry]\nExec=" << value << "\n";
        // Decoding the file's escapes and then Exec's quoting must give back the original path.
        EXPECT_EQ(execArguments(readDesktopEntry(file)["Exec"]), std::vector<std::string>{path}) << value;
    }
    // Inside quotes the percent sign is doubled, so /a b/100% is written as "/a b/100%%".
    EXPECT_EQ(desktop::desktopExecArgument("/a b/100%"), "\"/a b/100%%\"");
    EXPECT_EQ(desktop::desktopExecArgument("/$x\\"), "\"/\\\\$x\\\\\\\\\"");
}

// Runs as an unprivileged user while alive, so that a read-only directory is read-only for root too.
class UnprivilegedScope {
public:
    UnprivilegedScope() {
        // Only a root process switches its effective uid, and only to the fixed non-root uid
        // shown. If seteuid fails, dropped_ stays false and the code runs with unchanged rights.
        if (geteuid() == 0) dropped_ = seteuid(65534) == 0;
    }
    ~UnprivilegedScope() {
        if (dropped_) {
            // Regaining root is checked, so a failure shows up in this test rather than going
            // unnoticed.
            EXPECT_EQ(seteuid(0), 0);
        }
    }

private:
    // True only when the uid was actually changed, so the destructor restores only a change it
    // made.
    bool dropped_ = false;
};

TEST_F(LaunchAtLoginTest, AFailedRegistrationKeepsTheChoiceAndSaysWhy) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& config)> prepare;
        std::string failure;  // the beginning of the sentence
    };
    const std::vector<Row> rows = {
        {"read-only autostart directory",
         [](const fs::path& config) {
             // Owner read and execute but no write, so creating the entry file inside must fail.
             fs::create_directories(config / "autostart");
             fs::permissions(config / "autostart", fs::perms::owner_read | fs::perms::owner_exec |
                                                       fs::perms::others_read | fs::perms::others_exec);
         },
         "Launch at login could not be turned on: cannot write " + (root_ / "config/autostart").string()},
        {"autostart is a file",
         [](const fs::path& config) {
             // A plain file named autostart makes creating the directory fail.
             fs::create_directories(config);
             std::ofstream(config / "autostart") << "not a directory\n";
         },
         "Launch at login could not be turned on: cannot create " + (root_ / "config/autostart").string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty config tree.
        fs::remove_all(root_ / "config");
        row.prepare(root_ / "config");
        // Only the autostart location varies between rows. The program file itself is never
        // created.
        auto preferences = preferencesFor(root_ / "bin" / "Velunor");
        {
            // The scope closes before the checks, so the permission restore at the end of the loop
            // runs with the original rights.
            UnprivilegedScope unprivileged;
            preferences->setLaunchAtLogin(true);
        }
        // The choice stays on even though registration failed.
        EXPECT_TRUE(preferences->launchAtLogin());
        ASSERT_TRUE(preferences->launchAtLoginFailure().has_value());
        // rfind from position 0 matches only at the start, so the message may go on past the
        // expected prefix.
        EXPECT_EQ(preferences->launchAtLoginFailure()->rfind(row.failure, 0), 0u)
            << *preferences->launchAtLoginFailure();
        EXPECT_FALSE(fs::exists(entryPath_));
        // The fixture's logger keeps messages from earlier rows as well, so this only requires at
        // least one Preferences message so far.
        EXPECT_FALSE(logger_.messages("Preferences").empty());
        // Owner rights are added back so the next row's remove_all, and the temporary directory's
        // own cleanup, can delete the tree.
        fs::permissions(root_ / "config", fs::perms::owner_all, fs::perm_options::add);
        if (fs::is_directory(root_ / "config/autostart"))
            fs::permissions(root_ / "config/autostart", fs::perms::owner_all, fs::perm_options::add);
    }
}

}  // namespace
}  // namespace velunor
