#include "app/diagnostics/diagnostics_redactor.h"

#include <pwd.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "app/diagnostics/bounded_expressions.h"
#include "app/diagnostics/diagnostics_records.h"
#include "platform/bounded_json.h"

namespace velunor {
namespace {

using bounded::Rule;
using icu::UnicodeString;

// ---- Names that hold secrets --------------------------------------------------------------------

constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlphanumeric(char c) { return isLower(c) || isUpper(c) || isDigit(c); }

// The words of a name in lower case: its runs of ASCII letters and digits, divided where a capital
// follows a small letter or digit ("dbPassword") and before the last of several capitals that a
// small letter follows ("APIKey"). A number at the end of a word goes ("key0").
std::vector<std::string> nameWords(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    const auto finish = [&] {
        while (!word.empty() && isDigit(word.back())) word.pop_back();
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!isAlphanumeric(c)) {
            finish();
            continue;
        }
        if (!word.empty() && isUpper(c)) {
            const char before = name[i - 1];
            if (!isUpper(before) || (i + 1 < name.size() && isLower(name[i + 1]))) finish();
        }
        word += static_cast<char>(isUpper(c) ? c - 'A' + 'a' : c);
    }
    finish();
    return words;
}

bool among(std::string_view word, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The words of a secret's name: what error-reporting tools scrub by default and secret scanners
// look for beside a value.
constexpr std::string_view kSecretWords[] = {
    "password",      "passwords",  "passwd",      "pwd",   "pass",   "passphrase", "passcode",
    "secret",        "secrets",    "token",       "key",   "apikey", "privatekey", "auth",
    "authorization", "credential", "credentials", "creds", "psk",    "cookie",     "cookies",
    "session",       "sessionid",  "signature",   "sig",   "jwt"};
// Those that end a longer word too: "dbpassword", "webhooksecret", "authtoken".
constexpr std::string_view kEndingWords[] = {"password", "passwords", "passwd", "passphrase", "passcode",
                                             "secret",   "secrets",   "token",  "credential", "credentials"};
// A key is a secret's at the end of a longer word only after these ("apikey", "accountkey"), not in
// "hotkey" or "monkey".
constexpr std::string_view kKeyMakers[] = {"api",     "private", "priv",    "secret",      "access", "account",
                                           "shared",  "signing", "sign",    "encryption",  "crypt",  "enc",
                                           "master",  "client",  "auth",    "app",         "ssh",    "license",
                                           "storage", "service", "session", "subscription"};
// Words that, standing right before the secret's word, make the name a count or a public part
// ("max_tokens", "public_key", "nonsecret").
constexpr std::string_view kDescribingBefore[] = {"max",   "min",   "maximum", "minimum", "num",    "number", "n",
                                                  "total", "count", "no",      "non",     "public", "pub"};
// And before a key: the keys of tables, maps, shortcuts and known hosts.
constexpr std::string_view kDescribingKeyBefore[] = {
    "primary", "foreign", "sort", "partition",  "cache", "idempotency", "hot",       "lookup",
    "index",   "group",   "hash", "routing",    "dedup", "unique",      "composite", "row",
    "range",   "map",     "dict", "authorized", "known", "short",       "shortcut",  "host"};
// Words that, anywhere after the secret's word, make the name one of a setting about the secret
// rather than of the secret ("token_type", "session_timeout", "password_min_length",
// "auth_method", "password_file").
constexpr std::string_view kDescribingAfter[] = {
    "type",     "types",      "kind",      "timeout",   "ttl",       "expiry",  "expires",   "expiration", "expire",
    "expired",  "exp",        "lifetime",  "age",       "validity",  "valid",   "length",    "len",        "size",
    "count",    "counts",     "limit",     "limits",    "max",       "min",     "maximum",   "minimum",    "number",
    "num",      "policy",     "policies",  "method",    "methods",   "mode",    "format",    "algorithm",  "algo",
    "alg",      "scheme",     "enabled",   "disabled",  "enable",    "disable", "required",  "require",    "optional",
    "strength", "complexity", "rule",      "rules",     "history",   "reuse",   "attempts",  "retries",    "retry",
    "name",     "names",      "field",     "fields",    "hint",      "prompt",  "label",     "rotation",   "rotate",
    "version",  "url",        "uri",       "endpoint",  "endpoints", "host",    "server",    "file",       "files",
    "path",     "paths",      "dir",       "directory", "location",  "store",   "provider",  "providers",  "backend",
    "manager",  "helper",     "command",   "cmd",       "program",   "source",  "flags",     "flag",       "usage",
    "used",     "left",       "remaining", "prefix",    "pattern",   "regex",   "issuer",    "audience",   "scope",
    "scopes",   "status",     "state",     "error",     "errors",    "message", "reset",     "changed",    "change",
    "updated",  "created",    "service",   "handler",   "class",     "module",  "plugin",    "mechanism",  "protocol",
    "user",     "username",   "users",     "login",     "email",     "owner",   "realm",     "domain",     "level",
    "duration", "interval",   "period",    "seconds",   "time",      "date",    "timestamp", "allowed",    "sock",
    "socket",   "bus",        "address",   "desktop",   "jar",       "secure",  "samesite",  "httponly"};
// And after a key: what a keyboard's key has, and how keys are managed and exchanged.
constexpr std::string_view kDescribingKeyAfter[] = {"code",    "codes",  "binding", "bindings",   "press",
                                                    "event",   "down",   "up",      "stroke",     "map",
                                                    "mapping", "layout", "mgmt",    "management", "exchange"};
// What follows the word "Bearer" in a sentence rather than a credential: the words of the
// scheme's description, and those of a sentence.
constexpr std::string_view kSchemeWords[] = {"authentication", "authorization", "credentials", "credential", "header",
                                             "scheme",         "realm",         "tokens",      "token",      "auth"};
constexpr std::string_view kSentenceWords[] = {"and", "or",  "is",   "was", "the", "a", "an",
                                               "to",  "for", "with", "in",  "of",  "on"};

// Whether a name (of a variable, option, key, member, header or element) is one of a secret: one
// of its words is a secret's, not described as a count or public part by the word before it, nor
// followed by a word that makes the name a setting about the secret. Other words around it do not
// matter ("db_password", "x-auth-token", "Session.ID", "AWS_SECRET_ACCESS_KEY"); a secret's word
// running on into another does not count ("keyboard", "tokenizer", "passwordless").
bool isSecretName(std::string_view name) {
    // The shell's working directories.
    if (name == "PWD" || name == "OLDPWD") return false;
    const std::vector<std::string> words = nameWords(name);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        std::string_view maker;  // what stands before the secret's word inside the same word
        bool key = word == "key";
        bool secret = among(word, kSecretWords);
        for (const std::string_view ending : kEndingWords) {
            if (secret) break;
            if (word.size() > ending.size() && word.ends_with(ending)) {
                secret = true;
                maker = word.substr(0, word.size() - ending.size());
            }
        }
        if (!secret && word.size() > 3 && word.ends_with("key")) {
            const std::string_view before = word.substr(0, word.size() - 3);
            secret = key = std::any_of(std::begin(kKeyMakers), std::end(kKeyMakers),
                                       [&](std::string_view made) { return before.ends_with(made); });
            maker = before;
        }
        if (!secret) continue;
        const std::string_view before = !maker.empty() ? maker : i > 0 ? std::string_view(words[i - 1]) : "";
        if (among(before, kDescribingBefore) || (key && among(before, kDescribingKeyBefore))) continue;
        if (std::any_of(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(), [&](const std::string& after) {
                return among(after, kDescribingAfter) || (key && among(after, kDescribingKeyAfter));
            }))
            continue;
        return true;
    }
    return false;
}

// Whether what follows the word "Bearer" is a credential rather than the next word of a sentence.
bool isCredential(std::string_view text) {
    std::string word(text);
    for (char& c : word) c = static_cast<char>(isUpper(c) ? c - 'A' + 'a' : c);
    return !among(word, kSchemeWords) && !among(word, kSentenceWords);
}

// Texts one of which every secret's name holds, in some letter case.
const std::vector<std::string> kSecretNameCues = {"pass", "pwd",  "psk",    "secret",  "token", "key",
                                                  "auth", "cred", "cookie", "session", "sig",   "jwt"};

// ---- URLs ---------------------------------------------------------------------------------------

bool endsWithHTTP(std::string_view scheme) {
    std::string lower(scheme.substr(scheme.size() >= 5 ? scheme.size() - 5 : 0));
    for (char& c : lower) c = static_cast<char>(isUpper(c) ? c - 'A' + 'a' : c);
    return lower.ends_with("http") || lower.ends_with("https");
}

// The URL without its query and fragment, and without its password: an http(s) URL loses its user
// information whole, one of another scheme keeps its user name (smb://bob:<redacted>@nas). The
// match holds "://", its scheme before it (or outside the match, for any other scheme); the
// authority runs to the first "/", "?" or "#", and a query or fragment starts at the first "?" or
// "#" after it (RFC 3986, appendix B), so any text can be taken apart this way.
std::string strippedURL(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    std::string result(url.substr(0, authorityStart));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInformation = authority.substr(0, at);
        const size_t colon = userInformation.find(':');
        if (!endsWithHTTP(url.substr(0, schemeEnd)))
            result.append(userInformation.substr(0, colon))
                .append(colon == std::string_view::npos ? "@" : ":<redacted>@");
        authority.remove_prefix(at + 1);
    }
    result.append(authority);
    std::string_view path = url.substr(authorityEnd);
    result.append(path.substr(0, path.find_first_of("?#")));
    return result;
}

// ---- Whole-text steps ---------------------------------------------------------------------------

// Private key blocks of PEM and OpenPGP armour: a BEGIN line whose label holds PRIVATE KEY, up to
// its END line. The contents between them become <redacted>; the BEGIN and END lines, and the line
// breaks after the one and before the other, stay. A block without its END line loses everything
// after its BEGIN line. Plain searches, in time linear in the text, before the text is split into
// lines, which a block spans.
constexpr std::string_view kArmourBegin = "-----BEGIN ";
constexpr std::string_view kArmourDashes = "-----";
constexpr size_t kLongestArmourLabel = 64;

// The line break (with the blanks after it) that the body starts with, or that it ends with (with
// the blanks before the END marker): a line feed, a carriage return and line feed, or the two
// characters \n of a JSON string written out.
size_t leadingBreak(std::string_view body) {
    for (const std::string_view lineBreak : {std::string_view("\r\n"), std::string_view("\n"), std::string_view("\\n")})
        if (body.starts_with(lineBreak)) return lineBreak.size();
    return 0;
}
size_t trailingBreak(std::string_view body) {
    const size_t blanks =
        body.size() - (body.find_last_not_of(" \t") == std::string_view::npos ? 0 : body.find_last_not_of(" \t") + 1);
    const std::string_view before = body.substr(0, body.size() - blanks);
    for (const std::string_view lineBreak : {std::string_view("\r\n"), std::string_view("\n"), std::string_view("\\n")})
        if (before.ends_with(lineBreak)) return lineBreak.size() + blanks;
    return 0;
}

std::string withoutPrivateKeys(std::string_view text) {
    std::string result;
    size_t copied = 0;
    for (size_t at = text.find(kArmourBegin); at != std::string_view::npos; at = text.find(kArmourBegin, at)) {
        const size_t labelStart = at + kArmourBegin.size();
        const size_t labelEnd = text.substr(labelStart, kLongestArmourLabel + kArmourDashes.size()).find(kArmourDashes);
        if (labelEnd == std::string_view::npos) {
            at = labelStart;
            continue;
        }
        const std::string_view label = text.substr(labelStart, labelEnd);
        if (label.find("PRIVATE KEY") == std::string_view::npos ||
            label.find_first_of("\r\n") != std::string_view::npos) {
            at = labelStart;
            continue;
        }
        const size_t bodyStart = labelStart + labelEnd + kArmourDashes.size();
        const std::string end = std::string("-----END ").append(label).append(kArmourDashes);
        const size_t endAt = text.find(end, bodyStart);
        const size_t bodyEnd = endAt == std::string_view::npos ? text.size() : endAt;
        const std::string_view body = text.substr(bodyStart, bodyEnd - bodyStart);
        const size_t lead = leadingBreak(body);
        const size_t trail = endAt == std::string_view::npos ? 0 : std::min(trailingBreak(body), body.size() - lead);
        result.append(text.substr(copied, bodyStart - copied));
        result.append(body.substr(0, lead));
        if (body.size() > lead + trail) result.append("<redacted>");
        result.append(body.substr(body.size() - trail));
        copied = bodyEnd;
        if (endAt == std::string_view::npos) break;
        at = endAt + end.size();
    }
    if (copied == 0) return std::string(text);
    result.append(text.substr(copied));
    return result;
}

// A line of a mail session's transcript without the blanks around it and the mark of its side
// ("C:", "S:", or curl's ">" and "<"); `marked` says whether it had one.
std::string_view transcriptContent(std::string_view line, bool& marked) {
    const auto trimmed = [](std::string_view text) {
        const size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::string_view();
        return text.substr(start, text.find_last_not_of(" \t\r") + 1 - start);
    };
    line = trimmed(line);
    marked = false;
    for (const std::string_view mark : {"C:", "S:", ">", "<"}) {
        if (line.starts_with(mark)) {
            marked = true;
            return trimmed(line.substr(mark.size()));
        }
    }
    return line;
}

bool isBase64(std::string_view text) {
    const size_t padding = text.size() - (text.find_last_not_of('=') + 1);
    const std::string_view body = text.substr(0, text.size() - padding);
    return !body.empty() && padding <= 2 &&
           std::all_of(body.begin(), body.end(), [](char c) { return isAlphanumeric(c) || c == '+' || c == '/'; });
}

// A mail server's prompt whose answer is a password: SMTP's "334 UGFzc3dvcmQ6" ("Password:" in
// base64) of AUTH LOGIN; and, written as a transcript's server line, the empty "334" of AUTH PLAIN
// and IMAP's "+".
bool promptsForPassword(std::string_view line) {
    bool marked = false;
    const std::string_view content = transcriptContent(line, marked);
    if (content == "334 UGFzc3dvcmQ6" || content == "334 cGFzc3dvcmQ6") return true;
    return marked && (content == "334" || content == "+");
}

// The answer on the line after such a prompt, the base64 of a password, becomes <redacted>; the
// line's mark and blanks stay. It spans two lines, so it runs on the whole text, in one pass.
std::string withoutPromptAnswers(std::string_view text) {
    if (text.find("334") == std::string_view::npos && text.find('+') == std::string_view::npos)
        return std::string(text);
    std::string result;
    result.reserve(text.size());
    bool prompted = false;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        bool marked = false;
        const std::string_view answer = transcriptContent(line, marked);
        if (prompted && isBase64(answer)) {
            const size_t at = static_cast<size_t>(answer.data() - line.data());
            result.append(line.substr(0, at)).append("<redacted>").append(line.substr(at + answer.size()));
        } else {
            result.append(line);
        }
        prompted = promptsForPassword(line);
        if (end == text.size()) break;
        result += '\n';
        start = end + 1;
    }
    return result;
}

// A property list's value of a key that names a secret: <key>Password</key> and then, on the same
// line or the next, <string>x</string> or <data>x</data> (which may span lines); what stands
// between the value's tags becomes <redacted>. In one pass over the text: a key or value without
// its closing tag ends the search, as no later one could be closed.
std::string withoutPropertyListSecrets(std::string_view text) {
    constexpr std::string_view kKey = "<key>", kKeyEnd = "</key>";
    std::string result;
    size_t copied = 0;
    for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at)) {
        const size_t nameStart = at + kKey.size();
        const size_t nameEnd = text.find(kKeyEnd, nameStart);
        if (nameEnd == std::string_view::npos) break;
        at = nameEnd + kKeyEnd.size();
        const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
        if (name.find_first_of("<\n") != std::string_view::npos || !isSecretName(name)) continue;
        size_t value = text.find_first_not_of(" \t\r", at);
        if (value != std::string_view::npos && text[value] == '\n') value = text.find_first_not_of(" \t\r", value + 1);
        if (value == std::string_view::npos) break;
        for (const std::string_view tag : {"string", "data"}) {
            const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
            if (text.substr(value, open.size()) != open) continue;
            const size_t contentStart = value + open.size();
            const size_t contentEnd = text.find(close, contentStart);
            if (contentEnd == std::string_view::npos) return result.append(text.substr(copied));
            if (contentEnd > contentStart) {
                result.append(text.substr(copied, contentStart - copied)).append("<redacted>");
                copied = contentEnd;
            }
            at = contentEnd + close.size();
        }
    }
    if (copied == 0) return std::string(text);
    return result.append(text.substr(copied));
}

// ---- The rules ----------------------------------------------------------------------------------

// An expression matching exactly the given text, every character escaped.
std::string literalPattern(const std::string& text) {
    std::string pattern;
    const UnicodeString characters = UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < characters.length();) {
        const UChar32 c = characters.char32At(i);
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\x{%X}", static_cast<unsigned>(c));
        pattern += escaped;
        i += U16_LENGTH(c);
    }
    return pattern;
}

// A login name this short is replaced only as a whole word: "al" everywhere would take the "al"
// out of "local" and "allowed". From this length on, every occurrence goes.
constexpr int32_t kShortestNameReplacedEverywhere = 3;

std::string loginNamePattern(const std::string& name) {
    const std::string literal = literalPattern(name);
    if (UnicodeString::fromUTF8(name).countChar32() >= kShortestNameReplacedEverywhere) return literal;
    constexpr const char* kWordCharacter = "[\\p{L}\\p{M}\\p{N}_]";
    return std::string("(?<!") + kWordCharacter + ")" + literal + "(?!" + kWordCharacter + ")";
}

// The home's own path with every "/" spelled as `separator` (an expression), every other
// character literally.
std::string homeSpelledWith(const std::string& home, const char* separator) {
    std::string pattern;
    for (size_t start = 0;;) {
        const size_t slash = home.find('/', start);
        pattern += literalPattern(home.substr(start, slash - start));
        if (slash == std::string::npos) break;
        pattern += separator;
        start = slash + 1;
    }
    return pattern;
}

// The longest run of ASCII characters in a text, as the cue of an expression that matches it
// literally; none when it has none.
std::vector<std::string> literalCue(std::string_view text) {
    std::string_view longest;
    for (size_t start = 0; start < text.size();) {
        size_t end = start;
        while (end < text.size() && static_cast<unsigned char>(text[end]) < 128) ++end;
        if (end - start > longest.size()) longest = text.substr(start, end - start);
        start = end + 1;
    }
    if (longest.empty()) return {};
    return {std::string(longest)};
}
// The same for the home spelled with other separators: its longest part between two of them.
std::vector<std::string> homePartCue(const std::string& home) {
    std::string_view longest;
    for (size_t start = 0; start <= home.size();) {
        size_t slash = home.find('/', start);
        if (slash == std::string::npos) slash = home.size();
        if (slash - start > longest.size()) longest = std::string_view(home).substr(start, slash - start);
        start = slash + 1;
    }
    return literalCue(longest);
}

// A value that the rules before have already redacted, with the word of its scheme before it
// ("Basic <redacted>"), in quotes or not.
const std::string kRedactedValue = R"((?:[A-Za-z][A-Za-z0-9_-]*+[ \t]++)?["']?<redacted>)";
// A value given to a name: quoted (with its quotes) or up to a blank, a comma, a semicolon or an
// ampersand.
const std::string kAssignedValue = R"((?:"(?:[^"\\\r\n]|\\.)*+"|'[^'\r\n]*+'|[^\s,;&"']++))";

// A tool that takes a password after a short option (its letter in that case only, the password
// attached or after blanks): `names` matches the tools' names, `option` the option. The arguments
// before it end with the command (at a shell's ";", "&" or "|") and before another command that
// `stops` names, which its own match then takes, so that a line is looked through once however
// many commands it names.
Rule toolPassword(std::vector<std::string> cues, const std::string& names, const std::string& stops,
                  const std::string& option) {
    return {.cues = std::move(cues),
            .pattern = "((?:" + names + R"()(?:[^ \t\n;&|]|[ \t](?!(?:)" + stops + R"()\b))*?[ \t])" + option +
                       R"()([ \t]*+)(?!-)(?!<redacted>)(\S+))",
            .replacement = "$1$2<redacted>"};
}

// Every rule of the redaction in the order they run, each on the text the ones before it left.
// A rule finds its secret within one line. A name group is one whose name isSecretName() must take
// for a secret's, else the match stays as it is.
std::vector<Rule> redactionRules(const std::string& username, const std::string& homeDirectory) {
    std::vector<Rule> rules = {
        // http(s) URLs lose their user information, query and fragment, and then those of any other
        // scheme their password, query and fragment (strippedURL): found from their "://".
        {.cues = {"://"}, .pattern = R"((?i)https?://[^\s<>]+)", .replacement = {}, .rewrite = strippedURL},
        {.cues = {"://"}, .pattern = R"((?i)(?<=[a-z0-9+.-])://[^\s<>]+)", .replacement = {}, .rewrite = strippedURL},
        // E-mail addresses.
        {.cues = {"@"}, .pattern = R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", .replacement = "<email>"},
        // Bearer credentials of the Authorization header.
        {.cues = {"authorization"},
         .pattern = R"((?i)\b(Authorization\h*:\h*Bearer)\h+[^\s]+)",
         .replacement = "$1 <redacted>"},
        // Any other scheme of the header (Basic, Digest, a bare token), its name kept; to the end of
        // the line, which a scheme's parameters may fill.
        {.cues = {"authorization"},
         .pattern = R"((?i)\b((?:Proxy-)?Authorization[ \t]*:[ \t]*(?!Bearer\b)(?:[A-Z][A-Z0-9._~+/-]*[ \t]+(?=\S))?))"
                    R"((?!<redacted>)\S[^\r\n]*)",
         .replacement = "$1<redacted>"},
        // Cookies sent and set, to the end of the line.
        {.cues = {"cookie"},
         .pattern = R"((?i)\b((?:Set-)?Cookie[ \t]*:[ \t]*)(?!<redacted>)\S[^\r\n]*)",
         .replacement = "$1<redacted>"},
        // A bearer credential without its header ("Bearer x"); not the word in a sentence, nor a
        // challenge's parameters ("Bearer realm=").
        {.cues = {"bearer"},
         .pattern = R"(((?i:\bBearer)[ \t]++)(?!<redacted>)(?![A-Za-z0-9_-]++=["']))"
                    R"(([A-Za-z0-9._~+/-]++=*+)(?![A-Za-z0-9._~+/-]))",
         .replacement = "$1<redacted>",
         .accepts = isCredential,
         .group = 2},
        // Quoted names: JSON members, Python's and Ruby's hashes, property lists printed
        // ("password": "x", 'pwd': 'x', "token" => "x"); the value in the name's quotes.
        {.cues = kSecretNameCues,
         .pattern = R"((["'])([^"'\\\n]*+)\1([ \t]*+(?>:|=>|=)[ \t]*+)(?:"(?:[^"\\\n]|\\.)*+"|'(?:[^'\\\n]|\\.)*+')"
                    R"(|[^\s,;{}\[\]"']++))",
         .replacement = "$1$2$1$3$1<redacted>$1",
         .accepts = isSecretName,
         .group = 2},
        // A variable set on its own line, also as a shell or a unit file writes it (indented, after
        // "export" or "declare -x"): the whole rest of the line.
        {.cues = kSecretNameCues,
         .pattern = R"((?im)^([ \t]*(?:(?:export|declare[ \t]+-x|readonly|local)[ \t]+)?)([A-Z][A-Z0-9_]*)[ \t]*=.*$)",
         .replacement = "$1$2=<redacted>",
         .accepts = isSecretName,
         .group = 2},
        // The same set with a blank before the value, as csh and fish do.
        {.cues = kSecretNameCues,
         .pattern = R"((?im)^([ \t]*(?:setenv|set[ \t]+-x)[ \t]+)([A-Z][A-Z0-9_]*)[ \t]+\S.*$)",
         .replacement = "$1$2 <redacted>",
         .accepts = isSecretName,
         .group = 2},
        // A key of YAML and similar files at the start of its line (also as a list item, or quoted),
        // and a header line, also as curl shows it ("> X-Api-Key: v"): the value to the end of the
        // line, the separator as written.
        {.cues = kSecretNameCues,
         .pattern = R"((?m)^([ \t]*+(?:[<>][ \t]*+)?(?:-[ \t]++)?(["']?)([A-Za-z0-9_.-]++)\2[ \t]*+:)([ \t]++))"
                    R"((?!)" +
                    kRedactedValue + R"()\S.*$)",
         .replacement = "$1$4<redacted>",
         .accepts = isSecretName,
         .group = 3},
        // A member of a connection string between two others ("Server=x;Password=p w;"), or at the
        // end of one in quotes: its value may hold blanks, so it runs to the semicolon or quote.
        {.cues = kSecretNameCues,
         .pattern = R"(;([ \t]*+)([A-Za-z][A-Za-z0-9_.-]*+)([ \t]*+=[ \t]*+)(?!)" + kRedactedValue +
                    R"()[^;\r\n"']++(?=[;"']))",
         .replacement = ";$1$2$3<redacted>",
         .accepts = isSecretName,
         .group = 2},
        // An assignment anywhere in a line ("password=x", "access_token: x", "-Dkey.password=x",
        // "?sig=x&"), the separator as written; found from its separator, the name before it.
        {.cues = kSecretNameCues,
         .pattern = R"((?<=(?<![A-Za-z0-9_.-])([A-Za-z0-9_.-]{1,128})[ \t]{0,16})((?>=>|:=|=|:)[ \t]*+)(?!)" +
                    kRedactedValue + R"())" + kAssignedValue,
         .replacement = "$2<redacted>",
         .accepts = isSecretName,
         .group = 1},
        // A command-line option: "--password=x", "--token x" (not a next option).
        {.cues = kSecretNameCues,
         .pattern = R"((--(?<=(?<![A-Za-z0-9_-])--)[A-Za-z0-9][A-Za-z0-9_.-]*+)(=|[ \t]++(?!-))(?!)" + kRedactedValue +
                    R"())" + kAssignedValue,
         .replacement = "$1$2<redacted>",
         .accepts = isSecretName,
         .group = 1},
        // curl's user and password (-u, --user, --proxy-user): the user stays.
        {.cues = {"curl"},
         .pattern = R"(((?i:\bcurl\b)(?:[^ \t\n;&|]|[ \t](?!(?i:curl\b)))*?[ \t])"
                    R"((?:-[uU][ \t]*+|--(?:proxy-)?user(?:[ \t]++|=))["']?[^\s:"']*+:))"
                    R"((?!<redacted>)[^\s"']++)",
         .replacement = "$1<redacted>"},
        // OpenSSL's password arguments given as "pass:x" (not "env:", "file:" or "fd:").
        {.cues = {"pass:"},
         .pattern = R"((-(?<=(?<![A-Za-z0-9_-])-)pass(?:in|out|word)?[ \t]++["']?pass:)(?!<redacted>)[^\s"']++)",
         .replacement = "$1<redacted>"},
        // Tools that take a password after a short option: "-p" of the MySQL and MongoDB clients,
        // sshpass and the container registries' login, "-a" of redis-cli, "-w" of the LDAP tools,
        // "-P" of sqlcmd.
        toolPassword({"sshpass", "mysql", "mariadb", "mongo", "login"},
                     R"(\b(?i:sshpass|mysql(?:dump|admin|import|check|show|pump)?|mariadb|mongo(?:sh)?)\b)"
                     R"(|\b(?i:docker|podman|buildah|skopeo|nerdctl)[ \t]++(?i:login)\b)",
                     "sshpass|mysql[a-z]*+|mariadb|mongo(?:sh)?|docker|podman|buildah|skopeo|nerdctl", "-p"),
        toolPassword({"redis-cli"}, R"(\b(?i:redis-cli)\b)", "redis-cli", "-a"),
        toolPassword({"ldap"}, R"(\b(?i:ldap(?:search|add|modify|delete|whoami|passwd|compare|modrdn|exop))\b)",
                     "ldap[a-z]++", "-w"),
        toolPassword({"sqlcmd"}, R"(\b(?i:sqlcmd)\b)", "sqlcmd", "-P"),
        // htpasswd's password given with -b: its last argument.
        {.cues = {"htpasswd"},
         .pattern =
             R"((?m)((?i:\bhtpasswd\b)(?=(?:[^ \t\n;&|]|[ \t](?!(?i:htpasswd\b)))*[ \t]-[A-Za-z]*b))"
             R"((?:[^ \t\n;&|]|[ \t](?!(?i:htpasswd\b)))*[ \t])(?!<redacted>)(?!-)[^\s;&|]++(?=[ \t]*+(?:$|[;&|])))",
         .replacement = "$1<redacted>"},
        // A .netrc entry's password.
        {.cues = {"password"},
         .pattern = R"((?i)\b((?:machine|default)\b(?:[^ \t\n]|[ \t](?!(?:machine|default)\b))*?[ \t]password[ \t]++))"
                    R"((?!<redacted>)\S++)",
         .replacement = "$1<redacted>"},
        // Mail: an authentication that sends its credentials with the command (SMTP's AUTH, IMAP's
        // AUTHENTICATE), not a server's list of the mechanisms it offers ("250-AUTH PLAIN LOGIN").
        {.cues = {"auth"},
         .pattern = R"((?i)\b(AUTH(?:ENTICATE)?[ \t]++(?:PLAIN|LOGIN|XOAUTH2|OAUTHBEARER)[ \t]++)(?!<redacted>))"
                    R"((?!(?:PLAIN|LOGIN|CRAM-MD5|DIGEST-MD5|XOAUTH2?|OAUTHBEARER|GSSAPI|NTLM|SCRAM-\S*|ANONYMOUS)"
                    R"(|EXTERNAL)\b)[A-Za-z0-9+/]++=*+)",
         .replacement = "$1<redacted>"},
        // A transcript's POP3 or FTP password, and IMAP's LOGIN with its user and password.
        {.cues = {"pass"},
         .pattern = R"((?m)^([ \t]*+(?:C:|>)[ \t]*+PASS[ \t]++)(?!<redacted>)\S.*$)",
         .replacement = "$1<redacted>"},
        {.cues = {"login"},
         .pattern = R"((?m)^([ \t]*+(?:C:|>)[ \t]*+[A-Za-z0-9.]++[ \t]++LOGIN[ \t]++(?:"(?:[^"\\\n]|\\.)*+"|\S++))"
                    R"([ \t]++)(?!<redacted>)\S.*$)",
         .replacement = "$1<redacted>"},
        // An XML element named for a secret: <password>x</password>, <ns:ClientSecret a="b">x</…>;
        // not a property list's <key>, which holds a name (withoutPropertyListSecrets).
        {.cues = kSecretNameCues,
         .pattern = R"(<(?!key>)([A-Za-z_][A-Za-z0-9_.:-]*+)((?:[ \t][^<>\n]*+)?)>[^<\n]++</\1>)",
         .replacement = "<$1$2><redacted></$1>",
         .accepts = isSecretName,
         .group = 1},
        // Tokens that carry their kind in a prefix, wherever they stand: code hosting (GitHub,
        // GitLab), chat (Slack), payment (Stripe, Square, PayPal), cloud and API keys (AWS access
        // keys, Google, OpenAI and Anthropic, Hugging Face, npm, PyPI, Docker Hub, SendGrid,
        // Mailgun, Shopify, DigitalOcean, Vault, Grafana, Atlassian, Linear, Postman, Doppler,
        // age, Databricks, New Relic, Sentry, Tailscale, Supabase, Pulumi, Notion, Mapbox, Figma,
        // RubyGems), and JSON Web Tokens.
        {.cues = {"ghp_",      "gho_",     "ghu_",
                  "ghs_",      "ghr_",     "github_pat_",
                  "glpat-",    "gldt-",    "glrt-",
                  "glptt-",    "glsoat-",  "glcbt-",
                  "glft-",     "glimt-",   "glagent-",
                  "xox",       "xapp-",    "sk_live_",
                  "sk_test_",  "rk_live_", "rk_test_",
                  "whsec_",    "sq0",      "$production$",
                  "akia",      "asia",     "aiza",
                  "ya29.",     "gocspx-",  "sk-",
                  "hf_",       "npm_",     "pypi-",
                  "dckr_pat_", "sg.",      "key-",
                  "shpat_",    "shpca_",   "shppa_",
                  "shpss_",    "_v1_",     "hvs.",
                  "hvb.",      "hvr.",     "glsa_",
                  "glc_",      "atatt3",   "lin_api_",
                  "pmak-",     "dp.",      "age-secret-key-1",
                  "dapi",      "nrak-",    "sntrys_",
                  "sntryu_",   "tskey-",   "sbp_",
                  "pul-",      "secret_",  "ntn_",
                  "sk.eyj",    "figd_",    "rubygems_",
                  "eyj"},
         .pattern =
             R"((?<![A-Za-z0-9_-])(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})"
             R"(|gl(?:pat|dt|rt|ptt|soat|cbt|ft|imt|agent)-[A-Za-z0-9_-]{20,}|xox[abposre]-[A-Za-z0-9-]{10,})"
             R"(|xapp-[0-9]-[A-Za-z0-9-]{10,}|[sr]k_(?:live|test)_[A-Za-z0-9]{10,}|whsec_[A-Za-z0-9+/=]{20,})"
             R"(|sq0(?:atp|csp)-[A-Za-z0-9_-]{20,}|access_token\$production\$[a-z0-9]{16}\$[a-f0-9]{32})"
             R"(|A(?:KIA|SIA)[A-Z0-9]{16}|AIza[0-9A-Za-z_-]{35}|ya29\.[0-9A-Za-z_-]{20,}|GOCSPX-[A-Za-z0-9_-]{20,})"
             R"(|sk-(?:proj-|ant-|svcacct-|admin-)?[A-Za-z0-9_-]{20,}|hf_[A-Za-z0-9]{30,}|npm_[A-Za-z0-9]{36,})"
             R"(|pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}|dckr_pat_[A-Za-z0-9_-]{20,})"
             R"(|SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}|key-[0-9a-f]{32}|shp(?:at|ca|pa|ss)_[A-Fa-f0-9]{32})"
             R"(|do[opr]_v1_[a-f0-9]{64}|hv[sbr]\.[A-Za-z0-9_-]{24,})"
             R"(|glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}|glc_[A-Za-z0-9+/]{32,}={0,2}|ATATT3[A-Za-z0-9_=-]{50,})"
             R"(|lin_api_[A-Za-z0-9]{40}|PMAK-[a-f0-9]{24}-[a-f0-9]{34})"
             R"(|dp\.(?:pt|st|sa|ct|scim|audit)\.[A-Za-z0-9]{40,})"
             R"(|AGE-SECRET-KEY-1[0-9A-Z]{58}|dapi[a-f0-9]{32}|NRAK-[A-Z0-9]{27}|sntry[su]_[A-Za-z0-9+/=_-]{20,})"
             R"(|tskey-(?:auth|api|client|scim|webhook)-[A-Za-z0-9-]{10,}|sbp_[a-f0-9]{40}|pul-[a-f0-9]{40})"
             R"(|secret_[A-Za-z0-9]{43}|ntn_[A-Za-z0-9]{40,}|sk\.eyJ[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{10,})"
             R"(|figd_[A-Za-z0-9_-]{30,}|rubygems_[a-f0-9]{48})"
             R"(|eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]*))",
         .replacement = "<redacted>"},
        // Tokens whose secret follows an identifier (Terraform Cloud's, a Telegram bot's), which
        // stays: found from what stands between them.
        {.cues = {".atlasv1.", ":aa"},
         .pattern = R"(\.atlasv1\.[A-Za-z0-9_=-]{60,}|:AA(?<=[0-9]:AA)[A-Za-z0-9_-]{30,})",
         .replacement = "<redacted>"},
        // Webhooks whose path is their secret: Slack, Discord, Telegram bots.
        {.cues = {"hooks.slack.com/", "/api/webhooks/", "api.telegram.org/bot"},
         .pattern = R"((?i)(hooks\.slack\.com/(?:services|workflows|triggers)/|discord(?:app)?\.com/api/webhooks/)"
                    R"([0-9]++/|api\.telegram\.org/bot)(?!<redacted>)[A-Za-z0-9/_:-]++)",
         .replacement = "$1<redacted>"},
    };

    // The home directory, also as JSON escapes it and percent-encoded; a home of "/" would turn
    // every slash into a user directory.
    if (!homeDirectory.empty() && homeDirectory != "/") {
        rules.push_back({.cues = literalCue(homeDirectory),
                         .pattern = literalPattern(homeDirectory),
                         .replacement = "/Users/<user>"});
        rules.push_back({.cues = homePartCue(homeDirectory),
                         .pattern = homeSpelledWith(homeDirectory, R"(\\/)"),
                         .replacement = R"(\\/Users\\/<user>)"});
        rules.push_back({.cues = homePartCue(homeDirectory),
                         .pattern = homeSpelledWith(homeDirectory, "%2[Ff]"),
                         .replacement = "%2FUsers%2F<user>"});
    }
    // Any user's directory: /Users/<name> and the forms of other systems, /home/<name>,
    // /var/home/<name>, and /root where it begins a path and is a whole name. The escaped forms
    // first: "\/root" holds a "/root" the plain form would take on its own.
    rules.push_back(
        // As JSON writes them, each "/" escaped as "\/"; a name ends where the string does, and
        // keeps the \uXXXX escapes of its letters.
        {.cues = {R"(\/users\/)", R"(\/home\/)", R"(\/root)"},
         .pattern =
             R"(\\/Users\\/(?:[^\\/\s"]|\\u[0-9A-Fa-f]{4})++|(?:\\/var)?\\/home\\/(?:[^\\/\s"]|\\u[0-9A-Fa-f]{4})++|)"
             R"((?<![\w.~+@%/\\-])\\/root(?![\w.~+@%-]))",
         .replacement = R"(\\/Users\\/<user>)"});
    rules.push_back(
        // Percent-encoded, as in a query or a file URL: "%2F" in either case for every "/".
        {.cues = {"%2fusers%2f", "%2fhome%2f", "%2froot"},
         .pattern =
             R"(%2[Ff]Users%2[Ff](?:[^%/\s"]|%(?!2[Ff]))++|(?:%2[Ff]var)?%2[Ff]home%2[Ff](?:[^%/\s"]|%(?!2[Ff]))++|)"
             R"((?<![\w.~+@%/-])%2[Ff]root(?![\w.~+@-]|%(?!2[Ff])))",
         .replacement = "%2FUsers%2F<user>"});
    rules.push_back({.cues = {"/users/", "/home/", "/root"},
                     .pattern = R"(/Users/[^/\s]+|(?:/var)?/home/[^/\s]+|(?<![\w.~+@%/-])/root(?![\w.~+@%-]))",
                     .replacement = "/Users/<user>"});
    // The login name.
    if (!username.empty())
        rules.push_back(
            {.cues = literalCue(username), .pattern = loginNamePattern(username), .replacement = "<username>"});
    return rules;
}

// The steps that span lines, on the whole text, before the rules.
std::string beforeRules(std::string_view text) {
    return withoutPropertyListSecrets(withoutPromptAnswers(withoutPrivateKeys(text)));
}

// The characters of the document's string values.
int64_t documentCharacters(const nlohmann::json& value) {
    if (value.is_string()) return static_cast<int64_t>(value.get_ref<const std::string&>().size()) + 1;
    int64_t characters = 0;
    if (value.is_structured())
        for (const auto& element : value) characters += documentCharacters(element);
    return characters;
}

// Every string value on its own, each with its share of the document's budget (Shares), and again
// that much for its lines should it have several and run out; a member named for a secret loses its
// value, and so do the elements of a list it names, unless they are arrays or objects, whose
// members are looked at in turn. False when the caller stopped it.
bool redactValues(nlohmann::json& value, bounded::Rewriter& rewriter, bounded::Budget& budget, bounded::Shares& shares,
                  bool namedForSecret = false) {
    if (namedForSecret && !value.is_structured()) {
        value = "<redacted>";
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const int64_t characters = static_cast<int64_t>(text.size()) + 1;
        const int64_t allowance = shares.allowance(characters);
        int64_t used = 0;
        auto redacted = rewriter.rewrite(beforeRules(text), budget, allowance, allowance, used);
        if (!redacted) return false;
        shares.spend(characters, used);
        value = std::move(*redacted);
    } else if (value.is_object()) {
        for (auto member : value.items())
            if (!redactValues(member.value(), rewriter, budget, shares,
                              !member.value().is_object() && isSecretName(member.key())))
                return false;
    } else if (value.is_array()) {
        for (auto& element : value)
            if (!redactValues(element, rewriter, budget, shares, namedForSecret)) return false;
    }
    return true;
}

// Without trailing separators, ".", or doubled separators, so that the home matches the paths
// written under it: "/home/alice/" would otherwise take the separator of "/home/alice/x" with it.
std::string normalizedHome(const std::string& home) {
    if (home.empty()) return home;
    std::string normal = std::filesystem::path(home).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// The password database's name and home directory of the effective user; empty when unknown.
std::pair<std::string, std::string> passwdAccount() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return {found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

}  // namespace

DiagnosticsRedactor::DiagnosticsRedactor(std::string username, std::string homeDirectory)
    : username_(std::move(username)), homeDirectory_(normalizedHome(homeDirectory)) {}

DiagnosticsRedactor DiagnosticsRedactor::forCurrentUser() {
    auto [name, home] = passwdAccount();
    if (name.empty())
        for (const char* variable : {"LOGNAME", "USER"})
            if (const char* value = std::getenv(variable); value && *value && name.empty()) name = value;
    // The home the user's programs write into, as they see it.
    if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') home = variable;
    return DiagnosticsRedactor(std::move(name), std::move(home));
}

const std::string& DiagnosticsRedactor::withheldLine() {
    static const std::string text = "<line withheld: it took too long to redact>";
    return text;
}

std::vector<bounded::Rule> DiagnosticsRedactor::rules() const { return redactionRules(username_, homeDirectory_); }

std::string DiagnosticsRedactor::redact(std::string_view text) const { return *redact(text, {}); }

std::optional<std::string> DiagnosticsRedactor::redact(std::string_view text,
                                                       const std::function<bool()>& stopRequested) const {
    // Compiled anew for every text.
    bounded::Rewriter rewriter(rules(), withheldLine());
    return rewriter.rewrite(beforeRules(text), &stopRequested);
}

std::string DiagnosticsRedactor::redactJSONDocument(std::string_view text) const {
    return *redactJSONDocument(text, {});
}

std::optional<std::string> DiagnosticsRedactor::redactJSONDocument(std::string_view text,
                                                                   const std::function<bool()>& stopRequested) const {
    // A document that is not JSON, or nests too deep to walk, is redacted as plain text.
    auto parsed = platform::parseBoundedJSON(text);
    if (!parsed.value) return redact(text, stopRequested);
    bounded::Rewriter rewriter(rules(), withheldLine());
    bounded::Budget budget = bounded::budgetFor(text.size(), &stopRequested);
    bounded::Shares shares(budget.remaining, documentCharacters(*parsed.value));
    // The shares bound what the document spends.
    budget.remaining = bounded::kUnlimited;
    if (!redactValues(*parsed.value, rewriter, budget, shares)) return std::nullopt;
    return diagnosticsJSONText(*parsed.value);
}

}  // namespace velunor
