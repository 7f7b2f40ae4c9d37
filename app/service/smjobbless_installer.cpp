/*
 * Installs and removes the daemon through generated scripts that the administrator runner runs as
 * root, and reports the local installation. install() and uninstall() first pass checkedSource,
 * then run their script, then read the status afresh and throw unless it shows what the run should
 * leave. localInstallStatus combines file checks, launchd's view of the job (from the snapshot
 * where it answers, else from launchctl) and a kept byte comparison of the bundle's daemon with
 * the installed one. fileSHA256Hex hashes the daemon for the install script through libcrypto
 * functions looked up at run time.
 */
#include "app/service/smjobbless_installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "app/service/helper_scripts.h"
#include "platform/build_identity.h"
#include "platform/bundle_info.h"
#include "platform/code_identity.h"
#include "platform/file_checks.h"
#include "platform/loaded_library.h"
#include "platform/process_tools.h"
#include "platform/unique_fd.h"
#include "system/client_authorization.h"
#include "system/launchctl_inspector.h"

namespace velunor {
namespace {

// A regular file opened for reading. Anything else (a FIFO put in its place, a device) is refused
// at once instead of blocking the read: the descriptor is then invalid.
platform::UniqueFd openRegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open() from waiting for a writer when a FIFO stands at the path; O_CLOEXEC
    // keeps the descriptor out of programs this process runs.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    // fstat looks at the file actually opened, so a path swapped after the open cannot change the
    // verdict.
    if (fd.valid() && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
        fd.reset();
        // Set after reset() so that the close cannot overwrite it; callers such as fileSHA256Hex
        // report errno.
        errno = EINVAL;
    }
    return fd;
}

// Up to `size` bytes; fewer only at the end of the file. -1 on a read error.
ssize_t readFully(const platform::UniqueFd& fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd.get(), buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A 100 KiB file read with a 64 KiB buffer gives 65536, then 36864, then 0 on the third
        // call.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool sameBytes(const platform::UniqueFd& first, const platform::UniqueFd& second) {
    char left[64 * 1024], right[64 * 1024];
    for (;;) {
        const ssize_t n = readFully(first, left, sizeof left);
        const ssize_t m = readFully(second, right, sizeof right);
        // Because readFully comes up short only at end of file, files of different lengths differ
        // in some round. For example, 70000 against 70001 bytes reads 65536 twice, then 4464
        // against 4465, and returns false.
        if (n < 0 || m < 0 || n != m) return false;
        // Both files ended in the same round with every chunk equal; two empty files count as the
        // same.
        if (n == 0) return true;
        if (std::memcmp(left, right, static_cast<size_t>(n)) != 0) return false;
    }
}

// The definition launchd runs the job of makeLaunchdPlist(identity, identity.installPath) by.
LaunchdJobDefinition installedJobDefinition(const HelperInstallIdentity& identity) {
    // Compared field by field with what parseLaunchctlPrintJob reads from launchctl's print, so
    // any difference from it marks the loaded job as outdated.
    return {identity.installPath, {identity.installPath}, {identity.machServiceName}, identity.logPath,
            identity.logPath,     true,                   true};
}

void throwUnlessAllRemoved(const LocalHelperInstallStatus& status) {
    // Only these three flags count; an outdated job already shows as loaded.
    if (status.binaryInstalled || status.plistInstalled || status.launchdLoaded) {
        throw BlessInstallerError::uninstallVerificationFailed(BlessInstallerError::verificationPayload(status));
    }
}

}  // namespace

// ---- Comparing two files

FileContentsComparison::FileContentsComparison(Now now) : now_(std::move(now)) {}

std::optional<FileContentsComparison::Identity> FileContentsComparison::identityOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return Identity{info.st_dev,          info.st_ino,         info.st_size,        info.st_mtim.tv_sec,
                    info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

bool FileContentsComparison::settledBefore(const Identity& identity,
                                           std::chrono::system_clock::time_point start) const {
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(identity.changedSeconds) + std::chrono::nanoseconds(identity.changedNanoseconds)));
    // Take a change time of 10.0 s. A comparison begun at 12.5 s counts it as settled (12.0 <
    // 12.5); one begun at 11.5 s does not, and its answer is not kept.
    return changed + timestampResolution < start;
}

bool FileContentsComparison::sameContents(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Taken before either file is opened, so the start is no later than any read.
    const auto start = now_();
    const platform::UniqueFd first = openRegularFile(a), second = openRegularFile(b);
    if (!first.valid() || !second.valid()) return false;
    const auto firstBefore = identityOf(first.get()), secondBefore = identityOf(second.get());
    if (!firstBefore || !secondBefore) return false;
    {
        std::lock_guard lock(mutex_);
        // Only one answer is kept. Reusing it needs the same paths in the same order and both
        // identities unchanged; another pair replaces it on its next kept read.
        if (last_ && last_->a == a && last_->b == b && last_->first == *firstBefore && last_->second == *secondBefore)
            return last_->same;
        ++reads_;
    }
    // Read outside the lock, so comparisons on other threads do not wait for it; two of them may
    // read the same pair at once.
    const bool same = sameBytes(first, second);
    // Kept only when neither file changed while it was read, nor so shortly before that a change
    // after it could leave the same times.
    const auto firstAfter = identityOf(first.get()), secondAfter = identityOf(second.get());
    // A failed fstat after the read gives nothing, which differs from the identity before, so such
    // an answer is not kept.
    if (firstAfter == firstBefore && secondAfter == secondBefore && settledBefore(*firstBefore, start) &&
        settledBefore(*secondBefore, start)) {
        std::lock_guard lock(mutex_);
        last_ = Answer{a, b, *firstBefore, *secondBefore, same};
    }
    return same;
}

int FileContentsComparison::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

// ---- Installer

SMJobBlessInstaller::SMJobBlessInstaller() : SMJobBlessInstaller(HelperInstallPlaces::product()) {}

SMJobBlessInstaller::SMJobBlessInstaller(HelperInstallPlaces places)
    : SMJobBlessInstaller(HelperConfiguration::current(), platform::mainBundlePath(),
                          std::make_shared<PkexecAdministratorRunner>(), systemProcessRunner(), systemScriptTools(),
                          std::move(places)) {}

SMJobBlessInstaller::SMJobBlessInstaller(HelperConfigurationValues configuration,
                                         std::optional<std::filesystem::path> bundlePath,
                                         std::shared_ptr<AdministratorRunning> administratorRunner,
                                         const ProcessRunner& processRunner, ScriptTools tools,
                                         HelperInstallPlaces places)
    : configuration_(std::move(configuration)),
      bundlePath_(std::move(bundlePath)),
      administratorRunner_(std::move(administratorRunner)),
      processRunner_(processRunner),
      tools_(std::move(tools)),
      places_(std::move(places)) {}

ScriptTools SMJobBlessInstaller::systemScriptTools() {
    return {platform::processToolPaths().launchctl, platform::rootToolEnvironment()};
}

std::filesystem::path SMJobBlessInstaller::embeddedHelperURL() const {
    // An empty or relative bundle path would resolve against the working directory.
    if (!bundlePath_ || !bundlePath_->is_absolute()) throw BlessInstallerError::helperBinaryMissing();
    auto url = configuration_.embeddedHelperURL(*bundlePath_);
    if (!platform::isExecutableFile(url)) throw BlessInstallerError::helperBinaryMissing();
    return url;
}

std::optional<bool> SMJobBlessInstaller::jobIsCurrent(const std::optional<std::string>& print) const {
    if (!print) return std::nullopt;
    const auto loaded = parseLaunchctlPrintJob(*print);
    // The current definition comes from this process's configuration, not from places_.
    return !loaded || *loaded == installedJobDefinition(HelperInstallIdentity::current(configuration_));
}

std::optional<bool> SMJobBlessInstaller::loadedJobIsCurrent() const {
    // Waits for the answer however long it takes: on a busy machine a limit would turn a job that
    // launchd runs into a failed setup.
    return jobIsCurrent(printSystemJob(processRunner_, tools_.launchctlPath, configuration_.launchdLabel,
                                       std::numeric_limits<double>::infinity()));
}

std::optional<bool> SMJobBlessInstaller::loadedJobIsCurrent(const LaunchdSnapshot& launchd) const {
    // A listing that failed says nothing, so launchd is asked here; one that does not list the job
    // is launchd's own answer that it is not loaded.
    const auto& label = configuration_.launchdLabel;
    if (!launchd.system) return loadedJobIsCurrent();
    if (!launchd.system->services.contains(label)) return std::nullopt;
    const auto printed = launchd.systemJobPrints.find(label);
    // When the job is listed but not printed in the snapshot, launchctl print is run for it.
    return printed == launchd.systemJobPrints.end() ? loadedJobIsCurrent() : jobIsCurrent(printed->second);
}

bool SMJobBlessInstaller::isLaunchdServiceLoaded() const { return loadedJobIsCurrent().has_value(); }

// Comparing the optional with false leaves out a job that is not loaded (nothing), so only a
// loaded job with another definition counts.
bool SMJobBlessInstaller::isLaunchdJobOutdated() const { return loadedJobIsCurrent() == false; }

bool SMJobBlessInstaller::isLaunchdServiceDisabled() const {
    const auto run = processRunner_.run(tools_.launchctlPath, {"print-disabled", "system"}, launchctlTimeLimit);
    // A timeout or a failing launchctl is reported as not disabled.
    if (run.timedOut || run.terminationStatus != 0) return false;
    // For the label "app.velunor.helper" the output must hold "app.velunor.helper" => disabled; an
    // enabled entry or none gives false.
    return run.stdout.find("\"" + configuration_.launchdLabel + "\" => disabled") != std::string::npos;
}

bool SMJobBlessInstaller::isLaunchdServiceDisabled(const LaunchdSnapshot& launchd) const {
    if (!launchd.system || !launchd.system->disabledServices) return isLaunchdServiceDisabled();
    const auto& listed = *launchd.system->disabledServices;
    const auto found = listed.find(configuration_.launchdLabel);
    return found != listed.end() && found->second;
}

LocalHelperInstallStatus SMJobBlessInstaller::localInstallStatus(const LaunchdSnapshot& launchd) {
    LocalHelperInstallStatus status;
    std::error_code ignored;
    status.binaryInstalled = platform::isExecutableFile(configuration_.helperInstallPath);
    status.plistInstalled = std::filesystem::exists(configuration_.launchdPlistPath, ignored);
    const auto jobIsCurrent = loadedJobIsCurrent(launchd);
    status.launchdLoaded = jobIsCurrent.has_value();
    status.launchdJobOutdated = jobIsCurrent == false;
    status.launchdDisabled = isLaunchdServiceDisabled(launchd);
    std::optional<std::filesystem::path> source;
    try {
        source = embeddedHelperURL();
    } catch (const BlessInstallerError&) {}
    status.sourceBinaryAvailable = source.has_value();
    if (source) status.sourceBuildID = platform::programBuildIDOfFile(*source);
    if (!source) {
        // With nothing to compare against, an installed daemon counts as current.
        status.binaryCurrent = status.binaryInstalled;
    } else {
        status.binaryCurrent =
            status.binaryInstalled && comparison_->sameContents(*source, configuration_.helperInstallPath);
    }
    return status;
}

void SMJobBlessInstaller::requireTrustedBundle(const std::filesystem::path& helper) const {
    constexpr const char* remedy =
        " can be changed by someone other than an administrator, so nothing of this app copy is handed to root. "
        "Place Velunor where only an administrator can change it, then try again.";
    if (auto untrusted = platform::untrustedDirectoryInChain(helper.parent_path())) {
        throw BlessInstallerError::untrustedBundle(untrusted->string() + remedy);
    }
    // What the configuration came from and what becomes the daemon: regular files of root's alone.
    const auto info = *bundlePath_ / "Contents" / "Info.plist";
    for (const auto* file : {&info, &helper}) {
        // O_NOFOLLOW refuses a symbolic link at the final component, so the file checked is the
        // one at the path itself.
        const platform::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // Only a missing Info.plist is let through; a missing daemon, or any other failed open, is
        // refused.
        if (!fd.valid() && errno == ENOENT && file == &info) continue;  // the built-in defaults apply
        if (!fd.valid() || !platform::isTrustedFile(fd.get(), *file)) {
            throw BlessInstallerError::untrustedBundle(file->string() + remedy);
        }
    }
    // The daemon's code identity must match the helper identity under this process's own team
    // identifier.
    if (!carriesHelperIdentity(platform::readCodeIdentityOfFile(helper), ownSigningIdentity().teamIdentifier)) {
        throw BlessInstallerError::untrustedBundle(
            "its protection service " + helper.string() + " does not carry the identity of Velunor's (" +
            std::string(helperSigningIdentifier) + "), so it is not handed to root.");
    }
}

std::filesystem::path SMJobBlessInstaller::checkedSource(const HelperInstallIdentity& identity) const {
    // The order decides which error is reported: a missing daemon reports helperBinaryMissing
    // before any trust check runs, and the places check comes last.
    auto source = embeddedHelperURL();
    validateInstallIdentity(identity);
    requireTrustedBundle(source);
    requireExpectedPlaces(identity, places_);
    return source;
}

void SMJobBlessInstaller::install() {
    const auto identity = HelperInstallIdentity::current(configuration_);
    const auto source = checkedSource(identity);

    InstallScriptInputs inputs;
    inputs.sourcePath = source.string();
    // The hash of the bytes this process reads is handed to the script together with the source
    // path.
    inputs.sourceSHA256 = fileSHA256Hex(source);
    // The job file points at the configured install path, which current() also puts in
    // identity.installPath, so installedJobDefinition matches a job loaded from it.
    inputs.launchdPlist = makeLaunchdPlist(identity, configuration_.helperInstallPath.string());
    inputs.identity = identity;
    inputs.places = places_;
    inputs.requestsDirectoryPath = configuration_.requestsDirectoryURL().string();
    inputs.responsesDirectoryPath = configuration_.responsesDirectoryURL().string();
    inputs.tools = tools_;
    // Asked last before the prompt: a job file that stays the same is otherwise only restarted.
    inputs.reloadJob = isLaunchdJobOutdated();
    runPrivilegedScript(*administratorRunner_, "install-helper.sh", makeInstallScript(inputs));

    // Read afresh with an empty snapshot, so launchd is asked about the job after the script ran.
    const auto status = localInstallStatus();
    if (!status.binaryInstalled || !status.plistInstalled || !status.launchdLoaded) {
        throw BlessInstallerError::launchctlFailed(BlessInstallerError::verificationPayload(status));
    }
}

void SMJobBlessInstaller::uninstall() {
    const auto identity = HelperInstallIdentity::current(configuration_);
    // The source is discarded; removal runs the same checks, so an incomplete or untrusted copy
    // cannot remove the service.
    checkedSource(identity);
    runPrivilegedScript(*administratorRunner_, "uninstall-helper.sh", makeUninstallScript(identity, places_, tools_));
    // Afterwards, nothing of the daemon, its job file or its launchd job may remain.
    throwUnlessAllRemoved(localInstallStatus());
}

namespace {

// libcrypto's digest functions, loaded when setup first hashes the daemon (see loaded_library.h).
struct DigestFunctions {
    decltype(&EVP_MD_CTX_new) newContext;
    decltype(&EVP_MD_CTX_free) freeContext;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;

    static const DigestFunctions& loaded() {
        // Initialized once even when threads call at the same time; if a lookup throws, the next
        // call tries again.
        static const DigestFunctions functions = [] {
            // The library name follows the OpenSSL major version of the headers built against:
            // with 3 it is "libcrypto.so.3".
            const auto& crypto = platform::LoadedLibrary::named("libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR));
            return DigestFunctions{crypto.function<decltype(EVP_MD_CTX_new)>("EVP_MD_CTX_new"),
                                   crypto.function<decltype(EVP_MD_CTX_free)>("EVP_MD_CTX_free"),
                                   crypto.function<decltype(EVP_sha256)>("EVP_sha256"),
                                   crypto.function<decltype(EVP_DigestInit_ex)>("EVP_DigestInit_ex"),
                                   crypto.function<decltype(EVP_DigestUpdate)>("EVP_DigestUpdate"),
                                   crypto.function<decltype(EVP_DigestFinal_ex)>("EVP_DigestFinal_ex")};
        }();
        return functions;
    }
};

}  // namespace

std::string fileSHA256Hex(const std::filesystem::path& path) {
    const platform::UniqueFd file = openRegularFile(path);
    if (!file.valid()) throw std::system_error(errno, std::generic_category(), path.string());
    const auto& evp = DigestFunctions::loaded();
    std::unique_ptr<EVP_MD_CTX, decltype(evp.freeContext)> context(evp.newContext(), evp.freeContext);
    if (!context || evp.init(context.get(), evp.sha256(), nullptr) != 1) {
        throw std::system_error(ENOMEM, std::generic_category(), "SHA-256");
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = readFully(file, buffer, sizeof buffer);
        if (n < 0) throw std::system_error(errno, std::generic_category(), path.string());
        if (n == 0) break;
        // Fed in chunks of up to 64 KiB, so a large daemon is never held in memory whole.
        evp.update(context.get(), buffer, static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 the length is 32, giving 64 hex characters.
    evp.final(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace velunor
