// Removes from a report text what would identify the user or open an account: URL credentials,
// queries and fragments, e-mail addresses, bearer credentials, token and key assignments,
// secret-named variables, the home directory, user directory names and the login name.
#pragma once

#include <string>
#include <string_view>

namespace velunor {

class DiagnosticsRedactor {
public:
    DiagnosticsRedactor(std::string username, std::string homeDirectory);

    // The login name and home directory of the user this process runs for.
    static DiagnosticsRedactor forCurrentUser();

    const std::string& username() const { return username_; }
    const std::string& homeDirectory() const { return homeDirectory_; }

    // Pure; safe from any thread.
    std::string redact(std::string_view text) const;
    // The first step: every http(s) URL loses its user information, query and fragment.
    std::string redactURLs(std::string_view text) const;
    // A JSON document redacted string value by string value, so it stays the same valid JSON with
    // the same keys; a text that is not JSON is redacted as plain text.
    std::string redactJSONDocument(std::string_view text) const;

private:
    std::string username_;
    std::string homeDirectory_;
};

}  // namespace velunor
