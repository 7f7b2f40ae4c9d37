#include "standin/launchd_supervisor.h"

#include "platform/files.h"
#include "platform/standin_host.h"
#include "standin/control_channel.h"
#include "standin/process_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

namespace velunor::standin {
namespace {

using nlohmann::json;

// Bounds both reading a client's request line and writing its reply; clients are served one after
// another, so this limits how long one peer can hold up the loop.
constexpr std::chrono::milliseconds kClientTimeout{2000};
// Ceiling on the wait before a KeepAlive job whose spawn failed is tried again.
constexpr std::chrono::milliseconds kMaxSpawnBackoff{10000};

const char* kUsage =
    "Usage: launchctl <subcommand> ... | help [subcommand]\n"
    "Subcommands:\n"
    "\tbootstrap       <domain> <path>\n"
    "\tbootout         <service-target> | <domain> <path>\n"
    "\tenable          <service-target>\n"
    "\tdisable         <service-target>\n"
    "\tkickstart       [-k] [-p] <service-target>\n"
    "\tprint           <domain-target> | <service-target>\n"
    "\tprint-disabled  <domain-target>\n"
    "Targets: system, system/<label>, gui/<uid>, gui/<uid>/<label>\n";

// Status 64, with the complaint line (if any) before the usage text, all on stderr.
LaunchctlReply usage(const std::string& complaint = {}) {
    return {64, {}, (complaint.empty() ? "" : complaint + "\n") + kUsage};
}

// Values from job files are printed with control characters escaped, so no value can forge a line.
std::string printable(const std::string& text) {
    std::string out;
    // Bytes are taken as unsigned, so bytes of 0x80 and above compare above 0x7f and pass through
    // unchanged; an escape byte 0x1b becomes the four characters \x1b.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<uid_t> parseUid(const std::string& text) {
    // At most 10 digits, so stoull cannot throw. Leading zeros are accepted, so "0501" gives 501,
    // and parseTarget then writes the domain back as gui/501.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned long long value = std::stoull(text);
    // Rejects the all-ones value (uid_t)-1: "4294967295" fails while "4294967294" passes.
    if (value >= 0xffffffffULL) return std::nullopt;
    return static_cast<uid_t>(value);
}

json toJson(const LaunchctlReply& reply) {
    return json{{"status", reply.status}, {"stdout", reply.out}, {"stderr", reply.err}};
}

void sendReply(int fd, const json& reply) {
    // One compact JSON line per reply; invalid UTF-8 in job output is replaced instead of making
    // dump throw.
    writeAllWithin(fd, reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", kClientTimeout);
}

// Identity a job runs under, taken from the password database.
struct Account {
    gid_t gid;
    std::string name;
    std::string home;
    std::vector<gid_t> groups;
};

Account accountFor(uid_t uid) {
    // Fallbacks for a uid without a passwd entry: gid equal to the uid, the uid's digits as name,
    // "/" as home, and a single group below.
    Account account{static_cast<gid_t>(uid), std::to_string(uid), "/", {}};
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        account.gid = pw.pw_gid;
        account.name = pw.pw_name;
        account.home = pw.pw_dir;
        // getgrouplist returns -1 when 64 slots are too few and stores the needed count, so the
        // list is resized once and fetched again.
        int count = 64;
        account.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, account.groups.data(), &count) < 0) {
            account.groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(pw.pw_name, pw.pw_gid, account.groups.data(), &count);
        }
        // Trims the list to the count actually filled; max guards against a negative count.
        account.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    }
    if (account.groups.empty()) account.groups.push_back(account.gid);
    return account;
}

// For example, "gui/501" is described as "user gui/501".
std::string domainDescription(const std::string& domain) { return domain == "system" ? "system" : "user " + domain; }

// The status goes back to the launchctl tool, which exits with it.
LaunchctlReply notFound(const std::string& domain, const std::string& label) {
    return {113, {}, "Could not find service \"" + label + "\" in domain for " + domainDescription(domain) + "\n"};
}

LaunchctlReply inProgress(const std::string& label) {
    return {37, {}, "Could not kickstart service \"" + label + "\": 37: Operation already in progress\n"};
}

}  // namespace

Supervisor::Supervisor(SupervisorOptions options) : options_(std::move(options)) {}

Supervisor::~Supervisor() = default;

// Stamped to the millisecond, so a slow stop can be read from the log afterwards.
void Supervisor::log(const std::string& line) const {
    // millis is the sub-second part of the same instant as seconds, so stamp and fraction agree,
    // as in 12:00:01.042.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%F %T", &local);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    std::cerr << stamp << fraction << " [launchd] " << line << std::endl;
}

bool Supervisor::setUp() {
    // The signals must be blocked before signalfd is created, or they would take their default
    // action (SIGTERM would kill launchd) instead of queueing on the descriptor.
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return false;
    ::signal(SIGPIPE, SIG_IGN);
    signalFd_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd_.valid()) {
        log(std::string("cannot create a signal descriptor: ") + std::strerror(errno));
        return false;
    }
    std::error_code ec;
    // Errors are ignored here; a missing run directory shows up when the lock file cannot be
    // opened.
    std::filesystem::create_directories(options_.layout.runDirectory(), ec);
    std::filesystem::create_directories(options_.layout.stateDirectory(), ec);
    // One launchd per host: a second one would take over the socket of the first.
    lockFd_.reset(::open((options_.layout.runDirectory() / "launchd.lock").c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    // LOCK_NB makes a second launchd fail at once instead of waiting; the lock is held as long as
    // lockFd_ stays open.
    if (!lockFd_.valid() || ::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        log("another launchd already serves " + options_.layout.root.string());
        return false;
    }
    std::string error;
    // Mode 0666 lets any local user connect; what each peer may do is decided per request from its
    // uid.
    listenFd_ = listenUnixSocket(options_.layout.controlSocket(), 0666, error);
    if (!listenFd_.valid()) {
        log(error);
        return false;
    }
    if (!writeHostFile(options_.layout.pidFile(), std::to_string(::getpid()) + "\n", error)) {
        log(error);
        return false;
    }
    // Overrides are loaded before run() loads LaunchDaemons, so disabled system services are
    // skipped at start.
    loadOverrides();
    return true;
}

int Supervisor::run() {
    if (!setUp()) return 1;
    log("started pid=" + std::to_string(::getpid()) + " host=" + options_.layout.root.string());
    loadLaunchDaemons();
    // running_ turns false only in beginShutdown's finish callback, once every job has stopped, or
    // after a poll failure breaks the loop.
    while (running_) {
        pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}};
        // The timeout is the nearest restart or stop deadline, or -1 when there is none, so the
        // loop sleeps until a signal, a client or that deadline.
        int ready = ::poll(fds, 2, nextTimeoutMs());
        // On EINTR ready is negative, both descriptor checks are skipped, and deadlines are still
        // handled below.
        if (ready < 0 && errno != EINTR) {
            log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            // Drains every queued signal. SIGCHLD only leads to the reap below; any other blocked
            // signal starts shutdown once.
            while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo != SIGCHLD && !shuttingDown_) {
                    log("signal " + std::to_string(info.ssi_signo) + ": shutting down");
                    beginShutdown();
                }
            }
            // Reaps even when only SIGTERM arrived, because the same read loop may have consumed a
            // SIGCHLD.
            reapChildren();
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            for (;;) {
                // Clients are served one at a time here until accept yields no descriptor.
                platform::UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!client.valid()) break;
                serveClient(std::move(client));
                // A shutdown whose jobs had all stopped already clears running_ at once, and no
                // further clients are taken.
                if (!running_) break;
            }
        }
        // Stops advance before finishStops, so a job abandoned in this pass releases its waiting
        // client in the same pass; new starts come last and never during shutdown.
        advanceStops();
        finishStops();
        if (!shuttingDown_) startDueJobs();
    }
    // Every job has stopped, unless poll failed: then they die with launchd.
    ::unlink(options_.layout.controlSocket().c_str());
    ::unlink(options_.layout.pidFile().c_str());
    log("stopped");
    return 0;
}

// Files load in sorted path order, so when two files give the same label the first name wins and
// the later ones are logged and skipped.
void Supervisor::loadLaunchDaemons() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With ec, a missing directory yields no files instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(options_.layout.launchDaemons(), ec)) {
        if (entry.path().extension() == ".plist") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string error;
        // Each file is read up to a cap of 1 MiB.
        auto data = platform::readFileCapped(file, 1u << 20, error);
        auto spec = data ? parseJobPlist(*data, error) : std::nullopt;
        if (!spec) {
            log("skipping " + file.string() + ": " + error);
            continue;
        }
        if (isDisabled("system", spec->label)) {
            log("not loading disabled service system/" + spec->label);
            continue;
        }
        if (jobs_.contains("system/" + spec->label)) {
            log("skipping " + file.string() + ": system/" + spec->label + " is already loaded");
            continue;
        }
        addJob(std::move(*spec), "system", file.string());
    }
}

// SO_PEERCRED gives the uid and pid of the connected process, which decide what it may change; if
// they cannot be read, the client is dropped without a reply.
void Supervisor::serveClient(platform::UniqueFd client) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return;
    std::string error;
    auto line = readLine(client.get(), kClientTimeout, kMaxControlMessageBytes, error);
    // whenStopped can move this socket into a pending stop; the handler then returns no reply, so
    // nothing is sent below.
    currentClient_ = std::move(client);
    std::optional<json> reply;
    if (!line) {
        reply = {{"status", 1}, {"stdout", ""}, {"stderr", "bad request: " + error + "\n"}};
    } else {
        // With exceptions off, bad JSON gives a discarded value instead of throwing.
        json request = json::parse(*line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            reply = {{"status", 1}, {"stdout", ""}, {"stderr", "bad request: not a JSON object\n"}};
        } else {
            reply = handleRequest(request, cred.uid, cred.pid);
        }
    }
    if (reply && currentClient_.valid()) sendReply(currentClient_.get(), *reply);
    currentClient_.reset();
}

namespace {

// The parent of a process, which waits for launchd's answer and so is still there; 0 when unknown.
pid_t parentOf(pid_t pid) {
    // The peer is the launchctl tool itself, so its parent names who ran the tool.
    std::string error;
    auto stat = platform::readFileCapped("/proc/" + std::to_string(pid) + "/stat", 4096, error);
    if (!stat) return 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto end = stat->rfind(')');
    if (end == std::string::npos) return 0;
    // After the last ')' come the state and then the parent pid: "42 (a) b) S 17 ..." gives state
    // S and parent 17.
    std::istringstream fields(stat->substr(end + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    // If either field fails to parse, the result is 0.
    return fields ? static_cast<pid_t>(parent) : 0;
}

}  // namespace

void Supervisor::logToolRun(const std::string& run, uid_t peer, pid_t peerPid) const {
    // The command text is escaped so that one argument cannot add a log line of its own.
    log("tool run by pid=" + std::to_string(parentOf(peerPid)) + " uid=" + std::to_string(peer) + ": " + printable(run));
}

std::optional<json> Supervisor::handleRequest(const json& request, uid_t peer, pid_t peerPid) {
    reapChildren();  // answer from the current state: a job killed a moment ago is not running
    // A missing or non-string op becomes "" and falls through to the unknown-op reply.
    std::string op = request.value("op", json()).is_string() ? request["op"].get<std::string>() : "";
    if (op == "ping") return toJson({0, "pong\n", {}});
    // Any peer may list jobs of every domain; wantsToRun is set for RunAtLoad or KeepAlive jobs.
    if (op == "jobs") {
        json list = json::array();
        for (const auto& [key, job] : jobs_) {
            list.push_back({{"domain", job.domain},
                            {"label", job.spec.label},
                            {"pid", job.pid},
                            {"wantsToRun", job.spec.runAtLoad || job.spec.keepAlive}});
        }
        json reply = toJson({0, {}, {}});
        reply["jobs"] = list;
        return reply;
    }
    if (op == "shutdown") {
        // Only root or the uid launchd runs as may shut it down.
        if (peer != 0 && peer != ::geteuid()) return toJson({1, {}, "Operation not permitted\n"});
        auto reply = beginShutdown();
        // No reply means the client was parked until every job has stopped.
        return reply ? std::optional<json>(toJson(*reply)) : std::nullopt;
    }
    if (op == "console-user") {
        logToolRun("console-user", peer, peerPid);
        const auto answer = readConsoleUser(options_.layout);
        return toJson({answer.status, answer.out, answer.err});
    }
    if (op == "launchctl") {
        std::vector<std::string> args;
        if (!request.contains("args") || !request["args"].is_array()) return toJson(usage());
        std::string run = "launchctl";
        // Every argument must be a string; the whole command is logged only after all of them
        // pass.
        for (const auto& arg : request["args"]) {
            if (!arg.is_string()) return toJson(usage("arguments must be strings"));
            args.push_back(arg.get<std::string>());
            run += " " + args.back();
        }
        logToolRun(run, peer, peerPid);
        std::optional<std::string> plistData;
        if (request.contains("plistData")) {
            if (!request["plistData"].is_string()) return toJson(usage("plistData must be a string"));
            // The tool reads the job file with its caller's rights and sends the bytes; launchd
            // never opens plistPath, which only names the job's source.
            plistData = decodeBase64(request["plistData"].get<std::string>());
            if (!plistData) return toJson(usage("plistData is not base64"));
        }
        std::string plistPath = request.contains("plistPath") && request["plistPath"].is_string()
                                    ? request["plistPath"].get<std::string>()
                                    : "";
        auto reply = handleLaunchctl(args, peer, plistData, plistPath);
        return reply ? std::optional<json>(toJson(*reply)) : std::nullopt;
    }
    return toJson({1, {}, "bad request: unknown op\n"});
}

// Domains come out canonical, so "gui/0501/x" gives domain "gui/501" and label "x"; every label
// must pass isValidLabel.
std::optional<Supervisor::Target> Supervisor::parseTarget(const std::string& text) const {
    if (text == "system") return Target{"system", {}};
    if (text.rfind("system/", 0) == 0) {
        std::string label = text.substr(7);
        if (!isValidLabel(label)) return std::nullopt;
        return Target{"system", label};
    }
    if (text.rfind("gui/", 0) == 0) {
        std::string rest = text.substr(4);
        auto slash = rest.find('/');
        // Without a slash, substr(0, npos) takes all of rest.
        auto uid = parseUid(rest.substr(0, slash));
        if (!uid) return std::nullopt;
        std::string domain = "gui/" + std::to_string(*uid);
        if (slash == std::string::npos) return Target{domain, {}};
        std::string label = rest.substr(slash + 1);
        if (!isValidLabel(label)) return std::nullopt;
        return Target{domain, label};
    }
    return std::nullopt;
}

bool Supervisor::mayModify(const std::string& domain, uid_t peer) const {
    // Root and launchd's own uid may change any domain; anyone else only their own gui domain, so
    // uid 501 may change gui/501 but not system or gui/502.
    if (peer == 0 || peer == ::geteuid()) return true;
    return domain == "gui/" + std::to_string(peer);
}

bool Supervisor::isDisabled(const std::string& domain, const std::string& label) const {
    // A label with no override counts as enabled.
    auto d = overrides_.find(domain);
    if (d == overrides_.end()) return false;
    auto l = d->second.find(label);
    return l != d->second.end() && l->second;
}

std::optional<LaunchctlReply> Supervisor::handleLaunchctl(const std::vector<std::string>& args, uid_t peer,
                                                          const std::optional<std::string>& plistData,
                                                          const std::string& plistPath) {
    // No arguments, or help, prints usage to stdout with status 0.
    if (args.empty() || args[0] == "help") return LaunchctlReply{0, kUsage, {}};
    const std::string& command = args[0];
    std::vector<std::string> operands;
    bool kill = false;
    bool printPid = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Options are read only for kickstart and only before its first operand: "kickstart -kp
        // gui/501/x" sets both flags, while in "kickstart gui/501/x -k" the -k becomes a second
        // operand and the request falls to usage.
        if (command == "kickstart" && operands.empty() && !args[i].empty() && args[i][0] == '-') {
            for (char flag : args[i].substr(1)) {
                if (flag == 'k') {
                    kill = true;
                } else if (flag == 'p') {
                    printPid = true;
                } else {
                    return usage("Unrecognized option: -" + std::string(1, flag));
                }
            }
            continue;
        }
        operands.push_back(args[i]);
    }
    static const std::vector<std::string> kKnown = {"print",  "print-disabled", "bootstrap", "bootout",
                                                    "enable", "disable",        "kickstart"};
    if (std::find(kKnown.begin(), kKnown.end(), command) == kKnown.end()) {
        return usage("Unrecognized subcommand: " + command);
    }
    if (operands.empty()) return usage();
    auto target = parseTarget(operands[0]);
    if (!target) return usage("Unrecognized target specifier.");
    const bool isService = !target->label.empty();
    const bool readOnly = command == "print" || command == "print-disabled";
    // print and print-disabled are open to every peer; every other subcommand needs mayModify for
    // the target's domain.
    if (!readOnly && !mayModify(target->domain, peer)) {
        return LaunchctlReply{1, {}, "Not privileged to modify " + target->domain + ": 1: Operation not permitted\n"};
    }

    if (command == "print" && operands.size() == 1) return print(*target);
    if (command == "print-disabled" && operands.size() == 1 && !isService) return printDisabled(*target);
    if (command == "bootstrap" && operands.size() == 2 && !isService) {
        return bootstrap(*target, plistData, plistPath);
    }
    // bootout takes either a service target, or a domain plus a file whose bytes arrive in
    // plistData; with a service target plistData is ignored.
    if (command == "bootout" && ((operands.size() == 1 && isService) || (operands.size() == 2 && !isService))) {
        return bootout(*target, operands.size() == 2 ? plistData : std::nullopt);
    }
    if ((command == "enable" || command == "disable") && operands.size() == 1 && isService) {
        return setDisabled(*target, command == "disable");
    }
    if (command == "kickstart" && operands.size() == 1 && isService) return kickstart(*target, kill, printPid);
    return usage();
}

LaunchctlReply Supervisor::print(const Target& target) const {
    // Each service line shows its pid, its last status and its label; the status is "-" before any
    // exit, the exit code after a normal exit, and minus the signal number after a signal (for
    // example -9 after SIGKILL).
    if (target.label.empty()) {
        std::ostringstream out;
        int active = 0;
        std::ostringstream services;
        for (const auto& [key, job] : jobs_) {
            if (job.domain != target.domain) continue;
            if (job.pid > 0) ++active;
            std::string status = "-";
            if (job.lastWaitStatus) {
                status = WIFSIGNALED(*job.lastWaitStatus) ? "-" + std::to_string(WTERMSIG(*job.lastWaitStatus))
                                                          : std::to_string(WEXITSTATUS(*job.lastWaitStatus));
            }
            char line[64];
            std::snprintf(line, sizeof line, "\t\t%8d %6s \t", static_cast<int>(job.pid), status.c_str());
            services << line << job.spec.label << "\n";
        }
        // As launchctl lists a domain: its services, then what is disabled in it.
        out << target.domain << " = {\n"
            << "\ttype = " << (target.domain == "system" ? "system" : "gui") << "\n"
            << "\thandle = " << (target.domain == "system" ? "0" : target.domain.substr(4)) << "\n"
            << "\tactive count = " << active << "\n\n"
            << "\tservices = {\n"
            << services.str() << "\t}\n\n"
            << "\tdisabled services = {\n"
            << disabledServiceLines(target.domain, "\t\t") << "\t}\n"
            << "}\n";
        return {0, out.str(), {}};
    }
    auto it = jobs_.find(target.domain + "/" + target.label);
    if (it == jobs_.end()) {
        return {113,
                {},
                "Bad request.\nCould not find service \"" + target.label + "\" in domain for " +
                    domainDescription(target.domain) + "\n"};
    }
    return {0, describeService(it->first, it->second), {}};
}

// Values from the job file go through printable, so a crafted argument or path cannot add a line
// to this report.
std::string Supervisor::describeService(const std::string& key, const Job& job) const {
    std::ostringstream out;
    out << key << " = {\n";
    out << "\tactive count = " << (job.pid > 0 ? 1 : 0) << "\n";
    out << "\tstate = " << (job.pid > 0 ? "running" : "not running") << "\n";
    // Only a running service has this line; it comes before any text taken from the job file.
    if (job.pid > 0) out << "\tpid = " << job.pid << "\n";
    out << "\tpath = " << printable(job.source) << "\n";
    out << "\ttype = " << (job.domain == "system" ? "LaunchDaemon" : "LaunchAgent") << "\n\n";
    out << "\tprogram = " << printable(job.spec.program) << "\n";
    out << "\targuments = {\n";
    for (const auto& arg : job.spec.programArguments) out << "\t\t" << printable(arg) << "\n";
    out << "\t}\n\n";
    out << "\tstdout path = " << printable(job.spec.standardOutPath.empty() ? "/dev/null" : job.spec.standardOutPath)
        << "\n";
    out << "\tstderr path = "
        << printable(job.spec.standardErrorPath.empty() ? "/dev/null" : job.spec.standardErrorPath) << "\n";
    out << "\tenvironment = {\n";
    for (const auto& [name, value] : job.spec.environment) {
        out << "\t\t" << printable(name) << " => " << printable(value) << "\n";
    }
    // Listed after the file's own variables because startJob sets it last, overriding any value
    // the file gives.
    out << "\t\tXPC_SERVICE_NAME => " << job.spec.label << "\n";
    out << "\t}\n\n";
    out << "\tdomain = " << job.domain << "\n";
    out << "\tuid = " << job.uid << "\n";
    out << "\truns = " << job.runs << "\n";
    if (!job.lastWaitStatus) {
        out << "\tlast exit code = (never exited)\n";
    } else if (WIFSIGNALED(*job.lastWaitStatus)) {
        out << "\tlast terminating signal = " << ::strsignal(WTERMSIG(*job.lastWaitStatus)) << ": "
            << WTERMSIG(*job.lastWaitStatus) << "\n";
    } else {
        out << "\tlast exit code = " << WEXITSTATUS(*job.lastWaitStatus) << "\n";
    }
    if (!job.lastSpawnError.empty()) out << "\tlast spawn error = " << printable(job.lastSpawnError) << "\n";
    if (!job.spec.machServices.empty()) {
        out << "\n\tendpoints = {\n";
        for (const auto& name : job.spec.machServices)
            out << "\t\t\"" << printable(name) << "\" = {\n\t\t\tactive = " << (job.pid > 0 ? 1 : 0) << "\n\t\t}\n";
        out << "\t}\n";
    }
    // Joined with " | "; the text after "properties = " is empty when none applies.
    std::vector<std::string> properties;
    if (job.spec.runAtLoad) properties.push_back("runatload");
    if (job.spec.keepAlive) properties.push_back("keepalive");
    if (isDisabled(job.domain, job.spec.label)) properties.push_back("disabled");
    out << "\n\tproperties = ";
    for (std::size_t i = 0; i < properties.size(); ++i) out << (i ? " | " : "") << properties[i];
    out << "\n}\n";
    return out.str();
}

// Lines such as "com.x" => disabled. These labels passed isValidLabel on their way into
// overrides_, so they are printed without escaping.
std::string Supervisor::disabledServiceLines(const std::string& domain, const std::string& indent) const {
    std::ostringstream out;
    if (auto d = overrides_.find(domain); d != overrides_.end()) {
        for (const auto& [label, disabled] : d->second) {
            out << indent << "\"" << label << "\" => " << (disabled ? "disabled" : "enabled") << "\n";
        }
    }
    return out.str();
}

LaunchctlReply Supervisor::printDisabled(const Target& target) const {
    return {
        0,
        "disabled services = {\n" + disabledServiceLines(target.domain, "\t") + "}\n\nlogin item associations = {\n}\n",
        {}};
}

LaunchctlReply Supervisor::bootstrap(const Target& target, const std::optional<std::string>& plistData,
                                     const std::string& plistPath) {
    // It fails with 5 during shutdown and when the label is already loaded in the domain. A
    // disabled label fails with 119, and that check comes after the duplicate test.
    if (shuttingDown_) return {5, {}, "Bootstrap failed: 5: Input/output error\n"};
    if (!plistData) return {2, {}, "Bootstrap failed: 2: No such file or directory\n"};
    std::string error;
    auto spec = parseJobPlist(*plistData, error);
    if (!spec) return {22, {}, "Bootstrap failed: 22: Invalid argument\n" + printable(error) + "\n"};
    std::string key = target.domain + "/" + spec->label;
    if (jobs_.contains(key)) return {5, {}, "Bootstrap failed: 5: Input/output error\n"};
    if (isDisabled(target.domain, spec->label)) return {119, {}, "Bootstrap failed: 119: Service is disabled\n"};
    // The path sent by the tool labels the job's source; launchd does not open it.
    addJob(std::move(*spec), target.domain, plistPath.empty() ? "(submitted by launchctl)" : plistPath);
    return {0, {}, {}};
}

std::optional<LaunchctlReply> Supervisor::bootout(const Target& target, const std::optional<std::string>& plistData) {
    // The label comes from the target, or for a domain target from the job file's bytes.
    std::string label = target.label;
    if (label.empty()) {
        if (!plistData) return LaunchctlReply{2, {}, "Boot-out failed: 2: No such file or directory\n"};
        std::string error;
        auto spec = parseJobPlist(*plistData, error);
        if (!spec) return LaunchctlReply{22, {}, "Boot-out failed: 22: Invalid argument\n" + printable(error) + "\n"};
        label = spec->label;
    }
    std::string key = target.domain + "/" + label;
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return LaunchctlReply{113, {}, "Boot-out failed: 113: Could not find specified service\n"};
    // bootingOut keeps kickstart from starting the job while it stops. The reply comes from the
    // callback that removes the job, once it has stopped.
    it->second.bootingOut = true;
    // A job that is not running is only marked stopping, and whenStopped then finishes at once.
    beginStop({key});
    return whenStopped({key}, [this, key] {
        // An earlier boot-out of the same job may have finished first.
        if (jobs_.erase(key) > 0) log("booted out " + key);
        return LaunchctlReply{0, {}, {}};
    });
}

LaunchctlReply Supervisor::setDisabled(const Target& target, bool disabled) {
    // The map is changed and then saved whole; if saving fails the earlier map is put back, so
    // memory and file stay the same. Disabling does not stop a loaded job; it only blocks later
    // loads.
    auto previous = overrides_;
    overrides_[target.domain][target.label] = disabled;
    std::string error;
    if (!saveOverrides(error)) {
        overrides_ = std::move(previous);
        return {1, {}, "Could not save the override: " + printable(error) + "\n"};
    }
    log(std::string(disabled ? "disabled " : "enabled ") + target.domain + "/" + target.label);
    return {0, {}, {}};
}

std::optional<LaunchctlReply> Supervisor::kickstart(const Target& target, bool kill, bool printPid) {
    std::string key = target.domain + "/" + target.label;
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return notFound(target.domain, target.label);
    // With -k, a running job is stopped first and started again from the parked reply. While it is
    // booting out or launchd is shutting down, the stop is skipped and startNow reports that an
    // operation is in progress.
    if (kill && it->second.pid > 0 && !it->second.bootingOut && !shuttingDown_) {
        beginStop({key});
        return whenStopped({key}, [this, key, printPid] { return startNow(key, printPid); });
    }
    return startNow(key, printPid);
}

LaunchctlReply Supervisor::startNow(const std::string& key, bool printPid) {
    // Split at the last '/', so "gui/501/x" gives domain "gui/501" and label "x".
    const auto slash = key.rfind('/');
    const std::string domain = key.substr(0, slash);
    const std::string label = key.substr(slash + 1);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return notFound(domain, label);
    if (it->second.bootingOut || shuttingDown_) return inProgress(label);
    Job& job = it->second;
    // A job that is already running is left alone and its pid reported. The failure count is
    // reset, so a manual start does not inherit KeepAlive backoff.
    if (job.pid == 0) {
        job.spawnFailures = 0;
        startJob(job, key);
        if (job.pid == 0) {
            return {5,
                    {},
                    "Could not kickstart service \"" + label + "\": 5: Input/output error\n" +
                        printable(job.lastSpawnError) + "\n"};
        }
    }
    return {0, printPid ? std::to_string(job.pid) + "\n" : std::string(), {}};
}

std::string Supervisor::addJob(JobSpec spec, const std::string& domain, const std::string& source) {
    std::string key = domain + "/" + spec.label;
    Job job;
    job.domain = domain;
    job.source = source;
    // For a gui domain the uid is read back from the domain text, which parseTarget has already
    // made plain digits.
    job.uid = domain == "system" ? ::geteuid() : static_cast<uid_t>(std::stoul(domain.substr(4)));
    job.spec = std::move(spec);
    // Replaces any job with the same key; both callers check for one first.
    auto& stored = jobs_[key] = std::move(job);
    log("loaded " + key);
    // A job with neither RunAtLoad nor KeepAlive waits for kickstart.
    if (stored.spec.runAtLoad || stored.spec.keepAlive) startJob(stored, key);
    return key;
}

void Supervisor::startJob(Job& job, const std::string& key) {
    // Clearing these makes a job started after a stop supervised as usual again, so KeepAlive
    // restarts resume.
    job.restartAt.reset();
    job.stopping = false;
    const auto now = Clock::now();
    SpawnSpec spawn;
    spawn.program = job.spec.program;
    spawn.arguments = job.spec.programArguments;
    spawn.standardOutPath = job.spec.standardOutPath;
    spawn.standardErrorPath = job.spec.standardErrorPath;
    spawn.dieWithParent = true;
    Account account = accountFor(job.uid);
    // Only a job for another uid sets uid, gid and groups; a system job leaves them unset and runs
    // as launchd's own user.
    if (job.uid != ::geteuid()) {
        spawn.uid = job.uid;
        spawn.gid = account.gid;
        spawn.groups = account.groups;
    }
    // Precedence: these defaults, then the file's EnvironmentVariables, then XPC_SERVICE_NAME and
    // the host variable, which a file cannot override. The map keeps the entries sorted by name.
    std::map<std::string, std::string> env = {
        {"PATH", options_.layout.bin().string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", account.home},
        {"USER", account.name},
        {"LOGNAME", account.name},
    };
    for (const auto& [name, value] : job.spec.environment) env[name] = value;
    env["XPC_SERVICE_NAME"] = job.spec.label;
    env[platform::standinHostVariable] = options_.layout.root.string();
    for (const auto& [name, value] : env) spawn.environment.push_back(name + "=" + value);

    std::string error;
    // Running as another uid needs root; without it no spawn is tried, and this counts as a failed
    // start.
    if (spawn.uid && ::geteuid() != 0) {
        error = "cannot run a job as uid " + std::to_string(job.uid) + " without root";
    }
    pid_t pid = error.empty() ? spawnProcess(spawn, error) : -1;
    job.lastStart = now;
    if (pid < 0) {
        job.lastSpawnError = error;
        ++job.spawnFailures;
        log("cannot start " + key + ": " + error);
        if (job.spec.keepAlive) {
            // The wait doubles with each consecutive failure, up to 2^8 times the throttle and
            // then capped at 10 s. With a 100 ms throttle, failures 1, 2 and 3 wait 200, 400 and
            // 800 ms, and the seventh and later wait 10 s. A job without KeepAlive is not retried.
            auto backoff = options_.throttle * (1 << std::min(job.spawnFailures, 8));
            job.restartAt = now + std::min<std::chrono::milliseconds>(backoff, kMaxSpawnBackoff);
        }
        return;
    }
    job.pid = pid;
    job.spawnFailures = 0;
    job.lastSpawnError.clear();
    ++job.runs;
    // Lets the reaper map an exited pid back to its job's key.
    jobByPid_[pid] = key;
    log("started " + key + " pid=" + std::to_string(pid));
}

void Supervisor::recordExit(const std::string& key, pid_t pid, int waitStatus) {
    auto it = jobs_.find(key);
    // The job may have been booted out and loaded again meanwhile.
    if (it == jobs_.end() || it->second.pid != pid) return;
    Job& job = it->second;
    log("exited " + key + " pid=" + std::to_string(pid) + " " + describeWaitStatus(waitStatus));
    job.pid = 0;
    // Clearing stop lets a later beginStop create a new JobStop with fresh deadlines.
    job.stop.reset();
    job.lastWaitStatus = waitStatus;
    // KeepAlive restarts come no sooner than the throttle after the last start. With a 1000 ms
    // throttle, a job that ran 300 ms restarts about 700 ms after its exit; one that ran 5 s
    // restarts at once.
    if (job.spec.keepAlive && !job.stopping) {
        job.restartAt = std::max(Clock::now(), job.lastStart + options_.throttle);
    }
}

void Supervisor::reapChildren() {
    // Only pids in jobByPid_ count as job leaders whose group is killed before the reap; other
    // children are reaped and ignored.
    reapExitedChildren(
        systemChildProcesses(), [this](pid_t pid) { return jobByPid_.contains(pid); },
        [this](pid_t pid, int status) {
            auto it = jobByPid_.find(pid);
            if (it == jobByPid_.end()) return;
            // The key is moved out first, because erase destroys the entry.
            const std::string key = std::move(it->second);
            jobByPid_.erase(it);
            recordExit(key, pid, status);
        });
}

void Supervisor::beginStop(const std::vector<std::string>& keys) {
    const auto now = Clock::now();
    for (const auto& key : keys) {
        auto it = jobs_.find(key);
        if (it == jobs_.end()) continue;
        Job& job = it->second;
        // Marking the job stopping keeps recordExit from restarting it. A job that already has a
        // JobStop keeps its first deadlines and is not signalled again.
        job.stopping = true;
        job.restartAt.reset();
        if (job.pid <= 0 || job.stop) continue;
        // ExitTimeOut seconds become milliseconds here, so 20 s gives a kill 20000 ms after the
        // stop begins.
        job.stop.emplace(now, job.spec.exitTimeout, kKillGrace);
        // SIGCONT too: a stopped process acts on SIGTERM only once it runs again.
        signalJob(systemChildProcesses(), job.pid, SIGTERM);
        signalJob(systemChildProcesses(), job.pid, SIGCONT);
    }
}

std::optional<LaunchctlReply> Supervisor::beginShutdown() {
    // Every loaded job is stopped. The reply goes to the client that asked, or to no one when a
    // signal started the shutdown, because no client socket is held then.
    shuttingDown_ = true;
    std::vector<std::string> all;
    for (const auto& [key, job] : jobs_) all.push_back(key);
    log("shutting down: stopping " + std::to_string(all.size()) + " jobs");
    beginStop(all);
    const std::size_t count = all.size();
    return whenStopped(std::move(all), [this, count] {
        running_ = false;
        return LaunchctlReply{0, "stopped " + std::to_string(count) + " jobs", {}};
    });
}

void Supervisor::advanceStops() {
    const auto now = Clock::now();
    for (auto& [key, job] : jobs_) {
        if (job.pid <= 0 || !job.stop) continue;
        // SIGKILL goes out once, when the exit timeout has passed. Abandon is only logged; the job
        // keeps its pid but then counts as stopped.
        switch (job.stop->due(now)) {
            case JobStop::Step::kill:
                log("killing " + key + " pid=" + std::to_string(job.pid) + " after " +
                    std::to_string(job.stop->exitTimeout().count()) + " ms");
                signalJob(systemChildProcesses(), job.pid, SIGKILL);
                break;
            case JobStop::Step::abandon:
                log(key + " pid=" + std::to_string(job.pid) + " did not exit after SIGKILL");
                break;
            case JobStop::Step::wait: break;
        }
    }
}

bool Supervisor::stopped(const std::string& key) const {
    auto it = jobs_.find(key);
    // True when the key is gone, the job is not running, or it was abandoned after SIGKILL, so a
    // process that never exits cannot hold its client forever.
    return it == jobs_.end() || it->second.pid <= 0 || (it->second.stop && it->second.stop->abandoned());
}

std::optional<LaunchctlReply> Supervisor::whenStopped(std::vector<std::string> keys,
                                                      std::function<LaunchctlReply()> finish) {
    // If everything is already stopped, finish runs now and its reply is returned. Otherwise the
    // current client socket is parked with the callback, and nullopt tells the caller to send
    // nothing.
    if (std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return stopped(key); })) return finish();
    pendingStops_.push_back({std::move(keys), std::move(finish), std::move(currentClient_)});
    return std::nullopt;
}

void Supervisor::finishStops() {
    for (std::size_t i = 0; i < pendingStops_.size();) {
        const auto& keys = pendingStops_[i].keys;
        if (!std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return stopped(key); })) {
            ++i;
            continue;
        }
        // Moved out and erased before its callback runs; i stays put, because the next entry
        // shifts into its place.
        PendingStop done = std::move(pendingStops_[i]);
        pendingStops_.erase(pendingStops_.begin() + static_cast<std::ptrdiff_t>(i));
        const LaunchctlReply reply = done.finish();
        // A shutdown started by a signal has no client, so nothing is sent.
        if (done.client.valid()) sendReply(done.client.get(), toJson(reply));
    }
}

void Supervisor::startDueJobs() {
    const auto now = Clock::now();
    for (auto& [key, job] : jobs_) {
        // Only stopped jobs with a passed restartAt are started; restartAt is set only for
        // KeepAlive jobs.
        if (job.pid == 0 && job.restartAt && *job.restartAt <= now) startJob(job, key);
    }
}

int Supervisor::nextTimeoutMs() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](std::optional<Clock::time_point> at) {
        if (at && (!next || *at < *next)) next = at;
    };
    for (const auto& [key, job] : jobs_) {
        if (job.pid == 0) consider(job.restartAt);
        if (job.pid > 0 && job.stop) consider(job.stop->nextDeadline());
    }
    if (!next) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    // The +1 rounds up so poll does not wake a millisecond early and spin: 1499.6 ms left
    // truncates to 1499 and waits 1500. A deadline already past gives 0, and waits are capped at
    // 60 s.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

void Supervisor::loadOverrides() {
    std::error_code ec;
    // A missing file is not an error; launchd starts with no overrides.
    if (!std::filesystem::exists(options_.layout.overridesFile(), ec)) return;
    std::string error;
    auto text = platform::readFileCapped(options_.layout.overridesFile(), 1u << 20, error);
    json root = text ? json::parse(*text, nullptr, false) : json();
    bool valid = root.is_object();
    if (valid) {
        for (const auto& [domain, labels] : root.items()) {
            // Each key must be a domain target without a label, such as "system" or "gui/501", and
            // its value an object.
            if (!labels.is_object() || !parseTarget(domain) || !parseTarget(domain)->label.empty()) {
                valid = false;
                break;
            }
            for (const auto& [label, state] : labels.items()) {
                // Each value must be the string "disabled" or "enabled"; a label that fails
                // isValidLabel rejects the whole file.
                if (!isValidLabel(label) || !state.is_string() || (state != "disabled" && state != "enabled")) {
                    valid = false;
                    break;
                }
                overrides_[domain][label] = state == "disabled";
            }
        }
    }
    // One bad entry discards the whole file. Entries already read are cleared, and the file is
    // renamed aside so the next save does not overwrite it.
    if (!valid) {
        overrides_.clear();
        auto kept = options_.layout.overridesFile().string() + ".unreadable";
        std::filesystem::rename(options_.layout.overridesFile(), kept, ec);
        log("overrides file is unreadable" + (error.empty() ? std::string() : " (" + error + ")") + "; kept it as " +
            kept + " and started with none");
    }
}

bool Supervisor::saveOverrides(std::string& error) {
    // Enabled entries are written too, so an explicit enable survives a restart of launchd.
    json root = json::object();
    for (const auto& [domain, labels] : overrides_) {
        for (const auto& [label, disabled] : labels) root[domain][label] = disabled ? "disabled" : "enabled";
    }
    return writeHostFile(options_.layout.overridesFile(), root.dump(2) + "\n", error);
}

}  // namespace velunor::standin
