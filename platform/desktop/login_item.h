// Opening the application at login. On Linux: an XDG autostart entry, a desktop file under
// $XDG_CONFIG_HOME/autostart/ that the desktop runs when the user logs in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velunor::desktop {

class LoginItem {
public:
    virtual ~LoginItem() = default;
    // Each returns nothing on success, or what went wrong as a short clause.
    virtual std::optional<std::string> registerItem() = 0;
    virtual std::optional<std::string> unregisterItem() = 0;
};

class AutostartLoginItem final : public LoginItem {
public:
    // executable: the absolute path of the program to start; the entry is named <desktopID>.desktop
    // in <configHome>/autostart.
    AutostartLoginItem(std::filesystem::path executable, std::string desktopID, std::string name,
                       std::filesystem::path configHome);
    // This executable, named after the application, in the user's config home.
    static AutostartLoginItem forThisApplication();
    // $XDG_CONFIG_HOME when absolute, else ~/.config.
    static std::filesystem::path userConfigHome();

    const std::filesystem::path& entryPath() const { return entryPath_; }
    // The entry's text.
    std::string entryText() const;

    std::optional<std::string> registerItem() override;
    std::optional<std::string> unregisterItem() override;

private:
    std::filesystem::path executable_;
    std::string name_;
    std::filesystem::path entryPath_;
};

// One program argument as the Exec key holds it: quoted whole and escaped for the quotes, '%'
// doubled, then escaped as a desktop-entry string value.
std::string desktopExecArgument(std::string_view argument);

}  // namespace velunor::desktop
