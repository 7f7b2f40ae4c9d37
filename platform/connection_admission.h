// Who may hold how many of the listener's connections, so that one local user can't take them all.
//
// Root always finds room in a reserve of its own. Every other user has a share of ordinary
// connections (requests) and, apart from it, a few persistent ones (presence, which stays open for
// the life of an application). Ordinary connections of all users together leave a reserve for
// persistent ones, so an application can declare its presence while others fill every ordinary
// slot: a connection admitted from that reserve may only become persistent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string_view>
#include <variant>

namespace velunor::platform {

struct AdmissionLimits {
    std::size_t total = 128;
    std::size_t reservedForRoot = 16;
    std::size_t reservedForPersistent = 16;  // beyond the ordinary connections of all non-root users
    std::size_t perUser = 16;                // ordinary connections of one non-root user
    std::size_t persistentPerUser = 2;       // persistent connections of one non-root user
};

enum class AdmissionGrant {
    ordinary,        // any request; it may turn persistent within its user's share
    persistentOnly,  // its first request must be the one that makes it persistent
};

enum class AdmissionRefusal {
    serviceFull,  // no slot left for this user
    userLimit,    // the user already holds its share
    spokeFirst,   // the client sent before it was accepted (set by the listener, never by the ledger)
};
std::string_view describe(AdmissionRefusal refusal);

// Not thread-safe: the listener guards it.
class ConnectionAdmission {
public:
    explicit ConnectionAdmission(AdmissionLimits limits = {});

    std::variant<AdmissionGrant, AdmissionRefusal> admit(uid_t uid);
    // The connection asks to stay open as a persistent one; false when its user has no persistent
    // slot left (the connection then keeps its grant).
    bool makePersistent(uid_t uid, AdmissionGrant grant);
    // The connection has ended; `persistent` as makePersistent left it.
    void release(uid_t uid, AdmissionGrant grant, bool persistent);

    std::size_t count() const { return root_ + ordinary_ + persistent_; }

private:
    struct UserCount {
        std::size_t ordinary = 0;
        std::size_t persistent = 0;  // persistent connections and persistent-only grants
    };

    AdmissionLimits limits_;
    std::size_t root_ = 0;
    std::size_t ordinary_ = 0;    // of all non-root users
    std::size_t persistent_ = 0;  // of all non-root users
    std::map<uid_t, UserCount> users_;
};

}  // namespace velunor::platform
