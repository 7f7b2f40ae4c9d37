/*
 * Decides whether a process connecting to the daemon may use it, judging by its signing
 * identifier, team identifier, bundle identifier and executable path. assessClientAuthorization
 * checks the path first and then takes one of two routes. When the daemon has a team identifier,
 * the client must share it and carry a listed signing identifier. Otherwise a listed signing
 * identifier suffices, or an ad hoc client is accepted by its bundle identifier once its app
 * bundle directories and executable pass type and write-permission checks through a
 * FileAttributeReading. The remaining functions gather the identities of peers and of the running
 * process, and assess this process as the daemon would.
 */
#include "system/client_authorization.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/bundle_info.h"
#include "platform/process_handle.h"

namespace velunor {
namespace {

// Signing identifiers and bundle identifiers are both matched against the one
// authorizedAppBundleIdentifiers list. An absent value is never listed.
bool isListed(const std::optional<std::string>& value, const HelperConfigurationValues& configuration) {
    if (!value) return false;
    const auto& listed = configuration.authorizedAppBundleIdentifiers;
    return std::find(listed.begin(), listed.end(), *value) != listed.end();
}

// An assessment carries either a mode or a failure: these two helpers set exactly one of them.
ClientAuthorizationAssessment authorized(const ClientExecutionIdentity& identity, ClientAuthorizationMode mode) {
    return {identity, mode, std::nullopt};
}

ClientAuthorizationAssessment refused(const ClientExecutionIdentity& identity, ClientAuthorizationFailure failure) {
    return {identity, std::nullopt, failure};
}

}  // namespace

// Returns the enumerator's own name. "unknown" is returned only for a value outside the
// enumerators; the same holds for the failure overload below.
std::string_view toString(ClientAuthorizationMode mode) {
    switch (mode) {
        case ClientAuthorizationMode::signingIdentity: return "signingIdentity";
        case ClientAuthorizationMode::adHocBundleIdentity: return "adHocBundleIdentity";
    }
    return "unknown";
}

std::string_view toString(ClientAuthorizationFailure failure) {
    switch (failure) {
        case ClientAuthorizationFailure::missingExecutablePath: return "missingExecutablePath";
        case ClientAuthorizationFailure::executablePathMismatch: return "executablePathMismatch";
        case ClientAuthorizationFailure::teamIdentifierMismatch: return "teamIdentifierMismatch";
        case ClientAuthorizationFailure::signingIdentifierMismatch: return "signingIdentifierMismatch";
        case ClientAuthorizationFailure::missingBundleIdentifier: return "missingBundleIdentifier";
        case ClientAuthorizationFailure::bundleIdentifierMismatch: return "bundleIdentifierMismatch";
        case ClientAuthorizationFailure::insecureExecutablePath: return "insecureExecutablePath";
    }
    return "unknown";
}

// Requires the executable to sit inside an app bundle. The MacOS and Contents paths are taken as
// the executable's parent and grandparent, while appURL is whatever enclosingAppBundle found.
std::optional<BundleExecutionContext> BundleExecutionContext::make(std::string_view executablePath) {
    const std::filesystem::path executable(executablePath);
    const auto app = platform::enclosingAppBundle(executable);
    if (!app) return std::nullopt;
    BundleExecutionContext context;
    context.executableURL = executable;
    context.macOSURL = executable.parent_path();
    context.contentsURL = context.macOSURL.parent_path();
    context.appURL = *app;
    context.executableName = executable.filename().string();
    return context;
}

BundleExecutionContext BundleExecutionContext::withBundleIdentifier() const {
    BundleExecutionContext context = *this;
    // The identifier is read from appURL into a copy, leaving *this unchanged.
    context.bundleIdentifier = platform::readTrustedBundleIdentifier(appURL);
    return context;
}

std::optional<FileAttributes> SystemFileAttributes::attributesOfItem(const std::filesystem::path& path) const {
    struct stat st {};
    // lstat does not follow links, so a symlinked bundle component is reported as symbolicLink and
    // fails the type checks in hasSecureBundlePermissions.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FileAttributes attributes;
    attributes.type = S_ISDIR(st.st_mode)   ? FileAttributes::Type::directory
                      : S_ISREG(st.st_mode) ? FileAttributes::Type::regular
                      : S_ISLNK(st.st_mode) ? FileAttributes::Type::symbolicLink
                                            : FileAttributes::Type::other;
    // The setuid, setgid and sticky bits are kept alongside the rwx bits.
    attributes.posixPermissions = static_cast<uint16_t>(st.st_mode & 07777);
    return attributes;
}

const FileAttributeReading& systemFileAttributes() {
    // One reader is shared by every caller.
    static const SystemFileAttributes reader;
    return reader;
}

bool hasSecureBundlePermissions(const BundleExecutionContext& context, const FileAttributeReading& fileManager) {
    using Type = FileAttributes::Type;
    const std::pair<const std::filesystem::path*, Type> items[] = {
        {&context.appURL, Type::directory},
        {&context.contentsURL, Type::directory},
        {&context.macOSURL, Type::directory},
        {&context.executableURL, Type::regular},
    };
    for (const auto& [path, required] : items) {
        const auto attributes = fileManager.attributesOfItem(*path);
        if (!attributes || attributes->type != required) return false;
        // 022 covers the group-write and other-write bits. For example, 0755 passes, while 0775
        // leaves 020 and fails.
        if ((attributes->posixPermissions & 022) != 0) return false;
    }
    return true;
}

ClientAuthorizationAssessment assessClientAuthorization(const ClientExecutionIdentity& identity,
                                                        const std::optional<std::string>& helperTeamIdentifier,
                                                        const FileAttributeReading& fileManager,
                                                        const HelperConfigurationValues& configuration) {
    using Failure = ClientAuthorizationFailure;
    using Mode = ClientAuthorizationMode;

    // The checks run in a fixed order, and the first failure is the one reported.
    if (!identity.executablePath || identity.executablePath->empty()) {
        return refused(identity, Failure::missingExecutablePath);
    }
    if (!configuration.isAuthorizedExecutablePath(*identity.executablePath)) {
        return refused(identity, Failure::executablePathMismatch);
    }

    // A daemon with a team identifier (even an empty one) judges every client by it.
    if (helperTeamIdentifier) {
        // This is an optional comparison, so a client without a team identifier fails against any
        // daemon team.
        if (identity.teamIdentifier != helperTeamIdentifier) return refused(identity, Failure::teamIdentifierMismatch);
        if (!isListed(identity.signingIdentifier, configuration)) {
            return refused(identity, Failure::signingIdentifierMismatch);
        }
        return authorized(identity, Mode::signingIdentity);
    }

    // With no daemon team, a listed signing identifier authorizes the client at once, skipping the
    // bundle and permission checks below.
    if (isListed(identity.signingIdentifier, configuration)) return authorized(identity, Mode::signingIdentity);
    const auto context = BundleExecutionContext::make(*identity.executablePath);
    if (!context) return refused(identity, Failure::missingBundleIdentifier);
    // A non-empty signing identifier must equal the executable's file name. For example,
    // .../X.app/Contents/MacOS/X must be signed as X.
    if (identity.signingIdentifier && !identity.signingIdentifier->empty() &&
        *identity.signingIdentifier != context->executableName) {
        return refused(identity, Failure::signingIdentifierMismatch);
    }
    // The bundle identifier checked is the one reported for the client, not one read from the
    // bundle on disk.
    if (!identity.bundleIdentifier || identity.bundleIdentifier->empty()) {
        return refused(identity, Failure::missingBundleIdentifier);
    }
    if (!isListed(identity.bundleIdentifier, configuration))
        return refused(identity, Failure::bundleIdentifierMismatch);
    if (!hasSecureBundlePermissions(*context, fileManager)) return refused(identity, Failure::insecureExecutablePath);
    return authorized(identity, Mode::adHocBundleIdentity);
}

ClientExecutionIdentity executionIdentity(const platform::PeerIdentity& peer) {
    return {peer.signingIdentifier, peer.teamIdentifier, peer.bundleIdentifier, peer.executablePath};
}

const std::optional<std::string>& helperOwnTeamIdentifier() {
    // Read once per process and reused for every later call.
    static const std::optional<std::string> team = platform::readOwnCodeIdentity().teamIdentifier;
    return team;
}

// Reads the identity afresh on every call, unlike helperOwnTeamIdentifier.
platform::CodeIdentity ownSigningIdentity() { return platform::readOwnCodeIdentity(); }

ClientExecutionIdentity currentExecutionIdentity() {
    auto code = ownSigningIdentity();
    ClientExecutionIdentity identity;
    identity.signingIdentifier = std::move(code.signingIdentifier);
    identity.teamIdentifier = std::move(code.teamIdentifier);
    identity.bundleIdentifier = platform::mainBundleInfo().string("CFBundleIdentifier");
    // The path stays unset when it cannot be found, and the assessment then refuses with
    // missingExecutablePath.
    if (const auto executable = platform::ownExecutablePath()) identity.executablePath = executable->string();
    return identity;
}

// Judges this process as the daemon would, with the team taken from the helper executable on disk.
// With no helper path the team is none, and the route without a daemon team applies.
ClientAuthorizationAssessment assessOwnAuthorization(const std::optional<std::filesystem::path>& helperExecutable,
                                                     const HelperConfigurationValues& configuration) {
    std::optional<std::string> helperTeam;
    if (helperExecutable) helperTeam = platform::readCodeIdentityOfFile(*helperExecutable).teamIdentifier;
    return assessClientAuthorization(currentExecutionIdentity(), helperTeam, systemFileAttributes(), configuration);
}

bool carriesHelperIdentity(const platform::CodeIdentity& executable,
                           const std::optional<std::string>& installerTeamIdentifier) {
    // The signing identifier must match exactly. The team is compared only when an installer team
    // is given, and then a helper without a team fails.
    if (executable.signingIdentifier != helperSigningIdentifier) return false;
    return !installerTeamIdentifier || executable.teamIdentifier == installerTeamIdentifier;
}

}  // namespace velunor
