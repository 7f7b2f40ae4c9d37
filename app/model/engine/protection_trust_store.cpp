/*
 * Keeps the "last verified" date in user defaults while letting readers see a new value at once.
 * Each set records the value as pending under the mutex and posts the real write to the serial
 * queue, tagged with a rising write number. When that write ends it clears the pending value only
 * if no later set has come since. Reads prefer the pending value over the stored one. The
 * constructor's removal of legacy keys is the first job queued, so it runs before any write.
 */
#include "app/model/engine/protection_trust_store.h"

#include <chrono>
#include <exception>

#include "app/async/background.h"

namespace velunor {

ProtectionTrustStore::ProtectionTrustStore(std::shared_ptr<platform::UserDefaults> defaults)
    : ProtectionTrustStore(std::move(defaults), async::BackgroundPool::shared(async::WorkPriority::utility)) {}

ProtectionTrustStore::ProtectionTrustStore(std::shared_ptr<platform::UserDefaults> defaults, async::Executor& writes)
    : shared_(std::make_shared<Shared>()), writes_(writes) {
    shared_->defaults = std::move(defaults);
    // The job captures the shared state, not this, so it can still run after the store is
    // destroyed.
    writes_.post([shared = shared_] {
        try {
            shared->defaults->remove(legacyActivityKey);
            shared->defaults->remove(legacyCameraAccessHistoryKey);
        } catch (const std::exception&) {
            // Left for the next launch to remove.
        }
    });
}

std::optional<Date> ProtectionTrustStore::lastVerifiedAt() const {
    {
        std::lock_guard lock(shared_->mutex);
        // An outer value holding nullopt is a pending removal, so this returns nullopt without
        // reading the defaults.
        if (shared_->pending) return *shared_->pending;
    }
    if (auto stored = shared_->defaults->date(lastVerifiedAtKey)) return Date(*stored);
    return std::nullopt;
}

void ProtectionTrustStore::setLastVerifiedAt(std::optional<Date> date) {
    std::optional<platform::DefaultsDate> stored;
    // Floored to the defaults' precision, so the pending value equals what will be stored and
    // reads agree before and after the write.
    if (date) stored = std::chrono::floor<platform::DefaultsDate::duration>(*date);
    uint64_t write;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.emplace(stored ? std::optional<Date>(*stored) : std::nullopt);
        // Each set gets a new number; only the job carrying the latest number may clear pending.
        write = ++shared_->lastWrite;
    }
    writes_.post([shared = shared_, stored, write] {
        try {
            if (stored)
                shared->defaults->set(lastVerifiedAtKey, *stored);
            else
                shared->defaults->remove(lastVerifiedAtKey);
        } catch (const std::exception&) {
            // The date is advisory ("Last verified"); a failed write must not break the action that
            // just talked to the daemon. The next contact writes it again.
        }
        std::lock_guard lock(shared->mutex);
        // Example: set A gets write 1, set B gets write 2; when A's job ends lastWrite is 2, so B
        // stays pending until its own job ends.
        if (shared->lastWrite == write) shared->pending.reset();
    });
}

}  // namespace velunor
