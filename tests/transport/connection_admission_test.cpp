#include "platform/connection_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velunor::platform {
namespace {

using Admitted = std::variant<AdmissionGrant, AdmissionRefusal>;

// Small limits: 10 slots, 2 only for root, 2 more only for persistent connections, so ordinary
// connections of all users together get 6; each user 3 ordinary and 1 persistent.
AdmissionLimits smallLimits() { return {10, 2, 2, 3, 1}; }

std::string text(const Admitted& admitted) {
    if (const auto* grant = std::get_if<AdmissionGrant>(&admitted)) {
        return *grant == AdmissionGrant::ordinary ? "ordinary" : "persistentOnly";
    }
    return std::string(describe(std::get<AdmissionRefusal>(admitted)));
}

// Admits `uids` in order and returns what each got.
std::vector<std::string> admitAll(ConnectionAdmission& admission, const std::vector<uid_t>& uids) {
    std::vector<std::string> got;
    for (uid_t uid : uids) got.push_back(text(admission.admit(uid)));
    return got;
}

TEST(ConnectionAdmission, OneUserGetsItsShareThenOnlyAPresenceSlot) {
    ConnectionAdmission admission(smallLimits());
    EXPECT_EQ(admitAll(admission, {1000, 1000, 1000, 1000, 1000}),
              (std::vector<std::string>{"ordinary", "ordinary", "ordinary", "persistentOnly", "user_limit"}));
    // Another user and root are not affected.
    EXPECT_EQ(admitAll(admission, {1001, 0}), (std::vector<std::string>{"ordinary", "ordinary"}));
}

TEST(ConnectionAdmission, RootAndPresenceKeepTheirReservesWhenUsersFillTheOrdinarySlots) {
    ConnectionAdmission admission(smallLimits());
    // Two users fill the six ordinary slots.
    EXPECT_EQ(admitAll(admission, {1000, 1000, 1000, 1001, 1001, 1001}), std::vector<std::string>(6, "ordinary"));
    // A third user may still declare its presence, from the persistent reserve, but nothing more.
    EXPECT_EQ(admitAll(admission, {1002, 1002}), (std::vector<std::string>{"persistentOnly", "service_full"}));
    // The users that hold their share use their own persistent slot; then nothing is left but root's.
    EXPECT_EQ(admitAll(admission, {1000, 1003}), (std::vector<std::string>{"persistentOnly", "service_full"}));
    EXPECT_EQ(admitAll(admission, {0, 0, 0}), (std::vector<std::string>{"ordinary", "ordinary", "service_full"}));
    EXPECT_EQ(admission.count(), 10u);
}

TEST(ConnectionAdmission, TurningPersistentMovesTheConnectionOutOfTheShare) {
    ConnectionAdmission admission(smallLimits());
    admitAll(admission, {1000, 1000, 1000});
    EXPECT_TRUE(admission.makePersistent(1000, AdmissionGrant::ordinary));
    // The share has room again, but the one persistent slot is taken.
    EXPECT_EQ(text(admission.admit(1000)), "ordinary");
    EXPECT_EQ(text(admission.admit(1000)), "user_limit");
    EXPECT_FALSE(admission.makePersistent(1000, AdmissionGrant::ordinary));
    // Root is never limited by a persistent share.
    EXPECT_TRUE(admission.makePersistent(0, AdmissionGrant::ordinary));
}

TEST(ConnectionAdmission, ReleasedSlotsCanBeTakenAgain) {
    ConnectionAdmission admission(smallLimits());
    admitAll(admission, {1000, 1000, 1000, 1000});
    admission.release(1000, AdmissionGrant::persistentOnly, false);
    admission.release(1000, AdmissionGrant::ordinary, false);
    EXPECT_EQ(admitAll(admission, {1000, 1000, 1000}),
              (std::vector<std::string>{"ordinary", "persistentOnly", "user_limit"}));

    ASSERT_TRUE(admission.makePersistent(1001, std::get<AdmissionGrant>(admission.admit(1001))));
    admission.release(1001, AdmissionGrant::ordinary, true);  // the persistent slot is given back
    EXPECT_EQ(text(admission.admit(1001)), "ordinary");
    EXPECT_TRUE(admission.makePersistent(1001, AdmissionGrant::ordinary));
}

TEST(ConnectionAdmission, ReservesLargerThanTheTotalLeaveRootAlone) {
    ConnectionAdmission admission({1, 16, 16, 16, 2});
    EXPECT_EQ(admitAll(admission, {1000, 0, 0}),
              (std::vector<std::string>{"service_full", "ordinary", "service_full"}));
}

}  // namespace
}  // namespace velunor::platform
