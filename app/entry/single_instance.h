// One copy of the application per user and display. The first start takes a lock in a directory only
// its user can change and listens on a socket beside it; a later start of the same user on the same
// display finds the lock taken, hands its request to the running copy through that socket and ends.
// The kernel drops the lock with the process however it ends, so a copy that was killed never blocks
// the next start. Plain POSIX before the application object exists, so a later start costs no more
// than a few system calls and never opens a window.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace velunor {

// Where the copies of one user and display meet: a directory and the name of its lock and socket.
struct SingleInstancePlace {
    std::filesystem::path directory;
    std::string name;
};

// The user's runtime directory (XDG_RUNTIME_DIR) when it is an absolute path to a real directory of
// this user that nobody else may write to; otherwise a private directory of this user under /tmp.
// The name tells the display apart (DISPLAY, else WAYLAND_DISPLAY; a screen number is not part of
// it). None when neither directory can be had: the application then starts without the guard.
std::optional<SingleInstancePlace> singleInstancePlace(const char* runtimeDirectory, const char* display,
                                                       const char* waylandDisplay);

// What a later start asks of the running copy.
inline constexpr std::string_view openPanelRequest = "open-panel";

struct SingleInstanceClaim {
    enum class Outcome {
        first,       // this process is the one copy: lock and listener are set
        handedOver,  // the running copy took the request
        failed,      // a copy runs but did not take the request in time; problem says why
        unguarded,   // the place cannot be used (problem says why): start without the guard
    };
    Outcome outcome = Outcome::failed;
    std::string problem;
    platform::UniqueFd lock;
    platform::UniqueFd listener;
};

// Takes the place for this process, or hands request to the copy that holds it, waiting at most
// limit for its answer. A copy that is just starting (or ending) is tried again until then.
SingleInstanceClaim claimSingleInstance(const SingleInstancePlace& place, std::string_view request,
                                        std::chrono::milliseconds limit);

// The running copy's side, on the GUI thread's loop: each request of a later start of the same user
// goes to the handler, which says whether it took it; one it did not take (the application is
// quitting) ends the listening, so the later start waits for the lock and becomes the next copy.
class SingleInstanceServer final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<bool(const std::string& request)>;

    // Takes the lock and the listener of a first claim.
    SingleInstanceServer(SingleInstanceClaim claim, Handler handler, QObject* parent = nullptr);
    ~SingleInstanceServer() override;

    bool isListening() const { return listener_.valid(); }

private:
    struct Connection;
    void acceptPending();
    void readFrom(std::uint64_t id);
    void drop(std::uint64_t id);
    void stopListening();

    platform::UniqueFd lock_;
    platform::UniqueFd listener_;
    std::unique_ptr<QSocketNotifier> notifier_;
    Handler handler_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t nextConnection_ = 0;
};

}  // namespace velunor
