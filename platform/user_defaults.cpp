#include "platform/user_defaults.h"

#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/property_list.h"

namespace velunor::platform {

namespace {

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr int64_t referenceDateUnixSeconds = 978307200;

using PlistPtr = PlistNode;

constexpr int64_t microsPerSecond = 1'000'000;

// The binary form of a list that is one date: "bplist00", the date object (marker 0x33 and the
// seconds as an eight-byte big-endian double), a one-entry offset table, and the trailer.
constexpr std::size_t dateObjectOffset = 8;
constexpr unsigned char dateMarker = 0x33;

// A date node's seconds since the reference date. libplist 2.2 hands them out as seconds and
// microseconds truncated from the stored double, a microsecond short about half the time; the double
// itself is read from the node's binary form.
std::optional<double> dateSeconds(plist_t node) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    if (!bytes) return std::nullopt;
    std::unique_ptr<char, void (*)(char*)> encoded(bytes, plist_to_bin_free);
    if (length < dateObjectOffset + 9 || static_cast<unsigned char>(bytes[dateObjectOffset]) != dateMarker)
        return std::nullopt;
    uint64_t bits = 0;
    for (std::size_t index = dateObjectOffset + 1; index < dateObjectOffset + 9; ++index)
        bits = bits << 8 | static_cast<unsigned char>(bytes[index]);
    return std::bit_cast<double>(bits);
}

// Seconds since the reference date, as close as a double comes to the microseconds. Within about
// 285 years of 2001 the microseconds are exact in a double, and the division is rounded once.
double referenceSeconds(DefaultsDate date) {
    const int64_t count = date.time_since_epoch().count();
    const int64_t seconds = count / microsPerSecond - referenceDateUnixSeconds;
    const int64_t remainder = count % microsPerSecond;
    constexpr int64_t exactSeconds = (int64_t{1} << 53) / microsPerSecond;
    if (seconds > -exactSeconds && seconds < exactSeconds)
        return static_cast<double>(seconds * microsPerSecond + remainder) / static_cast<double>(microsPerSecond);
    // Whole seconds stay exact; the fraction only to what a double of this size keeps.
    return static_cast<double>(seconds) + static_cast<double>(remainder) / static_cast<double>(microsPerSecond);
}

// The date nearest to `seconds` since the reference date, in whole microseconds; none beyond what a
// date of this store holds. The whole seconds and the fraction are converted apart, so that no
// product rounds the count of a date far from 2001.
std::optional<DefaultsDate> dateFromReferenceSeconds(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    constexpr double limit =
        static_cast<double>(std::numeric_limits<int64_t>::max() / microsPerSecond - referenceDateUnixSeconds - 1);
    if (std::fabs(seconds) > limit) return std::nullopt;
    double whole = 0;
    const double fraction = std::modf(seconds, &whole);
    const int64_t micros = static_cast<int64_t>(whole) * microsPerSecond + std::llround(fraction * microsPerSecond);
    return DefaultsDate(std::chrono::microseconds(referenceDateUnixSeconds * microsPerSecond + micros));
}

std::optional<DefaultsValue> valueFromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return DefaultsValue(value != 0);
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return DefaultsValue(static_cast<int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return DefaultsValue(value);
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            std::string value = text ? text : "";
            free(text);
            return DefaultsValue(std::move(value));
        }
        case PLIST_DATE: {
            const auto seconds = dateSeconds(node);
            if (!seconds) return std::nullopt;
            const auto date = dateFromReferenceSeconds(*seconds);
            if (!date) return std::nullopt;
            return DefaultsValue(*date);
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            return DefaultsValue(DefaultsData{std::string(bytes ? bytes : "", bytes ? length : 0)});
        }
        default: return std::nullopt;
    }
}

plist_t nodeFromValue(const DefaultsValue& value) {
    struct Visitor {
        plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
        plist_t operator()(int64_t v) const { return plist_new_uint(static_cast<uint64_t>(v)); }
        plist_t operator()(double v) const { return plist_new_real(v); }
        plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
        plist_t operator()(const DefaultsDate& v) const {
            PlistNode date = propertyListDate(referenceSeconds(v));
            if (!date) throw std::runtime_error("could not encode a date for the user defaults");
            return date.release();
        }
        plist_t operator()(const DefaultsData& v) const { return plist_new_data(v.bytes.data(), v.bytes.size()); }
    };
    return std::visit(Visitor{}, value);
}

bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A path as one word of a command, quoted for the shell when it needs to be.
std::string shellWord(const std::string& text) {
    constexpr std::string_view plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@%";
    if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string userName(uid_t user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(user);
}

// The group is its owner's private group with no other member: it has the owner's name, lists no
// members, and no other user has it as primary group. Whoever can write what such a group may is
// the owner alone, so Debian's ssh accepts a home that it may write. Anything that cannot be read
// whole counts as a shared group.
bool isPrivateGroupOf(gid_t group, uid_t owner) {
    const std::string ownerName = userName(owner);
    std::vector<char> buffer(65536);
    struct group groupEntry {};
    struct group* foundGroup = nullptr;
    if (::getgrgid_r(group, &groupEntry, buffer.data(), buffer.size(), &foundGroup) != 0 || !foundGroup ||
        !foundGroup->gr_name || ownerName != foundGroup->gr_name || (foundGroup->gr_mem && foundGroup->gr_mem[0]))
        return false;
    // The database is walked through one cursor per process.
    static std::mutex walking;
    std::lock_guard lock(walking);
    ::setpwent();
    bool alone = true;
    passwd entry{};
    passwd* found = nullptr;
    int status = 0;
    while ((status = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found)) == 0 && found) {
        if (found->pw_gid == group && found->pw_uid != owner) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone && (status == 0 || status == ENOENT);
}

// Who besides its owner may write what `info` describes, as chmod names them ("g", "o", "go"); empty
// when no one may. A group that is the owner's private group is the owner alone.
std::string othersWhoMayWrite(const struct stat& info) {
    std::string who;
    if ((info.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(info.st_gid, info.st_uid)) who += 'g';
    if ((info.st_mode & S_IWOTH) != 0) who += 'o';
    return who;
}

// What to change so that the path is this user's alone.
std::string makeItYours(const std::filesystem::path& path) {
    return " To use it, run \"sudo chown " + shellWord(userName(::geteuid())) + " " + shellWord(path.string()) + "\".";
}
std::string closeItToOthers(const std::string& who, const std::filesystem::path& path) {
    return " To use it, run \"chmod " + who + "-w " + shellWord(path.string()) + "\".";
}

// The directory's rule for the file in it: what someone else may write could hold anything.
std::optional<std::string> settingsFileOwnerProblem(const std::filesystem::path& path, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::nullopt;  // the read says what else it is
    if (info.st_uid != ::geteuid()) {
        return "The settings file " + path.string() + " belongs to another user (uid " + std::to_string(info.st_uid) +
               "), so it is not used." + makeItYours(path);
    }
    if (const auto who = othersWhoMayWrite(info); !who.empty()) {
        return "The settings file " + path.string() + " can be changed by other users, so it is not used." +
               closeItToOthers(who, path);
    }
    return std::nullopt;
}

// The home directory the folders above the settings are checked up to: $HOME when absolute, else
// the password database's; empty when there is none.
std::filesystem::path homeDirectory() {
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') return std::filesystem::path(env).lexically_normal();
    if (const passwd* entry = getpwuid(::geteuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return std::filesystem::path(entry->pw_dir).lexically_normal();
    return {};
}

std::filesystem::path withoutTrailingSeparator(std::filesystem::path path) {
    return path.has_filename() || path == path.root_path() ? path : path.parent_path();
}

// Why a folder above the settings folder makes it unsafe, or none: someone other than this user and
// root owns it, or others may write into it, and so could put a folder or a link of their choosing
// where the settings are looked for (a root-owned folder with the sticky bit lets nobody rename or
// replace what is in it, and a group that is its owner's private group holds no one else). A
// folder that does not exist yet is made by the first write.
std::optional<std::string> settingsAncestorProblem(const std::filesystem::path& settingsFolder,
                                                   const std::filesystem::path& parent) {
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "The settings folder " + settingsFolder.string() + " is inside " + parent.string() +
               ", which cannot be checked (" + std::strerror(errno) + "), so it is not used.";
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return "The settings folder " + settingsFolder.string() + " is inside " + parent.string() +
               ", which belongs to another user (uid " + std::to_string(info.st_uid) + "), so it is not used." +
               makeItYours(parent);
    }
    const bool sharedButSticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    if (sharedButSticky) return std::nullopt;
    if (const auto who = othersWhoMayWrite(info); !who.empty()) {
        return "The settings folder " + settingsFolder.string() + " is inside " + parent.string() +
               ", which can be changed by other users, so it is not used." + closeItToOthers(who, parent);
    }
    return std::nullopt;
}

// Every folder above `start`, up to the home directory `home` (included) or "/".
std::optional<std::string> settingsParentsProblem(const std::filesystem::path& settingsFolder,
                                                  const std::filesystem::path& start,
                                                  const std::filesystem::path& home) {
    for (auto parent = withoutTrailingSeparator(start).parent_path();; parent = parent.parent_path()) {
        if (auto problem = settingsAncestorProblem(settingsFolder, parent)) return problem;
        if (parent == home || parent == parent.root_path() || parent.empty() || parent == parent.parent_path()) break;
    }
    return std::nullopt;
}

// The folders above the settings folder as its path names them, and as they are once every link in
// it is resolved: a link anywhere in the path points at folders that must be as safe.
std::optional<std::string> settingsParentProblem(const std::filesystem::path& directory) {
    const auto folder = withoutTrailingSeparator(std::filesystem::absolute(directory).lexically_normal());
    const auto home = homeDirectory();
    if (auto problem = settingsParentsProblem(directory, folder, home)) return problem;
    // The deepest folder of the path that exists, resolved; then what is above it.
    auto existing = folder;
    std::error_code error;
    while (!std::filesystem::exists(existing, error) && existing != existing.parent_path())
        existing = existing.parent_path();
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved) == nullptr) return std::nullopt;  // gone meanwhile: the write checks again
    char resolvedHome[PATH_MAX];
    const auto canonicalHome =
        !home.empty() && ::realpath(home.c_str(), resolvedHome) != nullptr ? std::filesystem::path(resolvedHome) : home;
    // The resolved folder itself is the settings folder, or one the first write makes it in.
    const std::filesystem::path resolvedFolder(resolved);
    if (resolvedFolder != existing) {
        if (existing != folder) {
            if (auto problem = settingsAncestorProblem(directory, resolvedFolder)) return problem;
        }
        return settingsParentsProblem(directory, resolvedFolder, canonicalHome);
    }
    return std::nullopt;
}

// A link on the way to the settings folder that leads nowhere, through which the first write could
// not make the folder; none when the path has no such link.
std::optional<std::string> danglingLinkProblem(const std::filesystem::path& directory) {
    const auto folder = withoutTrailingSeparator(std::filesystem::absolute(directory).lexically_normal());
    for (auto path = folder;; path = path.parent_path()) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            struct stat target {};
            if (!S_ISLNK(info.st_mode) || ::stat(path.c_str(), &target) == 0 || errno != ENOENT) return std::nullopt;
            std::error_code error;
            auto leadsTo = std::filesystem::read_symlink(path, error);
            if (error) return std::nullopt;
            if (leadsTo.is_relative()) leadsTo = (path.parent_path() / leadsTo).lexically_normal();
            return "The settings folder " + directory.string() + " cannot be made: " + path.string() +
                   " is a link to " + leadsTo.string() + ", which does not exist. To use it, run \"mkdir -p " +
                   shellWord(leadsTo.string()) + "\" or remove the link.";
        }
        if ((errno != ENOENT && errno != ENOTDIR) || path == path.parent_path()) return std::nullopt;
    }
}

}  // namespace

struct PlistFileUserDefaults::Entry {
    std::optional<DefaultsValue> value;
    PlistPtr raw;  // the node as read, for kinds this store does not model
};

// --- UserDefaults

std::optional<double> UserDefaults::number(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto* real = std::get_if<double>(&*value)) return *real;
    if (auto* integerValue = std::get_if<int64_t>(&*value)) return static_cast<double>(*integerValue);
    return std::nullopt;
}

std::optional<std::string> UserDefaults::data(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (auto* bytes = std::get_if<DefaultsData>(&*value)) return bytes->bytes;
    return std::nullopt;
}

// --- InMemoryUserDefaults

std::optional<DefaultsValue> InMemoryUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void InMemoryUserDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(key, std::move(value));
}

void InMemoryUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

// --- PlistFileUserDefaults

PlistFileUserDefaults::PlistFileUserDefaults(const std::string& suiteName, std::filesystem::path directory) {
    if (!isPlainFileName(suiteName))
        throw std::invalid_argument("invalid user defaults suite name: \"" + suiteName + "\"");
    path_ = std::move(directory) / (suiteName + ".plist");
}

PlistFileUserDefaults::~PlistFileUserDefaults() = default;

PropertyListBudget PlistFileUserDefaults::settingsBudget() {
    PropertyListBudget budget;
    budget.bytes = maxFileBytes;
    budget.nodes = 4096;
    // No more than a file of this store may hold: it is written back whole on every change.
    budget.materialisedBytes = maxFileBytes;
    budget.dictionaryEntries = 1024;
    budget.time = std::chrono::seconds(1);
    return budget;
}

std::filesystem::path PlistFileUserDefaults::defaultDirectory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "velunor";
    std::string home;
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
        home = env;
    } else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
        home = entry->pw_dir;
    }
    if (home.empty()) throw std::runtime_error("no home directory for the user defaults");
    return std::filesystem::path(home) / ".config" / "velunor";
}

std::shared_ptr<PlistFileUserDefaults> PlistFileUserDefaults::openSuite(const std::string& suiteName) {
    return std::make_shared<PlistFileUserDefaults>(suiteName, defaultDirectory());
}

std::optional<std::string> PlistFileUserDefaults::directoryProblem() const {
    const auto directory = path_.parent_path();
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        // Made on the first write, with the folders above it that are missing; those that exist
        // are checked below.
        if (errno != ENOENT)
            return "The settings folder " + directory.string() + " cannot be checked: " + std::strerror(errno) + ".";
        if (auto problem = danglingLinkProblem(directory)) return problem;
    } else {
        if (!S_ISDIR(info.st_mode))
            return "The settings folder " + directory.string() +
                   " is not a folder. To use it, move what is there out of the way.";
        // Whoever else owns it, or may write into it, could change or swap the settings at will.
        if (info.st_uid != ::geteuid()) {
            return "The settings folder " + directory.string() + " belongs to another user (uid " +
                   std::to_string(info.st_uid) + "), so it is not used." + makeItYours(directory);
        }
        if (const auto who = othersWhoMayWrite(info); !who.empty()) {
            return "The settings folder " + directory.string() + " can be changed by other users, so it is not used." +
                   closeItToOthers(who, directory);
        }
    }
    return settingsParentProblem(directory);
}

void PlistFileUserDefaults::reloadIfChanged() const {
    directoryProblem_ = directoryProblem();
    if (directoryProblem_) {
        loadedOnce_ = false;
        entries_.clear();
        unreadable_ = false;
        fileProblem_.reset();
        return;
    }
    Stamp current;
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) {
        current = {true,
                   static_cast<uint64_t>(info.st_dev),
                   static_cast<uint64_t>(info.st_ino),
                   static_cast<uint64_t>(info.st_size),
                   static_cast<uint32_t>(info.st_mode),
                   static_cast<uint32_t>(info.st_uid),
                   static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    if (loadedOnce_ && current == stamp_) return;
    loadedOnce_ = true;
    stamp_ = current;
    entries_.clear();
    unreadable_ = false;
    fileProblem_.reset();
    if (!current.exists) return;
    if (auto problem = settingsFileOwnerProblem(path_, info)) {
        fileProblem_ = std::move(problem);
        return;
    }

    // Not through a link, not waiting on a FIFO, and only up to the cap.
    std::string error;
    const std::optional<std::string> content = readFileCapped(path_, maxFileBytes, error);
    if (!content) {
        fileProblem_ = "The settings file could not be read (" + error + "), so it is left as it is. To use it, move " +
                       path_.string() + " out of the way.";
        return;
    }
    PlistPtr owner = parsePropertyList(*content, settingsBudget());
    plist_t root = owner.get();
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        unreadable_ = true;
        return;
    }
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    while (true) {
        char* key = nullptr;
        plist_t node = nullptr;
        plist_dict_next_item(root, iterator, &key, &node);
        if (!node) {
            free(key);
            break;
        }
        auto entry = std::make_shared<Entry>();
        entry->value = valueFromNode(node);
        if (!entry->value) entry->raw.reset(plist_copy(node));
        entries_[key ? key : ""] = std::move(entry);
        free(key);
    }
    free(iterator);
}

void PlistFileUserDefaults::setNoticeHandler(NoticeHandler handler) {
    std::lock_guard lock(mutex_);
    notice_ = std::move(handler);
}

std::optional<std::string> PlistFileUserDefaults::problem() const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    return directoryProblem_ ? directoryProblem_ : fileProblem_;
}

void PlistFileUserDefaults::setAsideUnreadableFile() const {
    // Never over an earlier one: each unreadable file keeps a name of its own.
    constexpr int maxSetAside = 100;
    for (int index = 1; index <= maxSetAside; ++index) {
        const std::string aside =
            path_.string() + ".unreadable" + (index == 1 ? std::string() : "." + std::to_string(index));
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (notice_) {
                notice_("The settings file " + path_.string() + " could not be read, so it was moved to " + aside +
                        " and the settings start from their defaults.");
            }
            return;
        }
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "set aside unreadable " + path_.string());
        }
    }
    throw std::runtime_error("The unreadable settings file " + path_.string() +
                             " cannot be set aside: too many are set aside already.");
}

void PlistFileUserDefaults::write() const {
    if (directoryProblem_) throw std::runtime_error(*directoryProblem_);
    if (fileProblem_) throw std::runtime_error(*fileProblem_);
    PlistPtr root(plist_new_dict());
    for (const auto& [key, entry] : entries_)
        plist_dict_set_item(root.get(), key.c_str(),
                            entry->value ? nodeFromValue(*entry->value) : plist_copy(entry->raw.get()));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    if (!bytes) throw std::runtime_error("could not encode user defaults for " + path_.string());
    std::unique_ptr<char, void (*)(char*)> encoded(bytes, plist_to_bin_free);

    const auto directory = path_.parent_path();
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
        std::filesystem::create_directories(directory, error);
        if (error) throw std::system_error(error, "create " + directory.string());
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
        // Someone may have made it first.
        if (auto problem = directoryProblem()) throw std::runtime_error(*problem);
    }
    if (unreadable_) {
        // Keep what could not be read rather than overwrite it.
        setAsideUnreadableFile();
        unreadable_ = false;
    }

    ReplaceOptions options;
    options.mode = 0600;
    replaceFileAtomically(path_, std::string_view(encoded.get(), length), options);
    loadedOnce_ = false;  // take the new file's stamp on the next access
    reloadIfChanged();
}

std::optional<DefaultsValue> PlistFileUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second->value;
}

void PlistFileUserDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    auto previous = entries_;
    auto entry = std::make_shared<Entry>();
    entry->value = std::move(value);
    entries_[key] = std::move(entry);
    try {
        write();
    } catch (...) {
        entries_ = std::move(previous);
        throw;
    }
}

void PlistFileUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    if (entries_.find(key) == entries_.end()) return;
    auto previous = entries_;
    entries_.erase(key);
    try {
        write();
    } catch (...) {
        entries_ = std::move(previous);
        throw;
    }
}

}  // namespace velunor::platform
