// Typed user defaults: one property list per suite, in memory for tests or in a file under the XDG
// config home for the application. A value of another type than the one asked for reads as absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velunor::platform {

struct PropertyListBudget;

// A date as user defaults keep it: in whole microseconds, what a property-list date is written
// with, so a date written reads back equal (a finer one would come back rounded).
using DefaultsDate = std::chrono::sys_time<std::chrono::microseconds>;

// Bytes stored as a data value (JSON documents, for example).
struct DefaultsData {
    std::string bytes;
    bool operator==(const DefaultsData&) const = default;
};

using DefaultsValue = std::variant<bool, int64_t, double, std::string, DefaultsDate, DefaultsData>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value of any type, or nullopt.
    virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;
    // Why the store cannot be used now, and what to change; none while it can.
    virtual std::optional<std::string> problem() const { return std::nullopt; }

    std::optional<bool> boolean(const std::string& key) const { return typed<bool>(key); }
    std::optional<int64_t> integer(const std::string& key) const { return typed<int64_t>(key); }
    // Integers read as numbers too.
    std::optional<double> number(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const { return typed<std::string>(key); }
    std::optional<DefaultsDate> date(const std::string& key) const { return typed<DefaultsDate>(key); }
    std::optional<std::string> data(const std::string& key) const;

private:
    template <typename T>
    std::optional<T> typed(const std::string& key) const {
        auto value = object(key);
        if (!value) return std::nullopt;
        if (auto* typedValue = std::get_if<T>(&*value)) return *typedValue;
        return std::nullopt;
    }
};

class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
};

// A suite stored as a binary property list at <directory>/<suite>.plist. Every change replaces the
// file atomically; reads pick up a file that another process replaced. Values of kinds this store
// does not model (arrays, dictionaries) are kept as they are but read as absent. A file that is not
// a property list is set aside as <suite>.plist.unreadable (then .unreadable.2, ...) before the
// first write, and the notice handler is told where it went.
//
// The directory and the file must belong to this user and be writable by nobody else, and the file
// must be a regular file (not a link, nor a FIFO that would block the read) of at most maxFileBytes.
// Every folder above the directory, up to the home directory (up to "/" for a directory outside
// it), as written and as the links in it resolve, must belong to this user or to root and be
// writable by nobody else, as ssh requires of the folders above its own files; a folder of root's
// with the sticky bit (such as /tmp) counts as safe, since nobody else can rename or replace what
// is in it, and so does a group that is its owner's private group with no other member, as
// Debian's ssh accepts of a home (its name is the owner's, it lists no members and no other user has
// it as primary group). While any of that is not so, or a link on the way to a directory still to be
// made leads nowhere, the suite reads as empty, every change throws, and problem() says why and what
// to change: nothing is read from or written over what someone else may control or what could not
// be read. A file outside the reading budget (settingsBudget()) counts as not a property list.
class PlistFileUserDefaults final : public UserDefaults {
public:
    // Throws std::invalid_argument for a suite name that is not a plain file name.
    PlistFileUserDefaults(const std::string& suiteName, std::filesystem::path directory);
    ~PlistFileUserDefaults() override;

    // $XDG_CONFIG_HOME/velunor (an absolute XDG_CONFIG_HOME only), else ~/.config/velunor.
    static std::filesystem::path defaultDirectory();
    // The suite in defaultDirectory().
    static std::shared_ptr<PlistFileUserDefaults> openSuite(const std::string& suiteName);

    const std::filesystem::path& path() const { return path_; }

    static constexpr std::size_t maxFileBytes = 8 * 1024 * 1024;
    // A few keys of scalar values, data among them; every node read is copied into each rewrite.
    static PropertyListBudget settingsBudget();

    // Why the suite cannot be used now (one sentence) and what to change (another), or none.
    std::optional<std::string> problem() const override;

    // Told, in one sentence, each time a file is set aside and where it went; called with the store
    // locked, from the thread that changed it.
    using NoticeHandler = std::function<void(const std::string&)>;
    void setNoticeHandler(NoticeHandler handler);

    std::optional<DefaultsValue> object(const std::string& key) const override;
    // Throws std::system_error when the file cannot be written, std::runtime_error while problem()
    // has something to say; the earlier file then stays.
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;

private:
    struct Stamp {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0;
        uint32_t mode = 0, owner = 0;
        int64_t modifiedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry;  // a value, or an unmodelled plist node kept for rewriting

    std::optional<std::string> directoryProblem() const;
    void reloadIfChanged() const;
    void setAsideUnreadableFile() const;
    void write() const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    mutable Stamp stamp_;
    mutable bool loadedOnce_ = false;
    mutable bool unreadable_ = false;
    mutable std::optional<std::string> directoryProblem_;
    mutable std::optional<std::string> fileProblem_;
    mutable std::map<std::string, std::shared_ptr<Entry>> entries_;
    NoticeHandler notice_;
};

}  // namespace velunor::platform
