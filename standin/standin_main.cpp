// velunor-standin: starts and stops a stand-in host, probes its camera, shows and changes its audio
// devices. `velunor-standin help` lists the commands.

#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>

#include "platform/audio_device_table.h"
#include "platform/standin_host.h"
#include "standin/cli_args.h"
#include "standin/host_control.h"

using namespace velunor::standin;
using namespace velunor::platform;

namespace {

// Exit status for every malformed command line and for a call with no command at all.
constexpr int kUsageStatus = 64;

// Printed in full after each usage error and on help.
const char* kUsage =
    "usage: velunor-standin <command> [--host <dir>] ...\n"
    "  start --host <dir> [--user-uid <uid>|none] [--throttle-ms N] [--camera <label>]...\n"
    "  stop --host <dir>\n"
    "  probe --host <dir> [--timeout-ms N]      exit 0: a frame could be captured now, 1: not\n"
    "  audio list --host <dir> [--json]\n"
    "  audio set-muted --host <dir> <id> on|off\n"
    "  audio add --host <dir> --name <name> [--inputs N] [--outputs N] [--no-mute] [--not-settable]\n"
    "  audio remove --host <dir> <id>\n"
    "--host defaults to $VELUNOR_STANDIN_HOST; --user-uid defaults to the caller's uid.\n";

int usageError(const std::string& message) {
    std::cerr << "velunor-standin: " << message << "\n" << kUsage;
    return kUsageStatus;
}

// Success messages go to stdout and failures to stderr, and the outcome's status becomes the exit
// status, so a script can tell the two apart.
int report(const CommandOutcome& outcome) {
    (outcome.status == 0 ? std::cout : std::cerr) << outcome.message << "\n";
    return outcome.status;
}

// Options shared by every command plus positional arguments.
struct Parsed {
    std::filesystem::path host;
    std::vector<std::string> positional;
    // Every occurrence of a value option is kept in order. Single-valued options read the last
    // one, while --camera uses all of them.
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> flags;
};

// Walks the arguments once. --host is accepted by every command, `valueOptions` consume the next
// argument, `flagOptions` stand alone, and anything else is positional unless it looks like an
// option. Fails with `error` set on a missing value, an unknown option, or a host that is not
// absolute.
std::optional<Parsed> parse(std::vector<std::string> args, const std::set<std::string>& valueOptions,
                            const std::set<std::string>& flagOptions, std::string& error) {
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--host" || valueOptions.contains(arg)) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            if (arg == "--host") {
                parsed.host = args[++i];
            } else {
                parsed.values[arg].push_back(args[++i]);
            }
        } else if (flagOptions.contains(arg)) {
            parsed.flags.insert(arg);
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            error = "unknown option " + arg;
            return std::nullopt;
        } else {
            parsed.positional.push_back(arg);
        }
    }
    // Without --host, the environment default from standinHostDirectory is used. If that is empty
    // as well, the check below fails.
    if (parsed.host.empty()) {
        parsed.host = standinHostDirectory().value_or("");
    }
    // Relative paths such as "h" or "./h" are refused.
    if (parsed.host.empty() || !parsed.host.is_absolute()) {
        error = "--host must name an absolute directory";
        return std::nullopt;
    }
    // "/tmp/a/../h" and "/tmp/./h" both become "/tmp/h", so they name the same host.
    parsed.host = parsed.host.lexically_normal();
    return parsed;
}

// Returns `fallback` when the option is absent. Otherwise it parses the last value within [min,
// max]; on failure it returns nothing and sets `error` to name the range. For example,
// --throttle-ms 70000 with a max of 60000 fails.
std::optional<std::int64_t> numberOption(const Parsed& parsed, const std::string& name, std::int64_t min,
                                         std::int64_t max, std::int64_t fallback, std::string& error) {
    auto it = parsed.values.find(name);
    if (it == parsed.values.end()) return fallback;
    auto value = parseDecimal(it->second.back(), min, max);
    if (!value) error = name + " takes a number from " + std::to_string(min) + " to " + std::to_string(max);
    return value;
}

int commandStart(const std::vector<std::string>& args) {
    std::string error;
    auto parsed = parse(args, {"--user-uid", "--throttle-ms", "--camera"}, {}, error);
    if (!parsed || !parsed->positional.empty()) return usageError(error.empty() ? "unexpected argument" : error);
    StartOptions options;
    options.host = parsed->host;
    // The console user defaults to whoever runs the command. --user-uid none clears it, and any
    // other value must be a decimal uid.
    options.consoleUid = ::getuid();
    if (auto it = parsed->values.find("--user-uid"); it != parsed->values.end()) {
        if (it->second.back() == "none") {
            options.consoleUid.reset();
        } else {
            // Anything from 0 to 0xfffffffe is accepted, so 0xffffffff itself is refused.
            auto uid = parseDecimal(it->second.back(), 0, 0xfffffffe);
            if (!uid) return usageError("--user-uid takes a uid or none");
            options.consoleUid = static_cast<uid_t>(*uid);
        }
    }
    // The throttle defaults to 300 ms and may be anything from 0 to 60000.
    auto throttle = numberOption(*parsed, "--throttle-ms", 0, 60000, 300, error);
    if (!throttle) return usageError(error);
    options.throttle = std::chrono::milliseconds(*throttle);
    // Every --camera given is passed on, in order.
    if (auto it = parsed->values.find("--camera"); it != parsed->values.end()) options.cameraLabels = it->second;
    // The tools directory passed to startHost is the directory this executable lives in.
    auto tools = ownExecutableDirectory();
    if (!tools) return report({1, "cannot find the directory of velunor-standin"});
    options.toolsDirectory = *tools;
    return report(startHost(options));
}

int commandProbe(const std::vector<std::string>& args) {
    std::string error;
    auto parsed = parse(args, {"--timeout-ms"}, {}, error);
    if (!parsed || !parsed->positional.empty()) return usageError(error.empty() ? "unexpected argument" : error);
    // The timeout defaults to 1000 ms and must be between 1 and 60000.
    auto timeout = numberOption(*parsed, "--timeout-ms", 1, 60000, 1000, error);
    if (!timeout) return usageError(error);
    auto outcome = probeCapture(HostLayout{parsed->host}, std::chrono::milliseconds(*timeout));
    // The message is printed to stdout whatever the status, since status 1 here reports that no
    // frame could be captured rather than a failed command.
    std::cout << outcome.message << "\n";
    return outcome.status;
}

void printTable(const AudioDeviceTable& table) {
    std::cout << std::left << std::setw(4) << "id" << std::setw(28) << "name" << std::setw(7) << "inputs"
              << std::setw(8) << "outputs" << std::setw(6) << "mute" << std::setw(9) << "settable"
              << "muted\n";
    for (const auto& d : table.devices) {
        std::cout << std::setw(4) << d.id << std::setw(28) << d.name << std::setw(7) << d.inputChannels << std::setw(8)
                  << d.outputChannels << std::setw(6) << (d.hasMute ? "yes" : "no") << std::setw(9)
                  << (d.settable ? "yes" : "no") << (d.muted ? "yes" : "no") << "\n";
    }
}

int commandAudio(const std::vector<std::string>& args) {
    if (args.empty()) return usageError("audio needs list, set-muted, add or remove");
    const std::string sub = args[0];
    std::string error;
    // The rest is parsed with the union of every audio subcommand's options. Each branch below
    // checks only its positional count, so an option meant for another subcommand is accepted and
    // ignored.
    auto parsed = parse({args.begin() + 1, args.end()}, {"--name", "--inputs", "--outputs"},
                        {"--json", "--no-mute", "--not-settable"}, error);
    if (!parsed) return usageError(error);
    const auto file = audioDeviceTablePath(parsed->host);
    const auto& pos = parsed->positional;

    if (sub == "list" && pos.empty()) {
        auto table = readAudioDeviceTable(file, error);
        if (!table) return report({1, error});
        if (parsed->flags.contains("--json")) {
            std::cout << encodeAudioDeviceTable(*table);
        } else {
            printTable(*table);
        }
        return 0;
    }
    if (sub == "set-muted" && pos.size() == 2 && (pos[1] == "on" || pos[1] == "off")) {
        // Ids are parsed over the full uint32 range, so the cast below cannot change the value.
        auto id = parseDecimal(pos[0], 0, 0xffffffff);
        if (!id) return usageError("not a device id: " + pos[0]);
        // The callback edits the table read from `file`. Only AudioTableUpdate::updated counts as
        // success; any other result gives exit status 1 with `error` as the message.
        bool ok = updateAudioDeviceTable(
                      file,
                      [&](AudioDeviceTable& table, std::string& why) {
                          return setAudioDeviceMuted(table, static_cast<std::uint32_t>(*id), pos[1] == "on", why);
                      },
                      error) == AudioTableUpdate::updated;
        return report(ok ? CommandOutcome{0, "device " + pos[0] + " muted " + pos[1]} : CommandOutcome{1, error});
    }
    if (sub == "add" && pos.empty()) {
        auto name = parsed->values.find("--name");
        auto inputs = numberOption(*parsed, "--inputs", 0, 1024, 1, error);
        auto outputs = numberOption(*parsed, "--outputs", 0, 1024, 0, error);
        if (name == parsed->values.end() || name->second.back().empty()) return usageError("add needs --name");
        if (!inputs || !outputs) return usageError(error);
        AudioDevice device;
        device.name = name->second.back();
        device.inputChannels = static_cast<std::uint32_t>(*inputs);
        device.outputChannels = static_cast<std::uint32_t>(*outputs);
        device.hasMute = !parsed->flags.contains("--no-mute");
        // A device without mute is never settable, whatever --not-settable says.
        device.settable = device.hasMute && !parsed->flags.contains("--not-settable");
        bool ok = updateAudioDeviceTable(
                      file,
                      [&](AudioDeviceTable& table, std::string&) {
                          // Runs on the table as read inside the update, raising the id to at
                          // least one past every existing id. For example, ids 2 and 5 raise it to
                          // at least 6.
                          for (const auto& d : table.devices) device.id = std::max(device.id, d.id + 1);
                          // If nothing raised the id above 0, it becomes 1, so an empty table
                          // yields id 1.
                          if (device.id == 0) device.id = 1;
                          table.devices.push_back(device);
                          return true;
                      },
                      error) == AudioTableUpdate::updated;
        return report(ok ? CommandOutcome{0, "added device " + std::to_string(device.id)} : CommandOutcome{1, error});
    }
    if (sub == "remove" && pos.size() == 1) {
        auto id = parseDecimal(pos[0], 0, 0xffffffff);
        if (!id) return usageError("not a device id: " + pos[0]);
        bool ok = updateAudioDeviceTable(
                      file,
                      [&](AudioDeviceTable& table, std::string& why) {
                          auto before = table.devices.size();
                          std::erase_if(table.devices,
                                        [&](const AudioDevice& d) { return d.id == static_cast<std::uint32_t>(*id); });
                          // Returning false with `why` set leaves the update unsuccessful when no
                          // device had that id.
                          if (table.devices.size() == before) why = "no audio device with id " + pos[0];
                          return table.devices.size() != before;
                      },
                      error) == AudioTableUpdate::updated;
        return report(ok ? CommandOutcome{0, "removed device " + pos[0]} : CommandOutcome{1, error});
    }
    return usageError("unknown audio command or arguments");
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is dropped, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "help" || args[0] == "--help") {
        std::cout << kUsage;
        // A bare invocation is a usage error, while an explicit help request succeeds.
        return args.empty() ? kUsageStatus : 0;
    }
    const std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "start") return commandStart(rest);
    if (command == "stop") {
        std::string error;
        // stop accepts nothing but --host, and no positional arguments.
        auto parsed = parse(rest, {}, {}, error);
        if (!parsed || !parsed->positional.empty()) return usageError(error.empty() ? "unexpected argument" : error);
        return report(stopHost(parsed->host));
    }
    if (command == "probe") return commandProbe(rest);
    if (command == "audio") return commandAudio(rest);
    return usageError("unknown command " + command);
}
