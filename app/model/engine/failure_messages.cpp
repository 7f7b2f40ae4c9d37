/*
 * Turns errors from the helper client, the installer and plain message text into the short
 * sentences the app shows. Typed errors are rethrown from their exception_ptr to read their kind.
 * Kinds with a fixed meaning map straight to a message, and the rest fall back to matching words
 * in the lowercased description. The text helpers keep an ASCII path that never touches ICU and
 * use ICU only for other input. A low-level signal failure is never shown as it is; the caller's
 * fallback text replaces it.
 */
#include "app/model/engine/failure_messages.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "app/service/helper_client_error.h"
#include "app/service/installer_types.h"

namespace velunor {

namespace {

constexpr const char* setupApprovalTimedOut = "Approval timed out. Run Repair Protection.";
constexpr const char* setupCopyDamaged = "App copy is damaged. Reinstall Velunor.";
constexpr const char* setupDidNotStart = "Service installed but didn't start. Run Repair Protection.";
constexpr const char* setupFailed = "Setup failed. Run Repair Protection or reinstall the app.";
constexpr const char* removalApprovalTimedOut = "Approval timed out. Try again.";
constexpr const char* removalIncomplete = "Not fully removed. Restore access first, then try again.";
constexpr const char* removalFailed = "Could not remove. Restore access first, then try again.";

// The kind of an installer error, none for an error of any other type.
std::optional<BlessInstallerError::Kind> installerErrorKind(const std::exception_ptr& error) {
    // Rethrowing is the only way to test what type an exception_ptr holds. Any other type, or
    // null, gives no kind.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const BlessInstallerError& installer) {
        return installer.kind();
    } catch (...) {}
    return std::nullopt;
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

// A text shorter than the prefix compares unequal, so the result is false rather than a read past
// the end.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The service's and the system's messages are ASCII; ICU's code and tables, paged in for them at
// start, were most of a megabyte of the application's resident memory.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What ICU counts as white space within ASCII: tab to carriage return, and the space.
bool isAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Example: "\t abc \n" gives "abc", and text of only white space gives an empty string. On the
// non-ASCII path, a malformed UTF-8 sequence yields a negative code point and stops trimming
// there, so the broken bytes are kept.
std::string trimmedText(std::string_view text) {
    if (isAscii(text)) {
        std::size_t begin = 0, end = text.size();
        while (begin < end && isAsciiWhiteSpace(text[begin])) ++begin;
        while (end > begin && isAsciiWhiteSpace(text[end - 1])) --end;
        return std::string(text.substr(begin, end - begin));
    }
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
    // Never walks back past begin, so when the forward loop consumed everything this loop does not
    // run.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// Non-ASCII text is lowercased with the root locale, so the result does not depend on the
// process's locale.
std::string lowercasedText(std::string_view text) {
    if (isAscii(text)) {
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

// Example: "  No PID found for 42" trims and lowercases to a match. Empty or all-space text never
// matches.
bool isLowLevelSignalFailure(std::string_view text) {
    const std::string lower = lowercasedText(trimmedText(text));
    if (lower.empty()) return false;
    return startsWith(lower, "no pid found for ") || startsWith(lower, "failed to send signal ");
}

// The trimmed message, or fallback when nothing is left or the message is a low-level signal
// failure.
std::string helperFailureDetail(std::string_view message, std::string_view fallback) {
    std::string trimmed = trimmedText(message);
    if (trimmed.empty() || isLowLevelSignalFailure(trimmed)) return std::string(fallback);
    return trimmed;
}

// The checks run in order and the first match wins: "helper unavailable, timed out" is
// unavailable, not timedOut. Text that matches none is other.
RequestFailure requestFailureOf(std::string_view errorDescription) {
    const std::string text = lowercasedText(errorDescription);
    if (containsAny(text, {"not set up"})) return RequestFailure::notSetUp;
    if (containsAny(text, {"not authorized to control"})) return RequestFailure::unauthorized;
    if (containsAny(text, {"unavailable", "not responding"})) return RequestFailure::unavailable;
    if (containsAny(text, {"too long to respond", "timed out"})) return RequestFailure::timedOut;
    if (containsAny(text, {"invalid response"})) return RequestFailure::invalidResponse;
    return RequestFailure::other;
}

// Typed kinds map directly, and null is other at once. A transport error, or an exception of any
// other type, is judged by the words of its description instead.
RequestFailure requestFailureOf(const std::exception_ptr& error) {
    if (!error) return RequestFailure::other;
    try {
        std::rethrow_exception(error);
    } catch (const HelperClientError& client) {
        switch (client.kind()) {
            case HelperClientError::Kind::helperNotInstalled: return RequestFailure::notSetUp;
            case HelperClientError::Kind::unauthorizedClient: return RequestFailure::unauthorized;
            case HelperClientError::Kind::helperUnreachable: return RequestFailure::unavailable;
            case HelperClientError::Kind::timeout: return RequestFailure::timedOut;
            case HelperClientError::Kind::invalidResponse: return RequestFailure::invalidResponse;
            case HelperClientError::Kind::transport: break;  // the words of the error it wraps
        }
    } catch (...) {}
    return requestFailureOf(errorDescription(error));
}

namespace {

// other uses the caller's fallback. unavailable is worded differently when protection is active.
std::string operationFailureText(RequestFailure failure, std::string_view fallback, bool protectionActive) {
    switch (failure) {
        case RequestFailure::notSetUp: return "Not set up. Run Set Up Protection first.";
        case RequestFailure::unauthorized: return "Unauthorized app copy.";
        case RequestFailure::unavailable:
            return protectionActive ? "Service lost. Repair Protection to regain control."
                                    : "Service unavailable. Run Repair Protection.";
        case RequestFailure::timedOut: return "Service timed out. Run Repair Protection.";
        case RequestFailure::invalidResponse: return "Service error. Run Repair Protection.";
        case RequestFailure::other: break;
    }
    return std::string(fallback);
}

}  // namespace

// The low-level check runs first, so even a typed error whose words are a signal failure shows the
// fallback.
std::string operationFailureMessage(const std::exception_ptr& error, std::string_view fallback, bool protectionActive) {
    if (isLowLevelSignalFailure(errorDescription(error))) return std::string(fallback);
    return operationFailureText(requestFailureOf(error), fallback, protectionActive);
}

std::string operationFailureMessage(std::string_view errorDescription, std::string_view fallback,
                                    bool protectionActive) {
    if (isLowLevelSignalFailure(errorDescription)) return std::string(fallback);
    return operationFailureText(requestFailureOf(errorDescription), fallback, protectionActive);
}

std::string installerErrorMessage(const std::exception_ptr& error) {
    using Kind = BlessInstallerError::Kind;
    // Kinds with a fixed meaning return at once. The two that carry outside words, and errors that
    // are not installer errors, go on to the text rules.
    if (const auto kind = installerErrorKind(error)) {
        switch (*kind) {
            case Kind::launchctlFailed: return setupDidNotStart;
            case Kind::helperBinaryMissing: return setupCopyDamaged;
            case Kind::authorizationTimedOut: return setupApprovalTimedOut;
            case Kind::uninstallVerificationFailed:
            case Kind::unsafeConfiguration:
            case Kind::untrustedBundle: return setupFailed;
            case Kind::authorizationFailed:
            case Kind::installScriptFailed: break;  // the prompt's or the script's own words follow
        }
    }
    return installerErrorMessage(errorDescription(error));
}

std::string installerErrorMessage(std::string_view errorDescription) {
    // Order decides overlapping words: a cancel is found before "not authorized", and the
    // service-start words before the generic "timed out" and "unavailable". Unmatched text gives
    // the generic setup failure.
    const std::string text = lowercasedText(errorDescription);
    if (containsAny(text, {"user canceled", "user cancelled", "-128"})) return "Setup was canceled.";
    if (containsAny(text, {"remained disabled", "print-disabled"}))
        return "macOS is blocking the service. Open System Settings \u2192 General \u2192 Login Items & Extensions, "
               "allow Velunor, then run Repair Protection again.";
    if (containsAny(text, {"could not configure the service", "bootstrap failed", "launchctl"}))
        return "The service could not be started. Run Repair Protection again.";
    if (containsAny(text, {"not authorized"})) return "Administrator approval required.";
    if (containsAny(text, {"timed out"})) return setupApprovalTimedOut;
    if (containsAny(text, {"embedded protection service", "missing its embedded"})) return setupCopyDamaged;
    if (containsAny(text, {"did not start", "did not respond", "unavailable"})) return setupDidNotStart;
    return setupFailed;
}

// Same scheme as installerErrorMessage with removal wording. A verification failure and a
// launchctl failure both read as an incomplete removal.
std::string uninstallErrorMessage(const std::exception_ptr& error) {
    using Kind = BlessInstallerError::Kind;
    if (const auto kind = installerErrorKind(error)) {
        switch (*kind) {
            case Kind::uninstallVerificationFailed:
            case Kind::launchctlFailed: return removalIncomplete;
            case Kind::authorizationTimedOut: return removalApprovalTimedOut;
            case Kind::helperBinaryMissing:
            case Kind::unsafeConfiguration:
            case Kind::untrustedBundle: return removalFailed;
            case Kind::authorizationFailed:
            case Kind::installScriptFailed: break;  // the prompt's or the script's own words follow
        }
    }
    return uninstallErrorMessage(errorDescription(error));
}

std::string uninstallErrorMessage(std::string_view errorDescription) {
    // Matched in order, as in installerErrorMessage. The verification markers are written in
    // lowercase because the text was lowercased first, and anything unmatched is removalFailed.
    const std::string text = lowercasedText(errorDescription);
    if (containsAny(text, {"user canceled", "user cancelled", "-128"})) return "Canceled. Service is still installed.";
    if (containsAny(text, {"remained disabled", "print-disabled"}))
        return "macOS is blocking the service. Open System Settings \u2192 General \u2192 Login Items & Extensions, "
               "allow Velunor, then try again.";
    if (containsAny(text, {"could not configure the service", "bootstrap failed", "launchctl"}))
        return "Removal could not finish. Try again.";
    if (containsAny(text, {"not authorized"})) return "Administrator approval required.";
    if (containsAny(text, {"timed out"})) return removalApprovalTimedOut;
    if (containsAny(text, {"removal could not be verified", "binaryinstalled=", "launchdloaded="}))
        return removalIncomplete;
    return removalFailed;
}

// Empty for null or for an exception not derived from std::exception; otherwise its what() text.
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
