// The application's log: entries at the default level, each in a category, under one subsystem (the
// application's identifier). On Linux they go to syslog, which the journal picks up with the
// subsystem as the identifier.
#pragma once

#include <string>
#include <string_view>

namespace velunor::desktop {

// The main bundle's identifier, or "app.velunor.mac" when the bundle has none. The application's
// log subsystem, the suite of its user defaults and the name of its autostart entry.
const std::string& applicationIdentifier();

class AppLogger {
public:
    virtual ~AppLogger() = default;
    // One entry at the default level; the text is public (it never carries a secret).
    virtual void log(std::string_view category, std::string_view message) = 0;
};

// syslog(3) with the subsystem as identifier, priority notice, "[category] message". One per
// process: syslog keeps the identifier for the life of the process.
class SystemAppLogger final : public AppLogger {
public:
    static SystemAppLogger& shared();
    void log(std::string_view category, std::string_view message) override;

private:
    SystemAppLogger();
    std::string subsystem_;
};

}  // namespace velunor::desktop
