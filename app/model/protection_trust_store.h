// Remembers across launches when the protection service last answered.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/user_defaults.h"
#include "shared/protocol_models.h"

namespace velunor {

class ProtectionTrustStore {
public:
    static constexpr const char* lastVerifiedAtKey = "protection.lastVerifiedAt";
    // Keys of earlier releases; only ever removed.
    static constexpr const char* legacyActivityKey = "protection.activity";
    static constexpr const char* legacyCameraAccessHistoryKey = "protection.cameraAccessHistory";

    // Removes the legacy keys.
    explicit ProtectionTrustStore(std::shared_ptr<platform::UserDefaults> defaults);

    // The stored date; a value of another type reads as absent. Read on the caller's thread.
    std::optional<Date> lastVerifiedAt() const;
    // Stores the date, or removes the entry for nullopt. Writes happen one at a time in call order.
    void setLastVerifiedAt(std::optional<Date> date);

private:
    void write(const std::function<void()>& change);

    std::shared_ptr<platform::UserDefaults> defaults_;
    std::mutex writeLock_;
};

}  // namespace velunor
