// Which processes may use the daemon: one assessment over a client's execution identity, run by the
// daemon on every connection and by the application on itself before it connects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_identity.h"
#include "platform/peer_identity.h"
#include "shared/helper_configuration.h"

namespace velunor {

struct ClientExecutionIdentity {
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> executablePath;

    bool operator==(const ClientExecutionIdentity&) const = default;
};

enum class ClientAuthorizationMode { signingIdentity, adHocBundleIdentity };

enum class ClientAuthorizationFailure {
    missingExecutablePath,
    executablePathMismatch,
    teamIdentifierMismatch,
    signingIdentifierMismatch,
    missingBundleIdentifier,
    bundleIdentifierMismatch,
    insecureExecutablePath,
};

// The case names, as log lines print them.
std::string_view toString(ClientAuthorizationMode mode);
std::string_view toString(ClientAuthorizationFailure failure);

struct ClientAuthorizationAssessment {
    ClientExecutionIdentity identity;
    std::optional<ClientAuthorizationMode> mode;        // set exactly when authorized
    std::optional<ClientAuthorizationFailure> failure;  // set exactly when refused

    bool isAuthorized() const { return mode.has_value(); }
    bool operator==(const ClientAuthorizationAssessment&) const = default;
};

// The application bundle an executable lies in: X.app/<dir>/<dir>/<executable>.
struct BundleExecutionContext {
    std::filesystem::path appURL;
    std::filesystem::path contentsURL;
    std::filesystem::path macOSURL;
    std::filesystem::path executableURL;
    std::optional<std::string> bundleIdentifier;  // filled by withBundleIdentifier(); the rules don't read it
    std::string executableName;

    // None unless the third ancestor's extension is exactly "app". The two middle directories' names
    // are not checked.
    static std::optional<BundleExecutionContext> make(std::string_view executablePath);
    // The context with the bundle's identifier, read as platform::readTrustedBundleIdentifier does.
    BundleExecutionContext withBundleIdentifier() const;
};

// File type and permission bits of a path, without following a final symbolic link: the seam through
// which the assessment looks at the file system.
struct FileAttributes {
    enum class Type { directory, regular, symbolicLink, other };
    Type type = Type::other;
    uint16_t posixPermissions = 0;
};

class FileAttributeReading {
public:
    virtual ~FileAttributeReading() = default;
    virtual std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path) const = 0;
};

// lstat(2).
class SystemFileAttributes final : public FileAttributeReading {
public:
    std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path) const override;
};
const FileAttributeReading& systemFileAttributes();

// The bundle, Contents and executable's directories are directories and the executable a regular
// file, none writable by group or others. Owners are not examined here.
bool hasSecureBundlePermissions(const BundleExecutionContext& context, const FileAttributeReading& fileManager);

// The rules, in order; the first that decides ends the assessment. Reads file attributes through
// `fileManager` and nothing else.
ClientAuthorizationAssessment assessClientAuthorization(
    const ClientExecutionIdentity& identity, const std::optional<std::string>& helperTeamIdentifier,
    const FileAttributeReading& fileManager,
    const HelperConfigurationValues& configuration = HelperConfiguration::current());

// ---- Daemon side ----

// The identity values of a connection's peer (platform/peer_identity.h gathers them).
ClientExecutionIdentity executionIdentity(const platform::PeerIdentity& peer);

// The daemon's own team identifier, from its own identity note (/proc/self/exe). Read on the first
// call and kept for the life of the process: the daemon calls it once at start.
const std::optional<std::string>& helperOwnTeamIdentifier();

// ---- Application and tool side ----

// The running process's own signing and team identifiers.
platform::CodeIdentity ownSigningIdentity();

// The running process as a client: its own code identity, the main bundle's CFBundleIdentifier and
// the executable it runs.
ClientExecutionIdentity currentExecutionIdentity();

// This process assessed as a client of the daemon executable `helperExecutable`, whose team
// identifier the rules compare with its own (none: no daemon executable, so no team).
ClientAuthorizationAssessment assessOwnAuthorization(
    const std::optional<std::filesystem::path>& helperExecutable,
    const HelperConfigurationValues& configuration = HelperConfiguration::current());

// ---- Setup side ----

// The signing identifier that every build of the daemon carries in its identity note.
inline constexpr std::string_view helperSigningIdentifier = "app.velunor.helper";

// Whether an executable may be installed as the daemon: the daemon's test of its clients, turned
// round. Its note must count (root alone could have placed the file, platform/code_identity.h) and
// name the daemon; an installer with a team identifier (even an empty one) also wants that team.
bool carriesHelperIdentity(const platform::CodeIdentity& executable,
                           const std::optional<std::string>& installerTeamIdentifier);

}  // namespace velunor
