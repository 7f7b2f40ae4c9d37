#include "app/model/engine/failure_messages.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <initializer_list>

namespace velunor {

namespace {

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string trimmedText(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string lowercasedText(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

bool isLowLevelSignalFailure(std::string_view text) {
    const std::string lower = lowercasedText(trimmedText(text));
    if (lower.empty()) return false;
    return startsWith(lower, "no pid found for ") || startsWith(lower, "failed to send signal ");
}

std::string helperFailureDetail(std::string_view message, std::string_view fallback) {
    std::string trimmed = trimmedText(message);
    if (trimmed.empty() || isLowLevelSignalFailure(trimmed)) return std::string(fallback);
    return trimmed;
}

std::string operationFailureMessage(std::string_view errorDescription, std::string_view fallback,
                                    bool protectionActive) {
    if (isLowLevelSignalFailure(errorDescription)) return std::string(fallback);
    const std::string text = lowercasedText(errorDescription);
    if (containsAny(text, {"not set up"})) return "Not set up. Run Set Up Protection first.";
    if (containsAny(text, {"not authorized to control"})) return "Unauthorized app copy.";
    if (containsAny(text, {"unavailable", "not responding"}))
        return protectionActive ? "Service lost. Repair Protection to regain control."
                                : "Service unavailable. Run Repair Protection.";
    if (containsAny(text, {"too long to respond", "timed out"})) return "Service timed out. Run Repair Protection.";
    if (containsAny(text, {"invalid response"})) return "Service error. Run Repair Protection.";
    return std::string(fallback);
}

std::string installerErrorMessage(std::string_view errorDescription) {
    const std::string text = lowercasedText(errorDescription);
    if (containsAny(text, {"user canceled", "user cancelled", "-128"})) return "Setup was canceled.";
    if (containsAny(text, {"remained disabled", "print-disabled"}))
        return "macOS is blocking the service. Open System Settings \u2192 General \u2192 Login Items & Extensions, "
               "allow Velunor, then run Repair Protection again.";
    if (containsAny(text, {"could not configure the service", "bootstrap failed", "launchctl"}))
        return "The service could not be started. Run Repair Protection again.";
    if (containsAny(text, {"not authorized"})) return "Administrator approval required.";
    if (containsAny(text, {"timed out"})) return "Approval timed out. Run Repair Protection.";
    if (containsAny(text, {"embedded protection service", "missing its embedded"}))
        return "App copy is damaged. Reinstall Velunor.";
    if (containsAny(text, {"did not start", "did not respond", "unavailable"}))
        return "Service installed but didn't start. Run Repair Protection.";
    return "Setup failed. Run Repair Protection or reinstall the app.";
}

std::string uninstallErrorMessage(std::string_view errorDescription) {
    const std::string text = lowercasedText(errorDescription);
    if (containsAny(text, {"user canceled", "user cancelled", "-128"})) return "Canceled. Service is still installed.";
    if (containsAny(text, {"remained disabled", "print-disabled"}))
        return "macOS is blocking the service. Open System Settings \u2192 General \u2192 Login Items & Extensions, "
               "allow Velunor, then try again.";
    if (containsAny(text, {"could not configure the service", "bootstrap failed", "launchctl"}))
        return "Removal could not finish. Try again.";
    if (containsAny(text, {"not authorized"})) return "Administrator approval required.";
    if (containsAny(text, {"timed out"})) return "Approval timed out. Try again.";
    if (containsAny(text, {"removal could not be verified", "binaryinstalled=", "launchdloaded="}))
        return "Not fully removed. Restore access first, then try again.";
    return "Could not remove. Restore access first, then try again.";
}

std::string errorDescription(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return {};
    }
}

}  // namespace velunor
