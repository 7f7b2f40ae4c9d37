#include "app/model/protection_trust_store.h"

#include <exception>
#include <functional>

namespace velunor {

ProtectionTrustStore::ProtectionTrustStore(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {
    write([this] {
        defaults_->remove(legacyActivityKey);
        defaults_->remove(legacyCameraAccessHistoryKey);
    });
}

std::optional<Date> ProtectionTrustStore::lastVerifiedAt() const { return defaults_->date(lastVerifiedAtKey); }

void ProtectionTrustStore::setLastVerifiedAt(std::optional<Date> date) {
    write([&] {
        if (date)
            defaults_->set(lastVerifiedAtKey, *date);
        else
            defaults_->remove(lastVerifiedAtKey);
    });
}

void ProtectionTrustStore::write(const std::function<void()>& change) {
    std::lock_guard lock(writeLock_);
    try {
        change();
    } catch (const std::exception&) {
        // The date is advisory ("Last verified"); a failed write must not break the action that
        // just talked to the daemon. The next contact writes it again.
    }
}

}  // namespace velunor
