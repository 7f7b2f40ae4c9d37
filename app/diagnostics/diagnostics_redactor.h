// Removes from a report text what would identify the user or open an account: URL credentials,
// queries and fragments, passwords in URLs of any scheme, e-mail addresses, authorization headers
// and cookies, token and key assignments, secret-named variables, keys, assignments, options and
// JSON members, passwords given to tools that take them after "-p", the contents of private key
// blocks, the home directory, user directory names (also JSON-escaped and percent-encoded) and the
// login name. A secret loses its value; its name and separator stay.
//
// The expressions of one text, or one JSON document, share one limit of time in proportion to its
// size. A text whose first pass reaches half of it is redacted again piece by piece (a long line
// alone, short ones in runs, the lines of a run that runs out one by one) out of the other half,
// where each piece has a share of its own, in proportion to its length, that no other piece can
// take, and may use beyond it what the pieces before it left; a document's values share its limit
// the same way. A piece that runs out of what it may spend is replaced by withheldLine(), never kept
// in the clear; a few costly pieces, wherever they stand, withhold only themselves (a costly short
// line at most its run of short lines), and the ordinary ones keep their share.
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
