/*
 * Validates the bundle's update settings and, only when they pass, asks a factory for an updater
 * and mirrors its can-check flag. Both strings are trimmed and screened for placeholder text. The
 * key must decode as strict base64 to exactly 32 bytes, and the feed must be an https URL with a
 * host. The updater's flag arrives only through queued calls, so it changes on the GUI thread.
 */
#include "app/shell/app_update.h"

#include <QMetaObject>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cctype>

namespace velunor {

AppUpdateConfiguration AppUpdateConfiguration::fromInfo(const platform::InfoDictionary& info) {
    return AppUpdateConfiguration{trimmedInfoString(info, feedURLKey), trimmedInfoString(info, publicEDKeyKey)};
}

std::optional<std::string> AppUpdateConfiguration::trimmedInfoString(const platform::InfoDictionary& info,
                                                                     const std::string& key) {
    auto value = info.string(key);
    if (!value) return std::nullopt;
    const QString trimmed = QString::fromStdString(*value).trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed.toStdString();
}

bool AppUpdateConfiguration::looksLikePlaceholder(const std::optional<std::string>& value) {
    if (!value) return false;
    // The build-variable forms are matched as written; the markers are matched on a lowercase
    // copy, so "Your-Key" is caught.
    if (value->starts_with("$(") || value->starts_with("${")) return true;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* marker : {"placeholder", "example", "paste-", "your-"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

bool AppUpdateConfiguration::isSecureFeedURL(const std::string& value) {
    const QUrl url(QString::fromStdString(value), QUrl::StrictMode);
    // StrictMode rejects malformed input that tolerant parsing would repair; a relative URL has no
    // scheme and fails here.
    if (!url.isValid() || url.scheme().isEmpty()) return false;
    if (url.scheme().toLower() != QStringLiteral("https")) return false;
    return !url.host().isEmpty();
}

std::optional<std::string> AppUpdateConfiguration::decodeStrictBase64(const std::string& text) {
    // The length must be a multiple of 4; empty text yields an empty result.
    if (text.size() % 4 != 0) return std::nullopt;
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Padding only at the very end: "xx==" or "xxx=".
        const int padding = last ? (text[at + 3] == '=') + (text[at + 3] == '=' && text[at + 2] == '=') : 0;
        std::array<int, 4> values{};
        // Padding slots stay zero. An '=' anywhere else reaches sextet, which returns -1 for it,
        // and decoding fails.
        for (int i = 0; i < 4 - padding; ++i) {
            values[i] = sextet(text[at + i]);
            if (values[i] < 0) return std::nullopt;
        }
        // Example: a 32-byte key is 44 characters. Ten full groups give 30 bytes and the final
        // "xxx=" group gives 2, so 32.
        const uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        bytes += static_cast<char>(group >> 16);
        if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

bool AppUpdateConfiguration::isUsable() const {
    if (looksLikePlaceholder(feedURLString) || looksLikePlaceholder(publicEDKey)) return false;
    if (!feedURLString || feedURLString->empty() || !publicEDKey || publicEDKey->empty()) return false;
    auto key = decodeStrictBase64(*publicEDKey);
    if (!key || key->size() != 32) return false;
    return isSecureFeedURL(*feedURLString);
}

std::unique_ptr<SoftwareUpdater> AppUpdateController::makeProductionUpdater(const AppUpdateConfiguration&) {
    // The configuration is ignored; this factory always returns the updater that never checks.
    return std::make_unique<NonDownloadingUpdater>();
}

AppUpdateController::AppUpdateController(AppUpdateConfiguration configuration, UpdaterFactory makeUpdater,
                                         QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)) {
    // With an unusable configuration or a null updater, no updater is kept and canCheckForUpdates
    // stays false.
    if (!configuration_.isUsable()) return;
    updater_ = makeUpdater(configuration_);
    if (!updater_) return;
    // The current value first, then every change, each delivered on the GUI thread.
    const bool current = updater_->canCheckForUpdates();
    // Queued with this as context, so the value arrives in a later event-loop turn, and the call
    // is dropped if the controller is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, current] { receive(current); }, Qt::QueuedConnection);
    // The observer may fire on any thread, so it only queues the value for the GUI thread.
    updater_->setCanCheckForUpdatesObserver([this](bool canCheck) {
        QMetaObject::invokeMethod(
            this, [this, canCheck] { receive(canCheck); }, Qt::QueuedConnection);
    });
}

AppUpdateController::~AppUpdateController() = default;

void AppUpdateController::checkForUpdates() {
    if (updater_) updater_->checkForUpdates();
}

void AppUpdateController::receive(bool canCheck) {
    // Repeated values are dropped. An initial false from the updater emits nothing, because the
    // flag already starts false.
    if (canCheck == canCheckForUpdates_) return;
    canCheckForUpdates_ = canCheck;
    emit canCheckForUpdatesChanged(canCheck);
}

}  // namespace velunor
