// Turns failures into the one sentence the user sees. A failure is told apart by the kind its error
// carries (the client's and the installer's errors); only words that come from elsewhere are searched,
// lower-cased: a transport error's wrapped description, the administrator prompt's or a script's own
// message, an error of any other type, and the daemon's answers.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velunor {

// The daemon's raw signal errors ("No PID found for ...", "Failed to send signal ..."), which are
// never shown as such.
bool isLowLevelSignalFailure(std::string_view text);

// The daemon's own answer trimmed, or fallback when it is blank or a raw signal error.
std::string helperFailureDetail(std::string_view message, std::string_view fallback);

// What a daemon request that failed came to, as the user is told it.
enum class RequestFailure { notSetUp, unauthorized, unavailable, timedOut, invalidResponse, other };
RequestFailure requestFailureOf(const std::exception_ptr& error);
// The same for a description alone (words from elsewhere).
RequestFailure requestFailureOf(std::string_view errorDescription);

// A daemon request that threw. protectionActive: the camera is held or the microphone is muted.
std::string operationFailureMessage(const std::exception_ptr& error, std::string_view fallback, bool protectionActive);
std::string operationFailureMessage(std::string_view errorDescription, std::string_view fallback,
                                    bool protectionActive);

// An install (or the status poll after it) that threw.
std::string installerErrorMessage(const std::exception_ptr& error);
std::string installerErrorMessage(std::string_view errorDescription);

// A removal that threw.
std::string uninstallErrorMessage(const std::exception_ptr& error);
std::string uninstallErrorMessage(std::string_view errorDescription);

// The text these functions examine: what() of a standard exception, empty for anything else.
std::string errorDescription(const std::exception_ptr& error);

// Unicode white space and line breaks trimmed from both ends; Unicode lower case.
std::string trimmedText(std::string_view text);
std::string lowercasedText(std::string_view text);

}  // namespace velunor
