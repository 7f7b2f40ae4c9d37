#include "app/service/helper_scripts.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "app/service/setup_exit_status.h"

namespace velunor {
namespace {

// Directories that no configured path may name: whole trees of the system (Linux and macOS).
constexpr std::string_view kSystemDirectories[]{
    "/",
    "/Applications",
    "/Library",
    "/Library/LaunchAgents",
    "/Library/LaunchDaemons",
    "/Library/PrivilegedHelperTools",
    "/System",
    "/Users",
    "/Volumes",
    "/bin",
    "/boot",
    "/cores",
    "/dev",
    "/etc",
    "/home",
    "/lib",
    "/lib32",
    "/lib64",
    "/libx32",
    "/media",
    "/mnt",
    "/opt",
    "/private",
    "/private/etc",
    "/private/tmp",
    "/private/var",
    "/proc",
    "/root",
    "/run",
    "/sbin",
    "/srv",
    "/sys",
    "/tmp",
    "/usr",
    "/usr/bin",
    "/usr/include",
    "/usr/lib",
    "/usr/libexec",
    "/usr/local",
    "/usr/local/bin",
    "/usr/local/sbin",
    "/usr/sbin",
    "/usr/share",
    "/var",
    "/var/cache",
    "/var/db",
    "/var/lib",
    "/var/log",
    "/var/mail",
    "/var/run",
    "/var/spool",
    "/var/tmp",
};

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// The value as it may appear inside an error message.
std::string printable(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7f) ? '?' : c;
    }
    return out + "\"";
}

[[noreturn]] void refuse(std::string_view key, std::string_view value, std::string_view reason) {
    throw BlessInstallerError::unsafeConfiguration(std::string(key) + " " + printable(value) + " " +
                                                   std::string(reason) + ".");
}

void checkPath(std::string_view key, std::string_view path) {
    if (auto reason = unsafePathReason(path)) refuse(key, path, *reason);
}

void checkName(std::string_view key, std::string_view name, bool allowSlash) {
    if (name.empty()) refuse(key, name, "is empty");
    if (hasControlCharacter(name)) refuse(key, name, "contains a control character");
    if (!allowSlash && name.find('/') != std::string_view::npos) refuse(key, name, "contains \"/\"");
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string target(const std::string& label) { return "system/" + shellQuote(label); }

constexpr std::string_view kQuiet = " >/dev/null 2>&1";
constexpr std::string_view kTolerant = " || true";

// A zsh array assignment of quoted words.
std::string wordArray(const std::string& name, const std::vector<std::string>& words) {
    std::string out = name + "=(";
    for (size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : " ") + shellQuote(words[i]);
    return out + ")\n";
}

void addUnique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The labels and paths of the current identity and of the legacy ones.
void collectPlaces(const HelperInstallIdentity& current, const std::vector<HelperInstallIdentity>& legacy,
                   std::vector<std::string>& labels, std::vector<std::string>& paths) {
    std::vector<const HelperInstallIdentity*> identities{&current};
    for (const auto& old : legacy) identities.push_back(&old);
    for (const auto* identity : identities) {
        addUnique(labels, identity->launchdLabel);
        for (const auto* path :
             {&identity->installPath, &identity->launchdPlistPath, &identity->logPath, &identity->stateDirectoryPath}) {
            addUnique(paths, *path);
        }
    }
}

bool isVariableName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// What a script is about to act on: the labels it boots out, enables or disables, the paths it
// creates, changes or removes, and the files it installs as a program that root runs.
struct ScriptTargets {
    std::vector<std::string> labels;
    std::vector<std::string> paths;
    std::vector<std::string> programs;
};

// The start of both scripts: strict mode, then the checks that everything else relies on, made as
// root before anything changes. The allowed labels and places come from `allowed` alone; launchctl,
// the tools' variables and `targets.programs` must be root's (the rule of identity notes, applied
// again here whatever the caller found). A refusal ends the run (SetupExit::refused) and says why.
std::string scriptPreamble(const ScriptTools& tools, const HelperInstallPlaces& allowed, const ScriptTargets& targets) {
    std::vector<std::string> allowedLabels, allowedPaths;
    collectPlaces(allowed.current, allowed.legacy, allowedLabels, allowedPaths);
    addUnique(allowedPaths, allowed.current.stateDirectoryPath + "/requests");
    addUnique(allowedPaths, allowed.current.stateDirectoryPath + "/responses");

    std::string s =
        "#!/bin/zsh\n"
        "set -euo pipefail\n"
        "\n"
        "umask 022\n"
        "zmodload -F zsh/stat b:zstat\n"
        "refuse() {\n"
        "    print -ru2 -- \"$1\"\n"
        "    " +
        exitCommand(SetupExit::refused) +
        "\n"
        "}\n" +
        rootOnlyFunction() +
        "require_root_only() {\n"
        "    [[ -e $1 || -L $1 ]] || refuse \"Refusing to run: $1 does not exist.\"\n"
        "    root_only \"$1\" || refuse \"Refusing to run: $1 can be changed by someone other than root.\"\n"
        "}\n";
    s += wordArray("allowed_labels", allowedLabels);
    s += wordArray("allowed_places", allowedPaths);
    s += "expect_label() {\n"
         "    (( ${allowed_labels[(Ie)$1]} )) ||\n"
         "        refuse \"Refusing to act on the launchd job $1: it is not one of this product's own.\"\n"
         "}\n"
         "# One of the product's own places, in a directory that only root can change.\n"
         "expect_place() {\n"
         "    (( ${allowed_places[(Ie)$1]} )) ||\n"
         "        refuse \"Refusing to change $1: it is not one of this product's own places.\"\n"
         "    local above=${1:h}\n"
         "    while [[ ! -e $above && ! -L $above && $above != / ]]; do above=${above:h}; done\n"
         "    root_only \"$above\" ||\n"
         "        refuse \"Refusing to change $1: $above can be changed by someone other than root.\"\n"
         "}\n";
    s += "require_root_only " + shellQuote(tools.launchctlPath) + "\n";
    for (const auto& program : targets.programs) s += "require_root_only " + shellQuote(program) + "\n";
    for (const auto& [name, directory] : tools.environment) {
        if (!isVariableName(name)) throw std::invalid_argument("not a variable name: " + name);
        s += "require_root_only " + shellQuote(directory) + "\n";
        s += "export " + name + "=" + shellQuote(directory) + "\n";
    }
    for (const auto& label : targets.labels) s += "expect_label " + shellQuote(label) + "\n";
    for (const auto& path : targets.paths) s += "expect_place " + shellQuote(path) + "\n";
    s += "launchctl() { " + shellQuote(tools.launchctlPath) + " \"$@\"; }\n";
    return s;
}

// Defines launchd_disabled and report_if_disabled. The listing is read inside a group that
// absorbs its own status, so grep stopping early cannot fail the pipe under pipefail.
std::string disabledCheckFunctions(const std::string& label) {
    const std::string pattern = shellQuote("\"" + label + "\" => disabled");
    const std::string message = shellQuote("launchd service " + label + " remained disabled after install");
    return "launchd_disabled() {\n"
           "    { launchctl print-disabled system 2>/dev/null || true; } | /usr/bin/grep -qF -- " +
           pattern +
           "\n"
           "}\n"
           "report_if_disabled() {\n"
           "    if launchd_disabled; then\n"
           "        print -ru2 -- " +
           message +
           "\n"
           "    fi\n"
           "}\n";
}

// What launchctl exits with for a service launchd does not know.
constexpr int kUnknownService = 113;

// Defines bootout_job, which boots the job out and fails unless launchd no longer holds it: the
// bootout succeeded, or launchd names the service unknown. A print that fails for any other reason
// (launchd busy, launchctl killed) says nothing either way. On failure bootout_failure says what was
// tried and what launchd answered.
std::string bootoutFunction(const std::string& label) {
    const std::string job = target(label);
    const std::string unknown = std::to_string(kUnknownService);
    // The label goes into the texts as a quoted word of its own between double-quoted parts.
    const std::string named = "\"" + shellQuote(label) + "\"";
    return "bootout_job() {\n"
           "    local out bootout_status=0 print_status=0\n"
           "    out=$(launchctl bootout " +
           job +
           " 2>&1) || bootout_status=$?\n"
           "    if (( bootout_status == 0 || bootout_status == " +
           unknown +
           " )); then return 0; fi\n"
           "    launchctl print " +
           job + std::string(kQuiet) +
           " || print_status=$?\n"
           "    if (( print_status == " +
           unknown +
           " )); then return 0; fi\n"
           "    bootout_failure=\"launchctl bootout system/" +
           named +
           " failed ($bootout_status): $out; \"\n"
           "    if (( print_status == 0 )); then\n"
           "        bootout_failure+=\"launchctl print finds " +
           named +
           " still loaded\"\n"
           "    else\n"
           "        bootout_failure+=\"launchctl print could not tell whether " +
           named +
           " is still loaded ($print_status)\"\n"
           "    fi\n"
           "    return 1\n"
           "}\n";
}

// The mktemp template of a staged copy beside its target: mktemp puts a letter or digit for each X.
constexpr std::string_view kStagedSuffix = ".XXXXXX";

// Removes what a run that was killed before its exit trap left staged beside the daemon and its
// job file: only root's regular files of exactly the staged name form. Those directories were
// checked to be root's alone before this runs.
std::string removeStagedLeftovers(const HelperInstallIdentity& identity) {
    std::string glob = ".";
    for (size_t i = 1; i < kStagedSuffix.size(); ++i) glob += "[A-Za-z0-9]";
    glob += "(N.u0)";
    return "stale_staged=(" + shellQuote(identity.installPath) + glob + " " + shellQuote(identity.launchdPlistPath) +
           glob +
           ")\n"
           "(( ${#stale_staged} == 0 )) || rm -f -- \"${stale_staged[@]}\"\n";
}

}  // namespace

std::string rootOnlyFunction() {
    return "# The path and every directory above it belong to root and no one else can change them (a\n"
           "# root-owned sticky directory counts). A symbolic link passes only as root's, and only when\n"
           "# what it leads to passes too (Linux's /var/run, say, which leads to /run).\n"
           "root_only() {\n"
           "    local current=$1\n"
           "    local -a uid mode\n"
           "    [[ $current == / ||\n"
           "       ( $current == /?* && $current/ != *//* && $current/ != */./* && $current/ != */../* ) ]] || return 1\n"
           "    while true; do\n"
           "        zstat -L -A uid +uid -- \"$current\" 2>/dev/null || return 1\n"
           "        zstat -L -A mode +mode -- \"$current\" 2>/dev/null || return 1\n"
           "        (( uid[1] == 0 )) || return 1\n"
           "        if (( (mode[1] & 8#170000) == 8#40000 )); then\n"
           "            (( (mode[1] & 8#22) == 0 || (mode[1] & 8#1000) != 0 )) || return 1\n"
           "        elif (( (mode[1] & 8#170000) == 8#100000 )) && [[ $current == \"$1\" ]]; then\n"
           "            (( (mode[1] & 8#22) == 0 )) || return 1\n"
           "        elif (( (mode[1] & 8#170000) == 8#120000 )); then\n"
           "            root_only \"${current:A}\" || return 1\n"
           "        else\n"
           "            return 1\n"
           "        fi\n"
           "        [[ $current == / ]] && return 0\n"
           "        current=${current:h}\n"
           "    done\n"
           "}\n";
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unsafePathReason(std::string_view path) {
    if (path.empty()) return "is empty";
    if (hasControlCharacter(path)) return "contains a control character";
    if (path.front() != '/') return "is not an absolute path";
    if (std::find(std::begin(kSystemDirectories), std::end(kSystemDirectories), path) != std::end(kSystemDirectories)) {
        return "is a system directory";
    }
    size_t start = 1;
    while (true) {
        auto end = path.find('/', start);
        auto component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component == "..") return "contains \"..\"";
        if (component.empty() || component == ".") return "is not a normalised path";
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

void validateInstallIdentity(const HelperInstallIdentity& identity) {
    checkName("VelunorEmbeddedHelperExecutableName", identity.executableName, false);
    if (identity.executableName == "." || identity.executableName == "..") {
        refuse("VelunorEmbeddedHelperExecutableName", identity.executableName, "is not a file name");
    }
    checkName("VelunorHelperLaunchdLabel", identity.launchdLabel, false);
    checkName("VelunorHelperMachServiceName", identity.machServiceName, true);
    checkPath("VelunorHelperInstallPath", identity.installPath);
    checkPath("VelunorHelperLaunchdPlistPath", identity.launchdPlistPath);
    checkPath("VelunorHelperLogPath", identity.logPath);
    checkPath("VelunorStateDirectoryPath", identity.stateDirectoryPath);
}

void requireExpectedPlaces(const HelperInstallIdentity& identity, const HelperInstallPlaces& places) {
    const auto& expected = places.current;
    const std::pair<const char*, std::pair<const std::string*, const std::string*>> values[] = {
        {"VelunorHelperLaunchdLabel", {&identity.launchdLabel, &expected.launchdLabel}},
        {"VelunorHelperInstallPath", {&identity.installPath, &expected.installPath}},
        {"VelunorHelperLaunchdPlistPath", {&identity.launchdPlistPath, &expected.launchdPlistPath}},
        {"VelunorHelperLogPath", {&identity.logPath, &expected.logPath}},
        {"VelunorStateDirectoryPath", {&identity.stateDirectoryPath, &expected.stateDirectoryPath}},
    };
    for (const auto& [key, pair] : values) {
        if (*pair.first != *pair.second) {
            refuse(key, *pair.first, "is not this product's own (it must be " + printable(*pair.second) + ")");
        }
    }
}

std::string makeLaunchdPlist(const HelperInstallIdentity& identity, const std::string& programPath) {
    const std::string log = xmlEscape(identity.logPath);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>Label</key>\n"
           "    <string>" +
           xmlEscape(identity.launchdLabel) +
           "</string>\n"
           "    <key>MachServices</key>\n"
           "    <dict>\n"
           "        <key>" +
           xmlEscape(identity.machServiceName) +
           "</key>\n"
           "        <true/>\n"
           "    </dict>\n"
           "    <key>ProgramArguments</key>\n"
           "    <array>\n"
           "        <string>" +
           xmlEscape(programPath) +
           "</string>\n"
           "    </array>\n"
           "    <key>RunAtLoad</key>\n"
           "    <true/>\n"
           "    <key>KeepAlive</key>\n"
           "    <true/>\n"
           "    <key>StandardOutPath</key>\n"
           "    <string>" +
           log +
           "</string>\n"
           "    <key>StandardErrorPath</key>\n"
           "    <string>" +
           log +
           "</string>\n"
           "</dict>\n"
           "</plist>";
}

std::string makeLegacyCleanupLines(const HelperInstallIdentity& legacy, const std::string& currentLabel) {
    const std::string differs = "[[ " + shellQuote(legacy.launchdLabel) + " != " + shellQuote(currentLabel) + " ]]";
    const std::string legacyTarget = target(legacy.launchdLabel);
    std::string out;
    // Booted out whether or not a print finds it: a print that fails says nothing of a job launchd
    // may still run from the files removed below.
    out += "    if " + differs + "; then\n";
    out += "      launchctl bootout " + legacyTarget + std::string(kQuiet) + std::string(kTolerant) + "\n";
    out += "      launchctl disable " + legacyTarget + std::string(kQuiet) + std::string(kTolerant) + "\n";
    out += "    fi\n";
    out += "    rm -f -- " + shellQuote(legacy.launchdPlistPath) + "\n";
    out += "    rm -f -- " + shellQuote(legacy.installPath) + "\n";
    out += "    rm -rf -- " + shellQuote(legacy.stateDirectoryPath) + "\n";
    out += "    rm -f -- " + shellQuote(legacy.logPath);
    return out;
}

std::string makeLegacyCleanupScript(const std::vector<HelperInstallIdentity>& legacyIdentities,
                                    const std::string& currentLabel) {
    std::string out;
    for (const auto& legacy : legacyIdentities) {
        if (!out.empty()) out += "\n";
        out += makeLegacyCleanupLines(legacy, currentLabel);
    }
    return out;
}

std::string makeInstallScript(const InstallScriptInputs& inputs) {
    const auto& id = inputs.identity;
    const std::string label = target(id.launchdLabel);
    const std::string installPath = shellQuote(id.installPath);
    const std::string plistPath = shellQuote(id.launchdPlistPath);
    const std::string logPath = shellQuote(id.logPath);
    const std::string stateDirectory = shellQuote(id.stateDirectoryPath);

    std::vector<std::string> parents;
    for (const auto* path : {&id.installPath, &id.launchdPlistPath, &id.logPath}) {
        auto parent = parentOf(*path);
        if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
    }
    std::string makeParents = "mkdir -p --";
    for (const auto& parent : parents) makeParents += " " + shellQuote(parent);

    ScriptTargets targets;
    collectPlaces(id, inputs.places.legacy, targets.labels, targets.paths);
    addUnique(targets.paths, inputs.requestsDirectoryPath);
    addUnique(targets.paths, inputs.responsesDirectoryPath);
    targets.programs.push_back(inputs.sourcePath);
    std::string s = scriptPreamble(inputs.tools, inputs.places, targets);
    s += "\n";
    s += disabledCheckFunctions(id.launchdLabel);
    s += "enable_service() {\n"
         "    local enable_out\n"
         "    if ! enable_out=$(launchctl enable " +
         label +
         " 2>&1); then\n"
         "        print -ru2 -- \"launchctl enable warning: $enable_out\"\n"
         "    fi\n"
         "}\n"
         "kickstart_service() {\n"
         "    local kickstart_out\n"
         "    if ! kickstart_out=$(launchctl kickstart -k " +
         label +
         " 2>&1); then\n"
         "        print -ru2 -- \"launchctl kickstart failed: $kickstart_out\"\n"
         "        report_if_disabled\n"
         "        " +
         exitCommand(SetupExit::kickstartFailed) +
         "\n"
         "    fi\n"
         "}\n";
    s += bootoutFunction(id.launchdLabel);
    // A removal disables the label; enabled first, a job whose files are in place is one that
    // launchd will run, wherever this run is killed.
    s += "enable_service\n";

    // Staged copies sit beside their targets (one rename puts them in place) and never outlive
    // the script, unless it is killed: then the next run removes them.
    s += "staged_helper=''\n"
         "staged_plist=''\n"
         "remove_staged() { rm -f -- ${staged_helper:+\"$staged_helper\"} ${staged_plist:+\"$staged_plist\"}; }\n"
         "trap remove_staged EXIT\n"
         "\n";
    s += removeStagedLeftovers(id);
    s += makeParents + "\n";
    s += "install -d -m 755 -- " + stateDirectory + "\n";
    s += "chown 0:0 -- " + stateDirectory + "\n";
    s += "rm -rf -- " + shellQuote(inputs.requestsDirectoryPath) + " " + shellQuote(inputs.responsesDirectoryPath) +
         "\n";
    s += "touch -- " + logPath + "\n";
    s += "chmod 644 -- " + logPath + "\n";
    s += makeLegacyCleanupScript(inputs.places.legacy, id.launchdLabel) + "\n";

    // Everything new is staged, checked and settled while the running job goes on serving.
    s += "\n";
    s += "staged_helper=$(mktemp -- " + installPath + std::string(kStagedSuffix) + ")\n";
    s += "cat -- " + shellQuote(inputs.sourcePath) + " > \"$staged_helper\"\n";
    s += "staged_sum=$(sha256sum < \"$staged_helper\")\n";
    s += "if [[ ${staged_sum%% *} != " + shellQuote(inputs.sourceSHA256) + " ]]; then\n";
    s += "    print -ru2 -- 'staged helper executable does not match the checksum of the embedded helper'\n";
    s += "    " + exitCommand(SetupExit::stagedCopyMismatch) + "\n";
    s += "fi\n";
    s += "chown 0:0 -- \"$staged_helper\"\n";
    s += "chmod 755 -- \"$staged_helper\"\n";
    s += "staged_plist=$(mktemp -- " + plistPath + std::string(kStagedSuffix) + ")\n";
    s += "print -rn -- " + shellQuote(inputs.launchdPlist) + " > \"$staged_plist\"\n";
    s += "chown 0:0 -- \"$staged_plist\"\n";
    s += "chmod 644 -- \"$staged_plist\"\n";
    s += "sync -- \"$staged_helper\" \"$staged_plist\"\n";

    // The daemon is renamed over the running program, which goes on from its open copy; launchd
    // starts the new one whenever the old one ends. The variables are cleared so the exit trap
    // leaves the targets alone.
    s += "\n";
    s += "mv -fT -- \"$staged_helper\" " + installPath + "\n";
    s += "staged_helper=''\n";
    // A loaded job whose file stays the same is only restarted: launchd keeps it at every step.
    const std::string sameJob = inputs.reloadJob ? std::string("false")
                                                 : "cmp -s -- \"$staged_plist\" " + plistPath + " && launchctl print " +
                                                       label + std::string(kQuiet);
    s += "if " + sameJob + "; then\n";
    s += "    kickstart_service\n";
    s += "else\n";
    // launchd reads a job file only at bootstrap, so a changed one needs the job booted out: from
    // there to the bootstrap no daemon runs, and nothing but the one rename lies between them. A job
    // still loaded then would survive the bootstrap as it was, and the next run, finding the new file
    // in place, would only restart it; so the job file is left unchanged for that run to finish,
    // also when launchd cannot say whether it still holds the job.
    s += "    if ! bootout_job; then\n";
    s += "        print -ru2 -- \"$bootout_failure\"\n";
    s += "        " + exitCommand(SetupExit::upgradeKeptTheOldJob) + "\n";
    s += "    fi\n";
    s += "    mv -fT -- \"$staged_plist\" " + plistPath + "\n";
    s += "    staged_plist=''\n";
    s += "    if bootstrap_out=$(launchctl bootstrap system " + plistPath + " 2>&1); then\n";
    s += "        enable_service\n";
    s += "        kickstart_service\n";
    s += "    elif /usr/bin/grep -qiE -- 'already bootstrapped|Bootstrap failed: 5|Input/output error' <<< "
         "\"$bootstrap_out\"; then\n";
    s += "        kickstart_service\n";
    s += "    else\n";
    s += "        print -ru2 -- \"launchctl bootstrap failed: $bootstrap_out\"\n";
    s += "        report_if_disabled\n";
    s += "        " + exitCommand(SetupExit::bootstrapFailed) + "\n";
    s += "    fi\n";
    s += "fi\n";
    s += "if launchd_disabled; then\n";
    s += "    print -ru2 -- " + shellQuote("launchd service " + id.launchdLabel + " remained disabled after install") +
         "\n";
    s += "    " + exitCommand(SetupExit::jobDisabled) + "\n";
    s += "fi\n";
    s += "launchctl print " + label + std::string(kQuiet);
    return s;
}

std::string makeUninstallScript(const HelperInstallIdentity& identity, const HelperInstallPlaces& places,
                                const ScriptTools& tools) {
    const std::string label = target(identity.launchdLabel);
    const std::string installPath = shellQuote(identity.installPath);
    ScriptTargets targets;
    collectPlaces(identity, places.legacy, targets.labels, targets.paths);
    std::string s = scriptPreamble(tools, places, targets);
    s += "\n";
    s += removeStagedLeftovers(identity);
    // Root runs the installed daemon only where no one else could have replaced it.
    s += "if [[ -f " + installPath + " && -x " + installPath + " ]] && root_only " + installPath + "; then\n";
    s += "    " + installPath + " emergency-restore" + std::string(kQuiet) + std::string(kTolerant) + "\n";
    s += "fi\n";
    // The job goes before its files: a run killed on the way leaves the daemon running from its
    // files, or its files with nothing running, which the next install or removal finishes; never a
    // daemon running from files that are gone. A job launchd may still hold stays as it is, enabled
    // too, so that what runs is what the tools show.
    s += bootoutFunction(identity.launchdLabel);
    s += "if ! bootout_job; then\n";
    s += "    print -ru2 -- \"$bootout_failure\"\n";
    s += "    " + exitCommand(SetupExit::removalKeptTheJob) + "\n";
    s += "fi\n";
    s += "launchctl disable " + label + std::string(kQuiet) + std::string(kTolerant) + "\n";
    s += "rm -f -- " + shellQuote(identity.launchdPlistPath) + "\n";
    s += "rm -f -- " + installPath + "\n";
    s += "rm -rf -- " + shellQuote(identity.stateDirectoryPath) + "\n";
    s += "rm -f -- " + shellQuote(identity.logPath) + "\n";
    s += makeLegacyCleanupScript(places.legacy, identity.launchdLabel);
    return s;
}

}  // namespace velunor
