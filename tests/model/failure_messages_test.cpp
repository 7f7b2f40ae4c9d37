/*
 * Checks how failure text becomes a sentence for the user: operationFailureMessage for camera and
 * microphone requests (worded for idle and for active protection), installerErrorMessage and
 * uninstallErrorMessage for setup and removal, and helperFailureDetail for a daemon's own
 * sentence, along with the trimming and lowercasing helpers they rely on. Inputs come both as raw
 * description text and as thrown errors, which errorDescription turns into text. The by-kind tests
 * require each exception_ptr overload to agree with passing that error's text. Low-level
 * signal-delivery messages are expected to be replaced by the caller's fallback rather than shown.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "app/model/engine/failure_messages.h"
#include "app/service/helper_client_error.h"
#include "app/service/installer_types.h"

using namespace velunor;

namespace {

// The one fallback sentence passed to every call; rows whose text matches no known wording expect
// exactly this string back.
constexpr const char* fallback = "Could not turn camera on.";

// Only the unreachable case, including transport text saying the service is not responding, gets a
// different sentence while protection is active; every other row expects the same sentence in both
// states.
TEST(OperationFailureMessage, EachClientErrorText) {
    struct Row {
        HelperClientError error;
        const char* idle;
        const char* active;
    };
    // The transport rows show that words decide for wrapped text: unmatched text gives the
    // fallback, and matching ignores case, as "TIMED OUT" shows.
    const Row rows[] = {
        {HelperClientError::helperNotInstalled(), "Not set up. Run Set Up Protection first.",
         "Not set up. Run Set Up Protection first."},
        {HelperClientError::unauthorizedClient(), "Unauthorized app copy.", "Unauthorized app copy."},
        {HelperClientError::helperUnreachable(), "Service unavailable. Run Repair Protection.",
         "Service lost. Repair Protection to regain control."},
        {HelperClientError::timeout(), "Service timed out. Run Repair Protection.",
         "Service timed out. Run Repair Protection."},
        {HelperClientError::invalidResponse(), "Service error. Run Repair Protection.",
         "Service error. Run Repair Protection."},
        {HelperClientError::transport("The data couldn't be read because it is missing."), fallback, fallback},
        {HelperClientError::transport("Protection service is not responding."),
         "Service unavailable. Run Repair Protection.", "Service lost. Repair Protection to regain control."},
        {HelperClientError::transport("connection TIMED OUT"), "Service timed out. Run Repair Protection.",
         "Service timed out. Run Repair Protection."},
    };
    for (const auto& row : rows) {
        // Wrapping the error in an exception_ptr lets errorDescription read it the way a caught
        // error arrives; streaming what() names the failing row.
        const auto error = std::make_exception_ptr(row.error);
        EXPECT_EQ(operationFailureMessage(errorDescription(error), fallback, false), row.idle) << row.error.what();
        EXPECT_EQ(operationFailureMessage(errorDescription(error), fallback, true), row.active) << row.error.what();
    }
}

// Text that begins with a signal-delivery failure gives the fallback even when it also holds words
// such as "service unavailable" or "timed out", so that check takes precedence over keyword
// matching, after any leading whitespace and in any case.
TEST(OperationFailureMessage, RawSignalErrorsGiveTheFallbackWhateverElseTheyContain) {
    for (const char* text : {"No PID found for com.apple.appleh13camerad.", "  no pid found for x: service unavailable",
                             "\n\tFAILED TO SEND SIGNAL 19 to com.apple.cameracaptured (errno 1). timed out"})
        EXPECT_EQ(operationFailureMessage(text, fallback, true), fallback) << text;
    // Empty text also gives the fallback.
    EXPECT_EQ(operationFailureMessage("", fallback, false), fallback);
    // errorDescription yields empty text for a null pointer and for a thrown value that is not an
    // exception, such as the int 42.
    EXPECT_EQ(errorDescription(nullptr), "");
    EXPECT_EQ(errorDescription(std::make_exception_ptr(42)), "");
}

// A prefix counts only with its following space: "signals" and "forx" are rejected, while leading
// whitespace and a different letter case are allowed; whitespace-only and empty text are false.
TEST(IsLowLevelSignalFailure, RecognisesOnlyTheBeginningsWithTheirSpace) {
    const std::pair<const char*, bool> rows[] = {
        {"No PID found for com.apple.appleh13camerad.", true},
        {"   no pid found for x", true},
        {"Failed to send signal 19 to x (errno 3).", true},
        {"Failed to send signals", false},
        {"No PID found forx", false},
        {"Camera daemon hold could not be saved safely.", false},
        {" \n ", false},
        {"", false},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(isLowLevelSignalFailure(text), expected) << text;
}

// The daemon's sentence is trimmed of Unicode whitespace at both ends; whitespace-only, empty and
// low-level signal text all give the caller's fallback instead.
TEST(HelperFailureDetail, TrimsTheDaemonsSentenceOrFallsBack) {
    EXPECT_EQ(helperFailureDetail("  Lease mismatch.\n", "Could not turn camera off."), "Lease mismatch.");
    EXPECT_EQ(helperFailureDetail("\u00A0Restore issued.\u2028", "Access restored."), "Restore issued.");
    EXPECT_EQ(helperFailureDetail(" \t\n", "Mic muted."), "Mic muted.");
    EXPECT_EQ(helperFailureDetail("", "Mic muted."), "Mic muted.");
    EXPECT_EQ(helperFailureDetail("No PID found for com.apple.cameracaptured.", "Could not mute mic."),
              "Could not mute mic.");
}

// ASCII text takes a way of its own past ICU; it must trim and lower every character as ICU's rules do.
TEST(TextRules, EveryAsciiCharacterTrimsAndLowersAsUnicodeRulesSay) {
    // Compares each of the 128 ASCII codes with ICU: alone tests trimming of the character itself,
    // while inside places it between "a" and "Z", where it must never be trimmed and the "Z" must
    // still lower.
    for (int code = 0; code < 0x80; ++code) {
        const char c = static_cast<char>(code);
        const std::string alone(1, c);
        const std::string inside = std::string("a") + c + "Z";
        EXPECT_EQ(trimmedText(alone), u_isUWhiteSpace(code) ? "" : alone) << code;
        // Padding " word " on both sides checks that trimming strips the character at both ends
        // yet keeps inner spaces when the character is not whitespace.
        EXPECT_EQ(trimmedText(alone + " word " + alone), u_isUWhiteSpace(code) ? "word" : alone + " word " + alone)
            << code;
        EXPECT_EQ(trimmedText(inside), inside) << code;
        // A single byte is expected back because ICU's lowercase of an ASCII code is itself ASCII.
        EXPECT_EQ(lowercasedText(alone), std::string(1, static_cast<char>(u_tolower(code)))) << code;
        EXPECT_EQ(lowercasedText(inside), std::string("a") + static_cast<char>(u_tolower(code)) + "z") << code;
    }
    // Non-ASCII whitespace at the ends is trimmed too, while trimming leaves letters and their
    // case untouched.
    const std::vector<std::pair<std::string, std::string>> beyondAscii{
        {"\u00A0\u2028 \u00C4ber NOT SET UP\u3000", "\u00C4ber NOT SET UP"},
        {"\u0085Timed OUT", "Timed OUT"},
    };
    for (const auto& [text, trimmed] : beyondAscii) EXPECT_EQ(trimmedText(text), trimmed) << text;
    EXPECT_EQ(lowercasedText("\u00C4BER NOT SET UP \u0130"), "\u00E4ber not set up i\u0307");
}

// Each row gives the setup and the removal sentence for one description, whether built from an
// error kind or written as free text, down to the empty text that gets the generic pair.
TEST(InstallerErrorMessages, EachInstallerErrorAndTheirMixtures) {
    // The payload serves only to build the two verification errors below.
    const auto payload = BlessInstallerError::verificationPayload(
        {.binaryInstalled = true, .plistInstalled = true, .sourceBinaryAvailable = true, .binaryCurrent = true});
    struct Row {
        std::string description;
        const char* install;
        const char* removal;
    };
    // Note that "launchctl kickstart timed out" gets the start-failure sentence, not the
    // approval-timeout one, and "-128" or a cancel phrase counts as a cancellation in either
    // wording.
    const Row rows[] = {
        {BlessInstallerError::authorizationFailed("User canceled. (-128)").what(), "Setup was canceled.",
         "Canceled. Service is still installed."},
        {"execution error: -128", "Setup was canceled.", "Canceled. Service is still installed."},
        {"The USER CANCELLED the prompt", "Setup was canceled.", "Canceled. Service is still installed."},
        {BlessInstallerError::authorizationFailed("refused").what(), "Administrator approval required.",
         "Administrator approval required."},
        {BlessInstallerError::installScriptFailed("job remained disabled").what(),
         "macOS is blocking the service. Open System Settings \u2192 General \u2192 Login Items & Extensions, allow "
         "Velunor, then run "
         "Repair Protection again.",
         "macOS is blocking the service. Open System Settings \u2192 General \u2192 Login Items & Extensions, allow "
         "Velunor, then try "
         "again."},
        {BlessInstallerError::installScriptFailed("exit 42").what(),
         "The service could not be started. Run Repair Protection again.", "Removal could not finish. Try again."},
        {"Bootstrap failed: 5: Input/output error", "The service could not be started. Run Repair Protection again.",
         "Removal could not finish. Try again."},
        {"launchctl kickstart timed out", "The service could not be started. Run Repair Protection again.",
         "Removal could not finish. Try again."},
        {BlessInstallerError::authorizationTimedOut().what(), "Approval timed out. Run Repair Protection.",
         "Approval timed out. Try again."},
        {BlessInstallerError::helperBinaryMissing().what(), "App copy is damaged. Reinstall Velunor.",
         "Could not remove. Restore access first, then try again."},
        {BlessInstallerError::launchctlFailed(payload).what(),
         "Service installed but didn't start. Run Repair Protection.",
         "Not fully removed. Restore access first, then try again."},
        {BlessInstallerError::uninstallVerificationFailed(payload).what(),
         "Setup failed. Run Repair Protection or reinstall the app.",
         "Not fully removed. Restore access first, then try again."},
        {HelperClientError::helperUnreachable().what(), "Service installed but didn't start. Run Repair Protection.",
         "Could not remove. Restore access first, then try again."},
        {"", "Setup failed. Run Repair Protection or reinstall the app.",
         "Could not remove. Restore access first, then try again."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(installerErrorMessage(row.description), row.install) << row.description;
        EXPECT_EQ(uninstallErrorMessage(row.description), row.removal) << row.description;
    }
}

// Errors of ours are told apart by their kind, with the very sentence their words gave; words decide
// only for a text from elsewhere (a wrapped transport error, the prompt's or a script's message).
TEST(FailureMessagesByKind, EachKindGivesTheSentenceOfItsWords) {
    // A payload is needed because the launchctl and verification errors are built from one.
    const auto payload = BlessInstallerError::verificationPayload({.binaryInstalled = true, .plistInstalled = true});
    // The list covers every client and installer kind, plus a plain runtime_error and a null
    // pointer, which errorDescription turns into empty text.
    const std::exception_ptr errors[] = {
        std::make_exception_ptr(HelperClientError::helperNotInstalled()),
        std::make_exception_ptr(HelperClientError::helperUnreachable()),
        std::make_exception_ptr(HelperClientError::unauthorizedClient()),
        std::make_exception_ptr(HelperClientError::timeout()),
        std::make_exception_ptr(HelperClientError::invalidResponse()),
        std::make_exception_ptr(HelperClientError::transport("Protection service is not responding.")),
        std::make_exception_ptr(HelperClientError::transport("No PID found for com.apple.cameracaptured.")),
        std::make_exception_ptr(BlessInstallerError::authorizationFailed("User canceled. (-128)")),
        std::make_exception_ptr(BlessInstallerError::authorizationFailed("refused")),
        std::make_exception_ptr(BlessInstallerError::installScriptFailed("job remained disabled (1)")),
        std::make_exception_ptr(BlessInstallerError::installScriptFailed("exit 42")),
        std::make_exception_ptr(BlessInstallerError::launchctlFailed(payload)),
        std::make_exception_ptr(BlessInstallerError::uninstallVerificationFailed(payload)),
        std::make_exception_ptr(BlessInstallerError::helperBinaryMissing()),
        std::make_exception_ptr(BlessInstallerError::authorizationTimedOut()),
        std::make_exception_ptr(BlessInstallerError::unsafeConfiguration("VelunorHelperLogPath \"/var/log\" is a system "
                                                                         "directory.")),
        std::make_exception_ptr(BlessInstallerError::untrustedBundle("/Applications can be changed by others.")),
        std::make_exception_ptr(std::runtime_error("The operation TIMED OUT")),
        nullptr,
    };
    // For each error, passing the exception_ptr must give the same sentence as passing its words,
    // in both activity states and for both installer messages.
    for (const auto& error : errors) {
        const auto words = errorDescription(error);
        // Labels any failure with the error's words, since the exception_ptr itself prints nothing
        // useful.
        SCOPED_TRACE(words);
        for (const bool active : {false, true})
            EXPECT_EQ(operationFailureMessage(error, fallback, active), operationFailureMessage(words, fallback, active));
        EXPECT_EQ(installerErrorMessage(error), installerErrorMessage(words));
        EXPECT_EQ(uninstallErrorMessage(error), uninstallErrorMessage(words));
    }
}

// An untrusted-bundle error whose path contains "launchctl timed out" still gets the generic setup
// and removal sentences, so its kind, not its text, chooses the sentence.
TEST(FailureMessagesByKind, TheKindDecidesWhateverAPathInTheTextSays) {
    const auto untrusted = std::make_exception_ptr(
        BlessInstallerError::untrustedBundle("/Users/Shared/launchctl timed out/Velunor.app can be changed by others."));
    EXPECT_EQ(installerErrorMessage(untrusted), "Setup failed. Run Repair Protection or reinstall the app.");
    EXPECT_EQ(uninstallErrorMessage(untrusted), "Could not remove. Restore access first, then try again.");
    const auto missing = std::make_exception_ptr(HelperClientError::helperNotInstalled());
    // requestFailureOf maps a missing helper to notSetUp, and transport text containing
    // "unavailable" to unavailable.
    EXPECT_EQ(requestFailureOf(missing), RequestFailure::notSetUp);
    EXPECT_EQ(requestFailureOf(std::make_exception_ptr(HelperClientError::transport("socket closed: unavailable"))),
              RequestFailure::unavailable);
}

}  // namespace
