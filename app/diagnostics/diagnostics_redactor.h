// Removes from a report text what would identify the user or open an account: URL credentials,
// queries and fragments of any scheme, e-mail addresses, authorization headers, bearer credentials
// and cookies; whatever is given to a name that holds a secret (variables, keys, assignments,
// options, JSON and other quoted members, connection strings' members, XML elements), passwords on
// command lines (curl, OpenSSL, htpasswd and tools that take one after a short option) and in mail
// sessions' transcripts and .netrc lines, tokens that carry their kind in a prefix and JSON Web
// Tokens, webhooks whose path is their secret, the contents of private key blocks, the home
// directory, user directory names (also JSON-escaped and percent-encoded) and the login name. A
// secret loses its value; its name and separator stay. Names that only describe a secret, such as
// "token_type", "password_min_length" or "public_key", keep their values.
//
// Its rules run within the time bounds of bounded_expressions.h: a text withholds the lines it
// cannot redact in time, never keeps them in the clear.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor {

namespace bounded {
struct Rule;
}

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
    // A JSON document redacted string value by string value, so it stays the same valid JSON with
    // the same keys; a text that is not JSON is redacted as plain text.
    std::string redactJSONDocument(std::string_view text) const;
    std::optional<std::string> redactJSONDocument(std::string_view text,
                                                  const std::function<bool()>& stopRequested) const;

    // What stands in the report for a line that could not be redacted in time.
    static const std::string& withheldLine();

    // The rules that redact() runs on a text's lines, in their order, after the steps that span
    // lines (private key blocks, answers to a mail server's password prompt, property list values).
    std::vector<bounded::Rule> rules() const;

private:
    std::string username_;
    std::string homeDirectory_;
};

}  // namespace velunor
