/*
 * Reads launchd's state by running launchctl, loginctl or a console-user tool, and pgrep through a
 * ProcessRunner, and turns their text output into pids, domain listings and job definitions. The
 * free parse functions take raw stdout and return plain values, so they can be used without
 * running anything. LaunchctlInspector runs the tools under time limits and stores what it learns
 * in a LaunchctlInspectorCache, whose entries stay valid for a lifetime fixed per kind and share
 * one mutex. Listing a whole domain fills the pid entry of every camera label in that domain at
 * once, so later single-label look-ups and inspectServiceStates can be answered from the cache
 * until those entries expire. Both shared() objects are built on first call and never destroyed.
 */
#include "system/launchctl_inspector.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <limits>

namespace velunor {
namespace {

using namespace std::string_view_literals;

// With loginctl this one second covers both of its look-ups together, through a deadline, not one
// second each.
constexpr double kConsoleUserTimeout = 1.0;
// A whole domain's listing: "print system", and "print gui/<uid>" alike.
constexpr double kPrintDomainTimeout = 2.0;
// Time limit for printing a single target, as pidForLaunchdTarget does on a cache miss.
constexpr double kPrintTargetTimeout = 1.5;
// Applies to each pgrep run on its own, so a label with two candidate names can take up to two
// seconds.
constexpr double kPgrepTimeout = 1.0;
// Pause between rounds in waitForPID; a one-second timeout allows about ten rounds.
constexpr auto kWaitPollInterval = std::chrono::milliseconds(100);
// The kernel keeps at most this many bytes of a process name (comm); `pgrep -x` compares
// against that, so a longer name can never match exactly.
constexpr size_t kProcessNameLimit = 15;

// A primary camera daemon label is this prefix, one or more ASCII digits, then kPrimarySuffix:
// "com.apple.appleh13camerad" splits into the prefix, "13" and the suffix.
constexpr std::string_view kPrimaryPrefix = "com.apple.appleh";
constexpr std::string_view kPrimarySuffix = "camerad";

// Plain character tests that do not depend on the C locale, unlike std::isdigit and std::isspace.
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Strips ASCII whitespace from both ends; a string of only whitespace becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isASCIISpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isASCIISpace(text.back())) text.remove_suffix(1);
    return text;
}

// Optional sign, then ASCII digits only; overflow gives nothing.
std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign or empty text gives nothing.
    if (text.empty()) return std::nullopt;
    // Accumulate negatively so INT64_MIN parses too.
    int64_t value = 0;
    for (char c : text) {
        if (!isASCIIDigit(c)) return std::nullopt;
        const int digit = c - '0';
        // Refuses a step where value * 10 - digit would fall below INT64_MIN. At value
        // -922337203685477580 a digit 8 passes, giving exactly INT64_MIN, while a digit 9 compares
        // against -922337203685477579 (division truncates toward zero) and fails.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // "9223372036854775808" accumulates to INT64_MIN, whose positive has no int64 value, so it is
    // refused.
    if (value == INT64_MIN) return std::nullopt;
    return -value;
}

// A pid the kernel can hand out: positive and within pid_t, so it reaches kill() unchanged.
std::optional<int64_t> usablePID(std::optional<int64_t> value) {
    // Zero and negative values are refused because kill() reads them as process groups rather than
    // one process.
    if (!value || *value < 1 || *value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return value;
}

// Every '\n' ends a line and '\r' is kept: "a\n" gives "a" and "", and empty text gives one empty
// line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// pgrep takes an extended regular expression; a name must match only itself.
std::string escapedForPgrep(std::string_view name) {
    std::string escaped;
    for (char c : name) {
        if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// A logind session name such as "2" or "c1"; never something loginctl would take as an option.
bool isSessionID(std::string_view text) {
    // The first character must be a digit or lowercase letter, so the value can never begin with
    // '-'.
    if (text.empty() || !(isASCIIDigit(text.front()) || (text.front() >= 'a' && text.front() <= 'z'))) return false;
    for (char c : text)
        if (!(isASCIIDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'))
            return false;
    return true;
}

platform::MonotonicClock::Duration seconds(double value) { return platform::MonotonicClock::seconds(value); }

using PIDsByLabel = std::map<std::string, std::optional<int64_t>, std::less<>>;

// What a listing says of a label: its pid, or none when it does not run or is not listed.
std::optional<int64_t> listedPID(const PIDsByLabel& services, std::string_view label) {
    const auto found = services.find(label);
    // A label found in the map may still give none, when its listing line showed "-" or an
    // unusable pid.
    return found == services.end() ? std::nullopt : found->second;
}

// The known system camera labels and `discovered`, sorted, each once.
std::vector<std::string> systemCameraLabels(const std::vector<std::string>& discovered) {
    std::vector<std::string> labels = knownSystemCameraLabels();
    labels.insert(labels.end(), discovered.begin(), discovered.end());
    std::sort(labels.begin(), labels.end());
    // Sorting first makes std::unique drop every duplicate, not only neighbouring ones.
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

// The system labels, then the gui labels. A domain without an answer (null) gives its labels no pid.
std::vector<LaunchdServiceState> cameraServiceStates(const std::vector<std::string>& discovered,
                                                     const PIDsByLabel* system, const PIDsByLabel* gui) {
    // The system labels come out sorted; the gui labels keep their fixed order.
    const auto labels = systemCameraLabels(discovered);
    std::vector<LaunchdServiceState> states;
    states.reserve(labels.size() + guiCameraLabels().size());
    for (const auto& label : labels)
        states.push_back({label, ServiceDomain::system, system ? listedPID(*system, label) : std::nullopt});
    for (const auto& label : guiCameraLabels())
        states.push_back({label, ServiceDomain::gui, gui ? listedPID(*gui, label) : std::nullopt});
    return states;
}

// The lines of the block that the line `header` opens, up to its closing brace; none without it.
std::optional<std::vector<std::string_view>> blockLines(std::string_view text, std::string_view header) {
    std::optional<std::vector<std::string_view>> block;
    for (auto line : splitLines(text)) {
        line = trimmed(line);
        if (!block) {
            if (line == header) block.emplace();
            continue;
        }
        if (line == "}") break;
        block->push_back(line);
    }
    return block;
}

}  // namespace

// System-domain labels always reported, whether or not the listing names them; discovered primary
// labels are added to these.
const std::vector<std::string>& knownSystemCameraLabels() {
    static const std::vector<std::string> labels = {
        "com.apple.appleh13camerad",
        "com.apple.appleh16camerad",
        "com.apple.cameracaptured",
        "com.apple.cmio.uvcassistantextension",
        "com.apple.cmio.videodriverkithostextension",
        "com.apple.cmio.VDCAssistant",
    };
    return labels;
}

// Labels looked up in the console user's gui/<uid> domain only.
const std::vector<std::string>& guiCameraLabels() {
    static const std::vector<std::string> labels = {
        "com.apple.cmio.ContinuityCaptureAgent",
        "com.apple.ptpcamerad",
    };
    return labels;
}

bool isPrimaryCameraDaemonLabel(std::string_view label) {
    // The length test guarantees at least one character between prefix and suffix, so
    // "com.apple.applehcamerad" is refused before the digit check.
    if (label.size() <= kPrimaryPrefix.size() + kPrimarySuffix.size()) return false;
    if (!label.starts_with(kPrimaryPrefix) || !label.ends_with(kPrimarySuffix)) return false;
    const auto digits =
        label.substr(kPrimaryPrefix.size(), label.size() - kPrimaryPrefix.size() - kPrimarySuffix.size());
    for (char c : digits)
        if (!isASCIIDigit(c)) return false;
    return true;
}

std::optional<std::string> launchdTarget(std::string_view label, ServiceDomain domain,
                                         std::optional<int64_t> consoleUID) {
    // System targets need no user; a gui target without a console uid has no name, and callers
    // treat it as no pid.
    if (domain == ServiceDomain::system) return "system/" + std::string(label);
    if (!consoleUID) return std::nullopt;
    // For uid 501 and "com.apple.ptpcamerad" this gives "gui/501/com.apple.ptpcamerad".
    return "gui/" + std::to_string(*consoleUID) + "/" + std::string(label);
}

std::vector<std::string> processNameCandidates(std::string_view label) {
    static const std::map<std::string, std::string, std::less<>> fixed = {
        {"com.apple.cameracaptured", "cameracaptured"},
        {"com.apple.cmio.uvcassistantextension", "com.apple.cmio.uvcassistantextension"},
        {"com.apple.cmio.videodriverkithostextension", "com.apple.cmio.videodriverkithostextension"},
        {"com.apple.cmio.VDCAssistant", "VDCAssistant"},
        {"com.apple.cmio.ContinuityCaptureAgent", "ContinuityCaptureAgent"},
        {"com.apple.ptpcamerad", "ptpcamerad"},
    };
    // Labels in the map give only their fixed name; the rest fall through to the last-component
    // rule.
    if (auto it = fixed.find(label); it != fixed.end()) return {it->second};
    // Finds the last non-empty dot-separated component: "com.apple.appleh13camerad" gives
    // "appleh13camerad" (15 characters, just within pgrep's limit), then the full label.
    std::string_view last;
    std::string_view rest = label;
    while (!rest.empty()) {
        const size_t dot = rest.find('.');
        const auto component = rest.substr(0, dot);
        if (!component.empty()) last = component;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // A label with no non-empty component, such as "" or "..", yields only itself.
    if (last.empty()) return {std::string(label)};
    return {std::string(last), std::string(label)};
}

// A set, so repeated pids collapse; lines that are not a usable pid are skipped rather than
// failing the whole output.
std::set<int64_t> parsePgrepOutput(std::string_view text) {
    std::set<int64_t> pids;
    for (auto line : splitLines(text)) {
        line = trimmed(line);
        if (line.empty()) continue;
        if (auto pid = usablePID(parseDecimalInteger(line))) pids.insert(*pid);
    }
    return pids;
}

std::optional<int64_t> parseConsoleUIDOutput(std::string_view text) {
    const auto value = trimmed(text);
    if (value.empty()) return std::nullopt;
    // The whole trimmed text must be one signed integer; any other text gives none.
    return parseDecimalInteger(value);
}

// Scans the raw text anywhere, not only the services block. When the prefix is not followed by
// digits and the suffix, the search moves on one character; a match resumes after its suffix. The
// set sorts and removes duplicates.
std::vector<std::string> parseDiscoveredCameraLabels(std::string_view text) {
    std::set<std::string> labels;
    size_t from = 0;
    while ((from = text.find(kPrimaryPrefix, from)) != std::string_view::npos) {
        size_t end = from + kPrimaryPrefix.size();
        while (end < text.size() && isASCIIDigit(text[end])) ++end;
        const bool hasDigits = end > from + kPrimaryPrefix.size();
        if (hasDigits && text.substr(end, kPrimarySuffix.size()) == kPrimarySuffix) {
            end += kPrimarySuffix.size();
            labels.emplace(text.substr(from, end - from));
            from = end;
        } else {
            ++from;
        }
    }
    return {labels.begin(), labels.end()};
}

// Leading whitespace is dropped before the key test. A "pid = " line with non-digits is skipped,
// but the first all-digit one returns even when its pid is unusable, so "pid = 0" gives none
// without reading further.
std::optional<int64_t> parseLaunchctlPrintPID(std::string_view text) {
    static constexpr std::string_view kKey = "pid = ";
    for (auto line : splitLines(text)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && isASCIISpace(line.front())) line.remove_prefix(1);
        if (!line.starts_with(kKey)) continue;
        const auto digits = line.substr(kKey.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        return usablePID(parseDecimalInteger(digits));  // the first pid line decides
    }
    return std::nullopt;
}

std::map<std::string, std::optional<int64_t>, std::less<>> parseLaunchctlServiceList(std::string_view text) {
    std::map<std::string, std::optional<int64_t>, std::less<>> services;
    // A missing services block gives an empty map, not none.
    for (auto line : blockLines(text, "services = {").value_or(std::vector<std::string_view>{})) {
        std::vector<std::string_view> fields;
        // Collects at most four fields; exactly three are required, so a line with four or more is
        // skipped.
        while (!line.empty() && fields.size() <= 3) {
            size_t end = 0;
            while (end < line.size() && !isASCIISpace(line[end])) ++end;
            fields.push_back(line.substr(0, end));
            line = trimmed(line.substr(end));
        }
        if (fields.size() != 3) continue;
        // Fields are pid, an unread second column, and label: "123 0 com.x" maps com.x to 123, and
        // "- 0 com.y" maps com.y to none.
        const auto& pid = fields[0];
        if (pid != "-" && (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos)) continue;
        // try_emplace keeps the first line for a label; a pid of 0 still lists the label, with no
        // pid.
        services.try_emplace(std::string(fields[2]), pid == "-" ? std::nullopt : usablePID(parseDecimalInteger(pid)));
    }
    return services;
}

// None only when the "disabled services" header is absent; each entry maps to true for disabled
// and false for enabled.
std::optional<std::map<std::string, bool, std::less<>>> parseLaunchctlDisabledServices(std::string_view text) {
    const auto lines = blockLines(text, "disabled services = {");
    if (!lines) return std::nullopt;
    std::map<std::string, bool, std::less<>> disabled;
    for (auto line : *lines) {
        static constexpr std::string_view kDisabled = "\" => disabled", kEnabled = "\" => enabled";
        const bool isDisabled = line.ends_with(kDisabled);
        if (!line.starts_with('"') || !(isDisabled || line.ends_with(kEnabled))) continue;
        // For "\"x\" => disabled" (15 characters) the length is 15 - 1 - 13 = 1, giving "x".
        const auto label = line.substr(1, line.size() - 1 - (isDisabled ? kDisabled : kEnabled).size());
        // An empty label or one holding a quote is skipped.
        if (label.empty() || label.find('"') != std::string_view::npos) continue;
        disabled.try_emplace(std::string(label), isDisabled);
    }
    return disabled;
}

LaunchdDomainListing parseLaunchctlDomainListing(std::string_view text) {
    // The services map and the disabled map are parsed independently, so one may be found without
    // the other.
    return {parseLaunchctlServiceList(text), parseLaunchctlDisabledServices(text)};
}

// Structure is read from leading tab counts: depth 1 holds "key = value" lines and block openers,
// depth 2 holds block contents. Lines at other depths, and depth-1 lines inside a block other than
// its "}", are ignored. Without a "program" line there is no job.
std::optional<LaunchdJobDefinition> parseLaunchctlPrintJob(std::string_view text) {
    LaunchdJobDefinition job;
    bool hasProgram = false;
    // The block being read, opened by a service line "<key> = {" and closed by "\t}".
    enum class Block { none, arguments, endpoints, other } block = Block::none;
    for (auto line : splitLines(text)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        // std::min caps npos, so an empty or all-tab line gets depth equal to its length and empty
        // content.
        const size_t depth = std::min(line.find_first_not_of('\t'), line.size());
        const auto content = line.substr(depth);
        if (depth == 2 && block == Block::arguments) {
            job.arguments.emplace_back(content);
        } else if (depth == 2 && block == Block::endpoints && content.starts_with('"') &&
                   content.ends_with("\" = {")) {
            // Drops the opening quote and the five characters of "\" = {": "\"a.b\" = {" (9
            // characters) gives "a.b".
            job.machServices.emplace_back(content.substr(1, content.size() - 6));
        } else if (depth == 1 && content == "}") {
            block = Block::none;
        } else if (depth == 1 && block == Block::none) {
            const auto equals = content.find(" = ");
            if (equals == std::string_view::npos) continue;
            // Splits at the first " = ", so a value that itself contains " = " is kept whole.
            const auto key = content.substr(0, equals), value = content.substr(equals + 3);
            if (value == "{") {
                block = key == "arguments" ? Block::arguments : key == "endpoints" ? Block::endpoints : Block::other;
            } else if (key == "program") {
                job.program = value;
                hasProgram = true;
            } else if (key == "stdout path") {
                job.standardOutPath = value;
            } else if (key == "stderr path") {
                job.standardErrorPath = value;
            } else if (key == "properties") {
                // Properties are " | "-separated; each flag is set only by an exact match, and
                // stays set once seen.
                for (auto rest = value; !rest.empty();) {
                    const auto bar = rest.find(" | ");
                    const auto property = rest.substr(0, bar);
                    job.runAtLoad = job.runAtLoad || property == "runatload";
                    job.keepAlive = job.keepAlive || property == "keepalive";
                    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 3);
                }
            }
        }
    }
    if (!hasProgram) return std::nullopt;
    // Sorted so the result does not depend on launchctl's endpoint order.
    std::sort(job.machServices.begin(), job.machServices.end());
    return job;
}

// Uses the runner directly, with no cache; stdout is returned only for a run that finished in time
// with status 0.
std::optional<std::string> printSystemJob(const ProcessRunner& runner, const std::string& launchctl,
                                          const std::string& label, double timeout) {
    auto run = runner.run(launchctl, {"print", "system/" + label}, timeout);
    if (run.timedOut || run.terminationStatus != 0) return std::nullopt;
    return std::move(run.stdout);
}

bool isSystemJobLoaded(const ProcessRunner& runner, const std::string& launchctl, const std::string& label,
                       double timeout) {
    // A failed print, including one that timed out, counts as not loaded.
    return printSystemJob(runner, launchctl, label, timeout).has_value();
}

// MARK: cache

LaunchctlInspectorCache::LaunchctlInspectorCache(const platform::MonotonicClock& clock) : clock_(clock) {}

LaunchctlInspectorCache& LaunchctlInspectorCache::shared() {
    // Never destroyed: threads may still use it while the process exits.
    static auto* cache = new LaunchctlInspectorCache(platform::systemMonotonicClock());
    return *cache;
}

platform::MonotonicClock::Instant LaunchctlInspectorCache::expiry(double lifetime) const {
    // An entry counts as valid while expiresAt > now, so it is stale at the exact instant of
    // expiry.
    return clock_.now() + seconds(lifetime);
}

// The outer optional means a valid entry exists; the inner one is the uid, which may be a
// remembered absence of any console user.
std::optional<std::optional<int64_t>> LaunchctlInspectorCache::cachedConsoleUID() const {
    std::lock_guard lock(mutex_);
    if (consoleUIDEntry_ && consoleUIDEntry_->expiresAt > clock_.now()) return consoleUIDEntry_->value;
    return std::nullopt;
}

void LaunchctlInspectorCache::storeConsoleUID(std::optional<int64_t> uid) {
    std::lock_guard lock(mutex_);
    // A failed look-up is stored too, so an absent console user is not asked for again until the
    // entry expires.
    consoleUIDEntry_ = TimedEntry<std::optional<int64_t>>{uid, expiry(consoleUIDTTL)};
}

std::optional<std::vector<std::string>> LaunchctlInspectorCache::cachedDiscoveredLabels() const {
    std::lock_guard lock(mutex_);
    if (discoveredSystemLabelsEntry_ && discoveredSystemLabelsEntry_->expiresAt > clock_.now())
        return discoveredSystemLabelsEntry_->value;
    return std::nullopt;
}

void LaunchctlInspectorCache::storeDiscoveredLabels(std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    discoveredSystemLabelsEntry_ = TimedEntry<std::vector<std::string>>{std::move(labels), expiry(discoveredLabelsTTL)};
}

// Same two layers as the console uid: a hit may carry a remembered none.
std::optional<std::optional<int64_t>> LaunchctlInspectorCache::cachedPID(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = pidEntriesByTarget_.find(target);
    if (it != pidEntriesByTarget_.end() && it->second.expiresAt > clock_.now()) return it->second.value;
    return std::nullopt;
}

void LaunchctlInspectorCache::storePID(const std::string& target, std::optional<int64_t> pid) {
    std::lock_guard lock(mutex_);
    pidEntriesByTarget_.insert_or_assign(target, TimedEntry<std::optional<int64_t>>{pid, expiry(pidTTL)});
    // Pruning runs only above the threshold and removes only expired entries, so the map can stay
    // above it while all of them are fresh.
    if (pidEntriesByTarget_.size() <= pidPruneThreshold) return;
    const auto now = clock_.now();
    std::erase_if(pidEntriesByTarget_, [now](const auto& entry) { return !(entry.second.expiresAt > now); });
}

// waitForPID calls this when a pid is refused, so the next look-up of that target cannot return
// the same cached pid.
void LaunchctlInspectorCache::invalidatePID(const std::string& target) {
    std::lock_guard lock(mutex_);
    pidEntriesByTarget_.erase(target);
}

// Counts expired entries too, until a prune removes them.
size_t LaunchctlInspectorCache::storedPIDEntryCount() const {
    std::lock_guard lock(mutex_);
    return pidEntriesByTarget_.size();
}

// MARK: inspector

LaunchctlInspector::LaunchctlInspector(const ProcessRunner& runner, const platform::MonotonicClock& clock,
                                       platform::ProcessToolPaths tools, LaunchctlInspectorCache& cache)
    : runner_(runner), clock_(clock), tools_(std::move(tools)), cache_(cache) {}

LaunchctlInspector& LaunchctlInspector::shared() {
    // Connects the system runner, clock and tool paths to the shared cache, so every user of this
    // inspector sees the same cached answers.
    static auto* inspector = new LaunchctlInspector(systemProcessRunner(), platform::systemMonotonicClock(),
                                                    platform::processToolPaths(), LaunchctlInspectorCache::shared());
    return *inspector;
}

std::optional<std::string> LaunchctlInspector::successfulStdout(const std::string& tool,
                                                                const std::vector<std::string>& arguments,
                                                                double timeout) const {
    // An empty tool path, or a timeout that is zero, negative or NaN, gives none without running
    // anything; an infinite timeout passes.
    if (tool.empty() || !(timeout > 0)) return std::nullopt;
    auto result = runner_.run(tool, arguments, timeout);
    if (result.timedOut || result.terminationStatus != 0) return std::nullopt;
    return std::move(result.stdout);
}

// Text naming the console user's uid, from whichever source this platform has.
std::optional<std::string> LaunchctlInspector::consoleUserText() const {
    // loginctl is preferred: the active session of seat0, then that session's user.
    if (!tools_.loginctl.empty()) {
        // Both look-ups share the one time limit of the console-user question.
        const auto deadline = clock_.now() + seconds(kConsoleUserTimeout);
        const auto session = successfulStdout(
            tools_.loginctl, {"--no-pager", "show-seat", "seat0", "--property=ActiveSession", "--value"},
            kConsoleUserTimeout);
        // The session text is validated before it becomes an argument, so it cannot be taken as an
        // option.
        if (!session || !isSessionID(trimmed(*session))) return std::nullopt;
        // The second look-up gets only what the first left; if nothing is left, successfulStdout
        // returns none without running.
        const double left = std::chrono::duration<double>(deadline - clock_.now()).count();
        return successfulStdout(
            tools_.loginctl,
            {"--no-pager", "show-session", std::string(trimmed(*session)), "--property=User", "--value"}, left);
    }
    // The console-user tool gets the whole time limit, since it is a single run.
    if (!tools_.consoleUserTool.empty()) return successfulStdout(tools_.consoleUserTool, {}, kConsoleUserTimeout);
    return std::nullopt;
}

std::optional<int64_t> LaunchctlInspector::consoleUserUID() const {
    // A cached absence is returned as absence without running any tool.
    if (auto cached = cache_.cachedConsoleUID()) return *cached;
    const auto text = consoleUserText();
    const auto uid = text ? parseConsoleUIDOutput(*text) : std::nullopt;
    cache_.storeConsoleUID(uid);
    return uid;
}

std::vector<std::string> LaunchctlInspector::discoverSystemCameraLabels() const {
    // A miss costs a full system listing, which also refreshes every system camera pid entry.
    if (auto cached = cache_.cachedDiscoveredLabels()) return *cached;
    return listSystemDomain().discoveredLabels;
}

LaunchctlInspector::SystemListing LaunchctlInspector::listSystemDomain() const {
    const auto text = successfulStdout(tools_.launchctl, {"print", "system"}, kPrintDomainTimeout);
    SystemListing result;
    if (text) {
        result.listing = parseLaunchctlDomainListing(*text);
        result.discoveredLabels = parseDiscoveredCameraLabels(*text);
    }
    // Stored even when the listing failed: the labels are then empty and every known system label
    // is cached with no pid until those entries expire.
    cache_.storeDiscoveredLabels(result.discoveredLabels);
    for (const auto& label : systemCameraLabels(result.discoveredLabels))
        cache_.storePID("system/" + label, result.listing ? listedPID(result.listing->services, label) : std::nullopt);
    return result;
}

std::optional<LaunchdDomainListing> LaunchctlInspector::listGuiDomain(int64_t uid) const {
    const auto text = successfulStdout(tools_.launchctl, {"print", "gui/" + std::to_string(uid)}, kPrintDomainTimeout);
    std::optional<LaunchdDomainListing> listing;
    if (text) listing = parseLaunchctlDomainListing(*text);
    for (const auto& label : guiCameraLabels())
        cache_.storePID(*launchdTarget(label, ServiceDomain::gui, uid),
                        listing ? listedPID(listing->services, label) : std::nullopt);
    return listing;
}

// All or nothing: one expired entry, or a gui domain without a uid, gives none, and the caller
// then lists the whole domain again.
std::optional<LaunchctlInspector::PIDsByLabel> LaunchctlInspector::cachedPIDs(const std::vector<std::string>& labels,
                                                                              ServiceDomain domain,
                                                                              std::optional<int64_t> uid) const {
    PIDsByLabel pids;
    for (const auto& label : labels) {
        const auto target = launchdTarget(label, domain, uid);
        auto cached = target ? cache_.cachedPID(*target) : std::nullopt;
        if (!cached) return std::nullopt;
        pids.emplace(label, *cached);
    }
    return pids;
}

std::optional<int64_t> LaunchctlInspector::pidForLaunchdTarget(const std::string& target, bool bypassCache) const {
    // bypassCache forces a fresh print; its answer, none included, replaces the cached entry.
    if (!bypassCache)
        if (auto cached = cache_.cachedPID(target)) return *cached;
    const auto text = successfulStdout(tools_.launchctl, {"print", target}, kPrintTargetTimeout);
    const auto pid = text ? parseLaunchctlPrintPID(*text) : std::nullopt;
    cache_.storePID(target, pid);
    return pid;
}

std::optional<int64_t> LaunchctlInspector::pidViaPgrep(std::string_view label) const {
    for (const auto& name : processNameCandidates(label)) {
        // Names over 15 characters are skipped, since their comm could never match exactly.
        if (name.empty() || name.size() > kProcessNameLimit) continue;
        // Exact process name, root's processes only: never a match on someone's command line.
        const auto text = successfulStdout(tools_.pgrep, {"-x", "-U", "0", "--", escapedForPgrep(name)}, kPgrepTimeout);
        // A failed run, such as pgrep finding nothing, moves on to the next candidate name.
        if (!text) continue;
        const auto pids = parsePgrepOutput(*text);
        if (pids.size() == 1) return *pids.begin();
        if (pids.size() > 1) return std::nullopt;  // ambiguous: stop, do not guess
    }
    return std::nullopt;
}

std::optional<int64_t> LaunchctlInspector::waitForPID(std::string_view label, ServiceDomain domain,
                                                      std::optional<int64_t> consoleUID, double timeout,
                                                      bool allowPgrepFallback, const AcceptPID& accept) const {
    const auto start = clock_.now();
    // A timeout of zero, negative or NaN leaves the deadline at start, so the check below returns
    // none before any look-up.
    const auto deadline = timeout > 0 ? start + seconds(timeout) : start;
    if (!(start < deadline)) return std::nullopt;
    bool bypass = false;
    // Each round looks once, sleeps, then checks the deadline, so a positive timeout always gets
    // at least one look-up.
    for (;;) {
        if (const auto target = launchdTarget(label, domain, consoleUID)) {
            auto pid = pidForLaunchdTarget(*target, bypass);
            // pgrep runs again each round in which launchctl gives no pid.
            if (!pid && allowPgrepFallback) pid = pidViaPgrep(label);
            if (!pid) {
                // After no pid, the next round may be answered from the cache, including the none
                // just stored, until that entry expires.
                bypass = false;
            } else if (!accept || accept(*pid)) {
                return pid;
            } else {
                // A refused pid is dropped from the cache and the next round asks launchctl
                // directly.
                cache_.invalidatePID(*target);
                bypass = true;
            }
        } else {
            // A gui label without a console uid has no target; the loop just sleeps until the
            // deadline, since consoleUID never changes here.
            bypass = false;
        }
        clock_.sleepFor(kWaitPollInterval);
        if (!(clock_.now() < deadline)) return std::nullopt;
    }
}

std::vector<LaunchdServiceState> LaunchctlInspector::inspectServiceStates() const {
    // Asked first because the gui targets and the gui listing both need it.
    const auto uid = consoleUserUID();

    // Answered from the cache only when every label is, else by one listing of the domain: the
    // answers then all come from one look at launchd.
    std::vector<std::string> discovered;
    std::optional<PIDsByLabel> system;
    if (auto cached = cache_.cachedDiscoveredLabels()) {
        discovered = std::move(*cached);
        system = cachedPIDs(systemCameraLabels(discovered), ServiceDomain::system, uid);
    }
    if (!system) {
        auto listed = listSystemDomain();
        discovered = std::move(listed.discoveredLabels);
        // A failed listing becomes an empty map, so every system label is reported with no pid.
        system = listed.listing ? std::move(listed.listing->services) : PIDsByLabel{};
    }

    std::optional<PIDsByLabel> gui;
    // Without a console user the gui labels are still reported, with no pid.
    if (uid) {
        gui = cachedPIDs(guiCameraLabels(), ServiceDomain::gui, uid);
        if (!gui) {
            auto listing = listGuiDomain(*uid);
            gui = listing ? std::move(listing->services) : PIDsByLabel{};
        }
    }
    // system always holds a value here, through the cache or the listing.
    return cameraServiceStates(discovered, &*system, gui ? &*gui : nullptr);
}

LaunchdSnapshot LaunchctlInspector::snapshot(const std::vector<std::string>& systemJobs,
                                             bool withConsoleUserDomain) const {
    LaunchdSnapshot snapshot;
    if (withConsoleUserDomain) snapshot.consoleUID = consoleUserUID();
    auto listed = listSystemDomain();
    snapshot.system = std::move(listed.listing);
    snapshot.discoveredSystemCameraLabels = std::move(listed.discoveredLabels);
    // Only a job launchd lists has a definition to print.
    for (const auto& label : systemJobs) {
        // A job missing from the services map, or every job when the listing failed, gets no print
        // entry at all.
        if (!snapshot.system || !snapshot.system->services.contains(label)) continue;
        snapshot.systemJobPrints.insert_or_assign(
            label, printSystemJob(runner_, tools_.launchctl, label, std::numeric_limits<double>::infinity()));
    }
    // The gui listing is taken only when a console uid was asked for and found.
    if (snapshot.consoleUID) snapshot.gui = listGuiDomain(*snapshot.consoleUID);
    return snapshot;
}

// Runs no tools: the states come entirely from the snapshot, and a domain it lacks gives its
// labels no pid.
std::vector<LaunchdServiceState> LaunchctlInspector::serviceStates(const LaunchdSnapshot& snapshot) {
    return cameraServiceStates(snapshot.discoveredSystemCameraLabels,
                               snapshot.system ? &snapshot.system->services : nullptr,
                               snapshot.gui ? &snapshot.gui->services : nullptr);
}

}  // namespace velunor
