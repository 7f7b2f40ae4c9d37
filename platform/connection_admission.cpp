/*
 * Counts open listener connections as root, ordinary and persistent, both in total and per
 * non-root user. admit picks an ordinary grant, a persistent-only grant or a refusal.
 * makePersistent moves an ordinary connection to its user's persistent count, and release takes
 * off whichever count the connection last held. Every call for one connection passes the same uid
 * and grant, and release gets the flag that makePersistent left.
 */
#include "platform/connection_admission.h"

namespace velunor::platform {
namespace {

// Reserves larger than the total leave nothing, never a wrapped-around share.
std::size_t minus(std::size_t value, std::size_t taken) { return value > taken ? value - taken : 0; }

}  // namespace

std::string_view describe(AdmissionRefusal refusal) {
    switch (refusal) {
        case AdmissionRefusal::serviceFull: return "service_full";
        case AdmissionRefusal::userLimit: return "user_limit";
        case AdmissionRefusal::spokeFirst: return "spoke_before_accepted";
    }
    return "unknown";
}

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits) : limits_(limits) {}

std::variant<AdmissionGrant, AdmissionRefusal> ConnectionAdmission::admit(uid_t uid) {
    // Root is held only to the total, so it may also fill non-root slots.
    if (count() >= limits_.total) return AdmissionRefusal::serviceFull;
    if (uid == 0) {
        ++root_;
        return AdmissionGrant::ordinary;
    }
    if (ordinary_ + persistent_ >= minus(limits_.total, limits_.reservedForRoot)) return AdmissionRefusal::serviceFull;
    UserCount& user = users_[uid];
    // With the defaults, non-root users get 128 - 16 = 112 slots, and 112 - 16 = 96 of them may
    // hold ordinary connections; the rest go to persistent-only grants.
    const std::size_t ordinaryShare =
        minus(minus(limits_.total, limits_.reservedForRoot), limits_.reservedForPersistent);
    if (user.ordinary < limits_.perUser && ordinary_ < ordinaryShare) {
        ++user.ordinary;
        ++ordinary_;
        return AdmissionGrant::ordinary;
    }
    if (user.persistent < limits_.persistentPerUser) {
        ++user.persistent;
        ++persistent_;
        return AdmissionGrant::persistentOnly;
    }
    const bool overShare = user.ordinary >= limits_.perUser;
    // Drops an entry that users_[uid] created for a user who now holds nothing.
    if (user.ordinary == 0 && user.persistent == 0) users_.erase(uid);
    return overShare ? AdmissionRefusal::userLimit : AdmissionRefusal::serviceFull;
}

bool ConnectionAdmission::makePersistent(uid_t uid, AdmissionGrant grant) {
    if (uid == 0 || grant == AdmissionGrant::persistentOnly) return true;
    UserCount& user = users_[uid];
    // A false leaves both counts as they were.
    if (user.persistent >= limits_.persistentPerUser) return false;
    --user.ordinary;
    --ordinary_;
    ++user.persistent;
    ++persistent_;
    return true;
}

void ConnectionAdmission::release(uid_t uid, AdmissionGrant grant, bool persistent) {
    if (uid == 0) {
        if (root_ > 0) --root_;
        return;
    }
    auto found = users_.find(uid);
    if (found == users_.end()) return;
    UserCount& user = found->second;
    if (persistent || grant == AdmissionGrant::persistentOnly) {
        if (user.persistent > 0) {
            --user.persistent;
            --persistent_;
        }
    } else if (user.ordinary > 0) {
        --user.ordinary;
        --ordinary_;
    }
    if (user.ordinary == 0 && user.persistent == 0) users_.erase(found);
}

}  // namespace velunor::platform
