// Removes from a report text what would identify the user or open an account: URL credentials,
// queries and fragments, e-mail addresses, bearer credentials, token and key assignments,
// secret-named variables and JSON members, the home directory, user directory names (also
// JSON-escaped and percent-encoded) and the login name.
//
// The expressions of one text, or one JSON document, share one limit of time in proportion to its
// size. A text whose first pass reaches half of it is redacted again piece by piece (a long line
// alone, short ones in runs, the lines of a run that runs out one by one), each within a share of
// its own and what is left; a line that runs out is replaced by withheldLine(), never kept in the
// clear, and once nothing is left, so is every line after it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velunor {

class DiagnosticsRedactor {
public:
    // The home is taken without trailing or doubled separators.
    DiagnosticsRedactor(std::string username, std::string homeDirectory);

    // The login name and home directory of the user this process runs for.
    static DiagnosticsRedactor forCurrentUser();

    const std::string& username() const { return username_; }
    const std::string& homeDirectory() const { return homeDirectory_; }

    // Pure; safe from any thread.
    std::string redact(std::string_view text) const;
    // The same, asking stopRequested now and then; none once it said yes.
    std::optional<std::string> redact(std::string_view text, const std::function<bool()>& stopRequested) const;
    // The first step: every http(s) URL loses its user information, query and fragment.
    std::string redactURLs(std::string_view text) const;
    // A JSON document redacted string value by string value, so it stays the same valid JSON with
    // the same keys; a text that is not JSON is redacted as plain text.
    std::string redactJSONDocument(std::string_view text) const;
    std::optional<std::string> redactJSONDocument(std::string_view text,
                                                  const std::function<bool()>& stopRequested) const;

    // What stands in the report for a line that could not be redacted in time.
    static const std::string& withheldLine();

private:
    std::string username_;
    std::string homeDirectory_;
};

}  // namespace velunor
