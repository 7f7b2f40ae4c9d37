// Turns failures into the one sentence the user sees. Each test is a substring test on the lower-cased
// description, so these work on any error whose text carries the client's, the installer's or the
// daemon's wording, also one wrapped in a transport error.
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

// A daemon request that threw. protectionActive: the camera is held or the microphone is muted.
std::string operationFailureMessage(std::string_view errorDescription, std::string_view fallback,
                                    bool protectionActive);

// An install (or the status poll after it) that threw.
std::string installerErrorMessage(std::string_view errorDescription);

// A removal that threw.
std::string uninstallErrorMessage(std::string_view errorDescription);

// The text these functions examine: what() of a standard exception, empty for anything else.
std::string errorDescription(const std::exception_ptr& error);

// Unicode white space and line breaks trimmed from both ends; Unicode lower case.
std::string trimmedText(std::string_view text);
std::string lowercasedText(std::string_view text);

}  // namespace velunor
