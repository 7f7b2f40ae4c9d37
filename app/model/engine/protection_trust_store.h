// Remembers across launches when the protection service last answered.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "app/async/executor.h"
#include "app/async/serial_queue.h"
#include "platform/user_defaults.h"
#include "shared/protocol_models.h"

namespace velunor {

class ProtectionTrustStore {
public:
    static constexpr const char* lastVerifiedAtKey = "protection.lastVerifiedAt";
    // Keys of earlier releases; only ever removed.
    static constexpr const char* legacyActivityKey = "protection.activity";
    static constexpr const char* legacyCameraAccessHistoryKey = "protection.cameraAccessHistory";

    // Removes the legacy keys. Writes to the defaults (a file replaced and flushed to disk) run on
    // `writes`, one at a time in call order, never on the caller's thread; the first form uses the
    // process's utility workers.
    explicit ProtectionTrustStore(std::shared_ptr<platform::UserDefaults> defaults);
    ProtectionTrustStore(std::shared_ptr<platform::UserDefaults> defaults, async::Executor& writes);

    // The date last set, while its write is still on the way; else the stored date, where a value
    // of another type reads as absent.
    std::optional<Date> lastVerifiedAt() const;
    // Stores the date, to the microsecond (what user defaults keep), or removes the entry for nullopt.
    void setLastVerifiedAt(std::optional<Date> date);

private:
    struct Shared {
        std::shared_ptr<platform::UserDefaults> defaults;
        std::mutex mutex;
        std::optional<std::optional<Date>> pending;  // set, not yet written
        uint64_t lastWrite = 0;
    };

    std::shared_ptr<Shared> shared_;
    async::SerialQueue writes_;
};

}  // namespace velunor
