#include "platform/user_defaults.h"

#include "platform/files.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/property_list.h"

namespace velunor::platform {

namespace {

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr int64_t referenceDateUnixSeconds = 978307200;

using PlistPtr = PlistNode;

// A date node's seconds since the reference date. libplist 2.2 hands them out as seconds and
// microseconds truncated from the stored double, a microsecond short about half the time; the double
// itself is read from the node's binary form: "bplist00", then the date object, marker 0x33 and
// eight big-endian bytes.
std::optional<double> dateSeconds(plist_t node) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    if (!bytes) return std::nullopt;
    std::unique_ptr<char, void (*)(char*)> encoded(bytes, plist_to_bin_free);
    if (length < 17 || static_cast<unsigned char>(bytes[8]) != 0x33) return std::nullopt;
    uint64_t bits = 0;
    for (int index = 9; index < 17; ++index) bits = bits << 8 | static_cast<unsigned char>(bytes[index]);
    const double seconds = std::bit_cast<double>(bits);
    // Beyond what a microsecond count holds; no date this store writes comes near it.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) return std::nullopt;
    return seconds;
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
            const auto sinceReference = std::chrono::microseconds(std::llround(*seconds * 1e6));
            return DefaultsValue(DefaultsDate(std::chrono::seconds(referenceDateUnixSeconds) + sinceReference));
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
            const auto micros = v.time_since_epoch().count() - referenceDateUnixSeconds * 1'000'000;
            const int64_t seconds = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
            return plist_new_date(static_cast<int32_t>(seconds), static_cast<int32_t>(micros - seconds * 1'000'000));
        }
        plist_t operator()(const DefaultsData& v) const { return plist_new_data(v.bytes.data(), v.bytes.size()); }
    };
    return std::visit(Visitor{}, value);
}

bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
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

void PlistFileUserDefaults::reloadIfChanged() const {
    Stamp current;
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) {
        current = {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                   static_cast<uint64_t>(info.st_size),
                   static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    if (loadedOnce_ && current == stamp_) return;
    loadedOnce_ = true;
    stamp_ = current;
    entries_.clear();
    unreadable_ = false;
    if (!current.exists) return;

    std::ifstream file(path_, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    const std::string content = bytes.str();
    PlistPtr owner = file ? parsePropertyList(content) : nullptr;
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

void PlistFileUserDefaults::write() const {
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
    }
    if (unreadable_) {
        // Keep what could not be read rather than overwrite it.
        std::filesystem::rename(path_, path_.string() + ".unreadable", error);
        if (error) throw std::system_error(error, "set aside unreadable " + path_.string());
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
