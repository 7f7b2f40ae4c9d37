/*
 * Creates and removes the XDG autostart entry that launches the application at login.
 * desktopExecArgument quotes the executable path in two layers, first for the Exec key and then
 * for desktop-entry strings. entryText places it into a fixed desktop file. registerItem writes
 * that file by atomic replacement, and unregisterItem deletes it. Both return an error message, or
 * nothing on success.
 */
#include "platform/desktop/login_item.h"
#include "platform/files.h"
#include "platform/process_handle.h"

#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/desktop/app_logger.h"
#include "platform/files.h"
#include "platform/process_handle.h"
#include "platform/user_defaults.h"

namespace velunor::desktop {

std::string desktopExecArgument(std::string_view argument) {
    // Quoting rules of the Exec key: inside double quotes, " ` $ and \ take a backslash; a literal
    // percent sign is written twice.
    std::string quoted = "\"";
    for (char c : argument) {
        // Tracing a"b%c through this loop gives "a\"b%%c". The next loop then doubles the
        // backslash, giving "a\\"b%%c". A path with spaces, such as /opt/My App/run, only gains
        // the surrounding quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Then the value is a string of the desktop entry format, with its own escapes.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

AutostartLoginItem::AutostartLoginItem(std::filesystem::path executable, std::string desktopID, std::string name,
                                       std::filesystem::path configHome)
    : executable_(std::move(executable)),
      name_(std::move(name)),
      entryPath_(configHome / "autostart" / (desktopID + ".desktop")) {}

std::filesystem::path AutostartLoginItem::userConfigHome() {
    // The config home is taken as the parent of the defaults directory, so the entry sits beside
    // the application's settings folder.
    return platform::PlistFileUserDefaults::defaultDirectory().parent_path();
}

AutostartLoginItem AutostartLoginItem::forThisApplication() {
    // Without a known executable path, the path is empty; registerItem then refuses it as not
    // absolute instead of writing a broken Exec line.
    return AutostartLoginItem(platform::ownExecutablePath().value_or(std::filesystem::path()), applicationIdentifier(),
                              "Velunor", userConfigHome());
}

// Exec holds just the one quoted executable, with no extra arguments and no field codes.
std::string AutostartLoginItem::entryText() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.5\n"
           "Name=" +
           name_ +
           "\n"
           "Exec=" +
           desktopExecArgument(executable_.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> AutostartLoginItem::registerItem() {
    if (!executable_.is_absolute()) return "the application's own path is unknown";
    const auto directory = entryPath_.parent_path();
    std::error_code error;
    // create_directories succeeds when the folder already exists, so registering twice just
    // rewrites the entry.
    std::filesystem::create_directories(directory, error);
    if (error) return "cannot create " + directory.string() + ": " + error.message();

    try {
        platform::ReplaceOptions options;
        options.mode = 0644;
        // Writing through atomic replacement means a reader sees either the old entry or the new
        // one, never a half-written file. The 0644 mode makes it readable to everyone but writable
        // only by the user.
        platform::replaceFileAtomically(entryPath_, entryText(), options);
    } catch (const std::system_error& failure) {
        return "cannot write " + entryPath_.string() + ": " + failure.code().message();
    }
    return std::nullopt;
}

std::optional<std::string> AutostartLoginItem::unregisterItem() {
    // A missing file (ENOENT) counts as success, so unregistering an item that was never
    // registered, or unregistering it twice, reports nothing.
    if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT)
        return "cannot remove " + entryPath_.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace velunor::desktop
