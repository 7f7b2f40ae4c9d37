#include "app/diagnostics/diagnostics_redactor.h"

#include <pwd.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "app/diagnostics/diagnostics_records.h"
#include "platform/bounded_json.h"

namespace velunor {
namespace {

using icu::UnicodeString;

UnicodeString unicode(std::string_view text) {
    return UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const UnicodeString& text) {
    std::string bytes;
    text.toUTF8String(bytes);
    return bytes;
}

std::unique_ptr<icu::RegexPattern> compiled(const UnicodeString& pattern, uint32_t flags = 0) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> result(icu::RegexPattern::compile(pattern, flags, where, status));
    if (U_FAILURE(status)) return nullptr;
    return result;
}

// What one text (or one JSON document) may spend on all its expressions together, in the matcher's
// steps (ICU's unit of its time limit: some ten thousand operations, a fraction of a millisecond): a
// floor for short texts and a share per character. Ordinary text costs about a twentieth of it;
// an expression that turns quadratic on a long run of matching characters reaches it within a
// second or two for two megabytes, where it would otherwise take hours. The first pass over the
// whole text may spend half of it; should that run out, the rest of the text is redacted again
// piece by piece out of what is left, so the time is bounded however many lines the text has.
constexpr int64_t kBaseSteps = 2000;
constexpr int64_t kCharactersPerStep = 256;
// What one piece (a line, a run of short lines or a value of a document) may spend at most, of
// what the pieces before it left unspent, beyond its own share (Shares below): enough for a costly
// but finite line to get through.
constexpr int64_t kPieceBaseSteps = 128;
constexpr int64_t kPieceCharactersPerStep = 2 * kCharactersPerStep;
// The matcher counts its steps only in blocks of some ten thousand operations, so a cost spread
// thinly over very many short lines would go uncounted: short lines are taken together, in runs of
// up to this many characters, and only the lines of a run that runs out one by one.
constexpr int32_t kShortLineCharacters = 512;
constexpr int32_t kRunCharacters = 16384;

int64_t pieceSteps(int64_t characters) { return kPieceBaseSteps + characters / kPieceCharactersPerStep; }

struct Budget {
    int64_t remaining;  // for the whole text
    const std::function<bool()>* stopRequested;
    int64_t piece = 0;     // for what is being redacted now
    bool stopped = false;  // the caller asked to stop, rather than the time running out
};

// No limit of the whole text: once it is redacted piece by piece, the shares bound what it spends.
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max() / 2;

// What the pieces of a text (or the values of a document) may spend, so that a few costly pieces
// never use up what the ordinary ones need: each piece has its own share of the steps, in
// proportion to its characters, that no other piece can take; above it, it may use what the pieces
// before it left unspent, up to pieceSteps() of its length. What a piece takes beyond its share
// (a piece whose share is under one step still runs, as long as the matcher counts nothing of it)
// is paid back only out of what later pieces leave, never out of their shares. A piece that runs
// out is withheld; the whole spends at most its steps, and one step for each piece that ran out
// on less than one.
class Shares {
public:
    Shares(int64_t steps, int64_t characters)
        : rate_(std::max<int64_t>(steps, 0) * kUnit / std::max<int64_t>(characters, 1)) {}

    // In steps, at least one.
    int64_t allowance(int64_t characters) const {
        const int64_t own = rate_ * characters;
        const int64_t most = std::max(own, pieceSteps(characters) * kUnit);
        return std::max<int64_t>(1, std::min(own + std::max<int64_t>(surplus_, 0), most) / kUnit);
    }
    void spend(int64_t characters, int64_t steps) { surplus_ += rate_ * characters - steps * kUnit; }

private:
    static constexpr int64_t kUnit = int64_t{1} << 20;  // shares are kept in fractions of a step
    int64_t rate_;          // per character
    int64_t surplus_ = 0;  // left unspent by the pieces so far; below 0 while what was taken beyond is owed
};

UBool spendStep(const void* context, int32_t /*steps*/) {
    auto* budget = static_cast<Budget*>(const_cast<void*>(context));
    if (budget->stopRequested && *budget->stopRequested && (*budget->stopRequested)()) budget->stopped = true;
    return !budget->stopped && --budget->remaining > 0 && --budget->piece > 0;
}

// The expressions of one redaction, compiled once and matched against text after text.
class Expression {
public:
    Expression(const UnicodeString& pattern, uint32_t flags = 0) : pattern_(compiled(pattern, flags)) {
        if (!pattern_) return;
        UErrorCode status = U_ZERO_ERROR;
        matcher_.reset(pattern_->matcher(status));
        if (U_FAILURE(status)) matcher_.reset();
    }
    Expression(const char* pattern, uint32_t flags = 0) : Expression(UnicodeString::fromUTF8(pattern), flags) {}
    Expression(const std::string& pattern) : Expression(UnicodeString::fromUTF8(pattern)) {}
    // One that changes nothing.
    Expression() = default;

    // A pattern that does not compile changes nothing.
    bool usable() const { return matcher_ != nullptr; }

    // Prepares a search of `text`, which must outlive it, under the budget.
    bool start(const UnicodeString& text, Budget& budget) {
        if (budget.remaining <= 0 || budget.piece <= 0) return false;
        UErrorCode status = U_ZERO_ERROR;
        matcher_->reset(text);
        matcher_->setMatchCallback(spendStep, &budget, status);
        return U_SUCCESS(status);
    }
    icu::RegexMatcher& matcher() { return *matcher_; }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

// Every match replaced in one pass by an ICU template ($1 for the first group). False when the
// budget ran out (or the caller stopped it) before the end: the text is then not to be used.
bool replaceAll(UnicodeString& text, Expression& expression, const UnicodeString& replacement, Budget& budget) {
    if (!expression.usable()) return true;
    if (!expression.start(text, budget)) return false;
    auto& matcher = expression.matcher();
    UErrorCode status = U_ZERO_ERROR;
    UnicodeString result;
    bool replaced = false;
    while (matcher.find(status) && U_SUCCESS(status)) {
        matcher.appendReplacement(result, replacement, status);
        if (U_FAILURE(status)) break;
        replaced = true;
    }
    if (U_FAILURE(status)) return false;
    if (!replaced) return true;
    matcher.appendTail(result);
    text = std::move(result);
    return true;
}

// The URL without "user:password@", query and fragment. The match always starts with a scheme and
// "://"; the authority runs to the first "/", "?" or "#", and a query or fragment starts at the first
// "?" or "#" after it (RFC 3986, appendix B), so any text can be taken apart this way.
std::string strippedURL(std::string_view url) {
    const size_t authorityStart = url.find("://") + 3;
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view path = url.substr(authorityEnd);
    path = path.substr(0, path.find_first_of("?#"));
    std::string result(url.substr(0, authorityStart));
    result.append(authority);
    result.append(path);
    return result;
}

// Every http(s) URL loses its user information, query and fragment. The matches do not overlap, so
// the text is rebuilt in one pass from the front: the same as replacing them from the last to the
// first, without moving the rest of the text each time.
bool redactURLs(UnicodeString& text, Expression& expression, Budget& budget) {
    if (!expression.usable()) return true;
    if (!expression.start(text, budget)) return false;
    auto& matcher = expression.matcher();
    UErrorCode status = U_ZERO_ERROR;
    UnicodeString result;
    int32_t copied = 0;
    while (matcher.find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher.start(status);
        const int32_t end = matcher.end(status);
        if (U_FAILURE(status)) return false;
        UnicodeString match;
        text.extract(start, end - start, match);
        result.append(text, copied, start - copied);
        result.append(unicode(strippedURL(utf8(match))));
        copied = end;
    }
    if (U_FAILURE(status)) return false;
    result.append(text, copied, text.length() - copied);
    text = std::move(result);
    return true;
}

// An expression matching exactly the given text, every character escaped.
std::string literalPattern(const std::string& text) {
    std::string pattern;
    const UnicodeString characters = unicode(text);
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

UnicodeString loginNamePattern(const std::string& name) {
    const std::string literal = literalPattern(name);
    if (unicode(name).countChar32() >= kShortestNameReplacedEverywhere) return UnicodeString::fromUTF8(literal);
    constexpr const char* kWordCharacter = "[\\p{L}\\p{M}\\p{N}_]";
    return UnicodeString::fromUTF8(std::string("(?<!") + kWordCharacter + ")" + literal + "(?!" + kWordCharacter + ")");
}

// Any user's home: /Users/<name> and the forms of other systems, /home/<name>, /var/home/<name>,
// and /root where it begins a path and is a whole name.
constexpr const char* kUserDirectoriesPattern =
    "/Users/[^/\\s]+|(?:/var)?/home/[^/\\s]+|(?<![\\w.~+@%/-])/root(?![\\w.~+@%-])";

// The same directories as JSON writes them, each "/" escaped as "\/"; a name ends where the string
// does, and keeps the \uXXXX escapes of its letters.
constexpr const char* kEscapedUserDirectoriesPattern =
    R"(\\/Users\\/(?:[^\\/\s"]|\\u[0-9A-Fa-f]{4})++|(?:\\/var)?\\/home\\/(?:[^\\/\s"]|\\u[0-9A-Fa-f]{4})++|)"
    R"((?<![\w.~+@%/\\-])\\/root(?![\w.~+@%-]))";

// And percent-encoded, as in a query or a file URL: "%2F" in either case for every "/".
constexpr const char* kPercentEncodedUserDirectoriesPattern =
    R"(%2[Ff]Users%2[Ff](?:[^%/\s"]|%(?!2[Ff]))++|(?:%2[Ff]var)?%2[Ff]home%2[Ff](?:[^%/\s"]|%(?!2[Ff]))++|)"
    R"((?<![\w.~+@%/-])%2[Ff]root(?![\w.~+@-]|%(?!2[Ff])))";

// The home's own path with every "/" spelled as `separator` (an expression), every other
// character literally.
UnicodeString homeSpelledWith(const std::string& home, const char* separator) {
    std::string pattern;
    for (size_t start = 0;;) {
        const size_t slash = home.find('/', start);
        pattern += literalPattern(home.substr(start, slash - start));
        if (slash == std::string::npos) break;
        pattern += separator;
        start = slash + 1;
    }
    return UnicodeString::fromUTF8(pattern);
}

// The words that the usual defaults of error-reporting tools scrub from names, a plural too. They
// count as one segment of a name whose segments "_", "-" and "." divide (db_password, x-auth-token,
// Session.ID), not inside a longer word (keyboard, tokenizer, passwordless).
constexpr const char* kScrubbedWord =
    "(?:password|passwd|pwd|secret|token|api[_-]?key|auth|credentials?|private[_-]?key|session|cookie)s?";
// A command-line option whose name ends in the word (--password, --db-password, --api_key).
const std::string kScrubbedOption = std::string("--(?:[A-Z0-9]+[_-])*") + kScrubbedWord;
// A value: quoted (with its quotes) or up to a blank, a comma, a semicolon or an ampersand.
constexpr const char* kAssignedValue = R"(("(?:[^"\\\r\n]|\\.)*+"|'[^'\r\n]*+'|[^\s,;&"']++))";
// Tools that take a password after "-p": the MySQL and MariaDB clients, sshpass.
constexpr const char* kPasswordTools =
    "sshpass|mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mysqlshow|mysqlpump|mariadb";

// Private key blocks of PEM and OpenPGP armour: a BEGIN line whose label holds PRIVATE KEY, up to
// its END line. The contents between them become <redacted>; the BEGIN and END lines, and the line
// breaks after the one and before the other, stay. A block without its END line loses everything
// after its BEGIN line. Plain searches, in time linear in the text: no expression is involved, so
// the block is removed whole before the text is ever split into pieces.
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
    const size_t blanks = body.size() - (body.find_last_not_of(" \t") == std::string_view::npos
                                             ? 0
                                             : body.find_last_not_of(" \t") + 1);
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
        if (label.find("PRIVATE KEY") == std::string_view::npos || label.find_first_of("\r\n") != std::string_view::npos) {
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

// The names the secret steps take for secrets, as a JSON object's member names them: any name of
// letters, digits, "_" and "-" holding one of the words. The lookahead finds the word and the run is
// then taken whole, so a long run costs one pass rather than one for every word in it.
constexpr const char* kSecretMemberName = R"((?=[A-Z0-9_-]*(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL))[A-Z0-9_-]++)";

// The redaction's steps, compiled anew for every call and then run on the whole text, or line by
// line.
class Redaction {
public:
    Redaction(const std::string& username, const std::string& homeDirectory)
        : urls_("https?://[^\\s<>]+", UREGEX_CASE_INSENSITIVE),
          // The password of a URL of any other scheme (smb://bob:pw@nas/share), its user kept. Found
          // from its "://", which the matcher looks for as it looks for a word.
          urlPassword_(R"((?i)(://[^\s/?#@:]*+:)(?!<redacted>@)[^\s/?#@]++(@))"),
          email_("(?i)\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b"),
          bearer_("(?i)\\b(Authorization\\s*:\\s*Bearer)\\s+[^\\s]+"),
          // Any other scheme of the header (Basic, Digest, a bare token), its name kept; to the end
          // of the line, which a scheme's parameters may fill.
          authorization_(
              R"((?i)\b((?:Proxy-)?Authorization[ \t]*:[ \t]*(?!Bearer\b)(?:[A-Z][A-Z0-9._~+/-]*[ \t]+(?=\S))?))"
              R"((?!<redacted>)\S[^\r\n]*)"),
          // Cookies sent and set, to the end of the line.
          cookie_(R"((?i)\b((?:Set-)?Cookie[ \t]*:[ \t]*)(?!<redacted>)\S[^\r\n]*)"),
          token_(
              "(?i)\\b((?:activation|claim|access|refresh)[_-]?token|api[_-]?key|webhook[_-]?secret)\\s*[:=]\\s*"
              "[^\\s,;]+"),
          // Also as a shell or a unit file writes it: indented, or after "export" or "declare -x". A
          // name that starts with the word counts too (PASSWORD, TOKEN_FILE), unless the word runs
          // on into another (KEYBOARD).
          secret_(
              "(?im)^([ \\t]*(?:(?:export|declare[ \\t]+-x)[ \\t]+)?(?:[A-Z][A-Z0-9_]*(?:KEY|TOKEN|SECRET|PASSWORD|"
              "CREDENTIAL)|(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)S?(?![A-Z]))[A-Z0-9_]*)\\s*=\\s*.*$"),
          // The same variables set with a blank before the value, as csh and fish do.
          shellSecret_(
              R"((?im)^([ \t]*(?:setenv|set[ \t]+-x)[ \t]+(?=[A-Z][A-Z0-9_]*(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL))"
              R"(|(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)S?(?![A-Z])))"
              R"([A-Z][A-Z0-9_]*+)[ \t]+.*$)"),
          // And as JSON writes them: the quoted name, ":" and a quoted or bare value.
          jsonSecret_(std::string(R"((?i)(")") + kSecretMemberName +
                      R"("\s*:\s*)(?:"(?:[^"\\\n]|\\.)*+"|[^\s,;{}\[\]"]++))"),
          // A key of YAML and of similar files, at the start of its line (also as a list item, or
          // quoted): "password: x", "db_password: x"; the value to the end of the line.
          // The line is looked at as a key first (one name, a colon, a blank), and only then for the
          // word in the name, so that an ordinary line costs one scan of its start.
          yamlSecret_(std::string(R"((?im)^([ \t]*+(?:-[ \t]++)?(["']?)(?=[A-Z0-9_.-]++\2[ \t]*+:[ \t]))") +
                      R"((?=(?:[A-Z0-9]++[_.-])*?)" + kScrubbedWord + R"((?![A-Z0-9]))[A-Z0-9_.-]++\2[ \t]*+:))" +
                      R"([ \t]++(?!<redacted>[ \t]*$)\S[^\r\n]*)"),
          // An assignment anywhere in a line: "password=x", "session_id = 'x'"; found from the word,
          // and what stands before it in the name stays as it is.
          assignedSecret_(std::string(R"((?i)(?<![A-Z0-9])()") + kScrubbedWord +
                          R"((?:[_.-][A-Z0-9]++)*+)([ \t]*+=[ \t]*+)(?!<redacted>))" + kAssignedValue),
          // A command-line option: "--password=x", "--token x" (not a next option).
          optionSecret_(std::string(R"((?i)(?<![\w-])()") + kScrubbedOption +
                        R"()(=(?!<redacted>)|[ \t]+(?!-|<redacted>)))" + kAssignedValue),
          // "-p x" or "-px" after a tool that takes a password so; the letter in that case only.
          toolPassword_(std::string(R"(((?i:\b(?:)") + kPasswordTools +
                        R"()\b)[^\r\n]*?[ \t]-p)([ \t]*)(?!-)(?!<redacted>)(\S+))"),
          // A home of "/" would turn every slash into a user directory.
          home_(homeDirectory.empty() || homeDirectory == "/"
                    ? Expression()
                    : Expression(UnicodeString::fromUTF8(literalPattern(homeDirectory)))),
          escapedHome_(homeDirectory.empty() || homeDirectory == "/"
                           ? Expression()
                           : Expression(homeSpelledWith(homeDirectory, R"(\\/)"))),
          percentEncodedHome_(homeDirectory.empty() || homeDirectory == "/"
                                  ? Expression()
                                  : Expression(homeSpelledWith(homeDirectory, "%2[Ff]"))),
          users_(kUserDirectoriesPattern),
          escapedUsers_(kEscapedUserDirectoriesPattern),
          percentEncodedUsers_(kPercentEncodedUserDirectoriesPattern),
          login_(username.empty() ? Expression() : Expression(loginNamePattern(username))),
          memberName_(std::string("(?i)^") + kSecretMemberName + "$") {}

    // False when the budget ran out, or the caller stopped it, before every step had run; `steps`
    // is what this text may spend of the budget, `used` what it spent.
    bool apply(UnicodeString& text, Budget& budget, int64_t steps, bool urlsOnly, int64_t& used) {
        budget.piece = steps;
        const bool done = applySteps(text, budget, urlsOnly);
        used = steps - std::max<int64_t>(budget.piece, 0);
        return done;
    }

    // The steps in their order: the first eight (URLs, e-mail addresses, bearer
    // credentials, token and key assignments, secret-named variables, home, user directories, login
    // name), each followed by the forms that widen it.
    bool applySteps(UnicodeString& text, Budget& budget, bool urlsOnly) {
        if (urlsOnly) return redactURLs(text, urls_, budget);
        return redactURLs(text, urls_, budget) && replaceAll(text, urlPassword_, kURLPassword, budget) &&
               replaceAll(text, email_, kEmail, budget) && replaceAll(text, bearer_, kBearer, budget) &&
               replaceAll(text, authorization_, kHeaderValue, budget) &&
               replaceAll(text, cookie_, kHeaderValue, budget) && replaceAll(text, token_, kAssignment, budget) &&
               replaceAll(text, secret_, kAssignment, budget) &&
               replaceAll(text, shellSecret_, kShellAssignment, budget) &&
               replaceAll(text, jsonSecret_, kJSONMember, budget) &&
               replaceAll(text, yamlSecret_, kShellAssignment, budget) &&
               replaceAll(text, assignedSecret_, kKeptSeparator, budget) &&
               replaceAll(text, optionSecret_, kKeptSeparator, budget) &&
               replaceAll(text, toolPassword_, kKeptSeparator, budget) && replaceAll(text, home_, kUserDirectory, budget) &&
               replaceAll(text, escapedHome_, kEscapedUserDirectory, budget) &&
               replaceAll(text, percentEncodedHome_, kPercentEncodedUserDirectory, budget) &&
               // The escaped forms first: "\/root" holds a "/root" the plain form would take on its own.
               replaceAll(text, escapedUsers_, kEscapedUserDirectory, budget) &&
               replaceAll(text, percentEncodedUsers_, kPercentEncodedUserDirectory, budget) &&
               replaceAll(text, users_, kUserDirectory, budget) && replaceAll(text, login_, kUsername, budget);
    }

    // Whether a JSON object's member of this name holds a secret; none when the budget ran out.
    // `steps` is what it may spend, `used` what it spent.
    std::optional<bool> isSecretMember(const std::string& name, Budget& budget, int64_t steps, int64_t& used) {
        if (!memberName_.usable()) return false;
        const UnicodeString text = unicode(name);
        budget.piece = steps;
        if (!memberName_.start(text, budget)) return std::nullopt;
        UErrorCode status = U_ZERO_ERROR;
        const bool secret = memberName_.matcher().matches(status);
        used = steps - std::max<int64_t>(budget.piece, 0);
        if (U_FAILURE(status)) return std::nullopt;
        return secret;
    }

    inline static const std::string kRedacted = "<redacted>";

private:
    inline static const UnicodeString kEmail = UnicodeString::fromUTF8("<email>");
    inline static const UnicodeString kBearer = UnicodeString::fromUTF8("$1 <redacted>");
    inline static const UnicodeString kAssignment = UnicodeString::fromUTF8("$1=<redacted>");
    inline static const UnicodeString kShellAssignment = UnicodeString::fromUTF8("$1 <redacted>");
    inline static const UnicodeString kJSONMember = UnicodeString::fromUTF8("$1\"<redacted>\"");
    inline static const UnicodeString kURLPassword = UnicodeString::fromUTF8("$1<redacted>$2");
    inline static const UnicodeString kHeaderValue = UnicodeString::fromUTF8("$1<redacted>");
    inline static const UnicodeString kKeptSeparator = UnicodeString::fromUTF8("$1$2<redacted>");
    inline static const UnicodeString kUserDirectory = UnicodeString::fromUTF8("/Users/<user>");
    inline static const UnicodeString kEscapedUserDirectory = UnicodeString::fromUTF8(R"(\\/Users\\/<user>)");
    inline static const UnicodeString kPercentEncodedUserDirectory = UnicodeString::fromUTF8("%2FUsers%2F<user>");
    inline static const UnicodeString kUsername = UnicodeString::fromUTF8("<username>");

    Expression urls_, urlPassword_, email_, bearer_, authorization_, cookie_, token_, secret_, shellSecret_,
        jsonSecret_, yamlSecret_, assignedSecret_, optionSecret_, toolPassword_, home_, escapedHome_,
        percentEncodedHome_, users_, escapedUsers_, percentEncodedUsers_, login_, memberName_;
};

bool stopRequested(const std::function<bool()>* stop) { return stop && *stop && (*stop)(); }

// The whole budget of a text, or of a document, of this many bytes.
Budget budgetFor(size_t bytes, const std::function<bool()>* stop) {
    return Budget{kBaseSteps + static_cast<int64_t>(bytes) / kCharactersPerStep, stop};
}

int32_t lineEnd(const UnicodeString& text, int32_t from) {
    const int32_t end = text.indexOf(u'\n', from);
    return end < 0 ? text.length() : end;
}

// Appends the lines whole[from, to) redacted within `steps`, adding what it spent to `spent`. One
// line runs with all of them and is withheld should they run out. Several try themselves whole
// with half; should that run out, they split at the line break nearest their middle, and each half
// goes the same way with its share of what is left. A part that has nothing left is withheld: a
// costly short line withholds a neighbourhood of its run no larger than its share could look at,
// and the parts tried are never more than three for each step spent, so the work the matcher does
// not count (it counts in blocks of some ten thousand operations) stays bounded too. False when the
// caller stopped it.
bool redactLines(Redaction& redaction, const UnicodeString& whole, int32_t from, int32_t to, bool urlsOnly,
                 Budget& budget, int64_t steps, std::string& result, int64_t& spent) {
    if (steps <= 0) {
        // Withheld line by line, so that the text keeps its lines.
        for (int32_t start = from;;) {
            const int32_t end = std::min(lineEnd(whole, start), to);
            result += DiagnosticsRedactor::withheldLine();
            if (end == to) return true;
            result += '\n';
            start = end + 1;
        }
    }
    if (stopRequested(budget.stopRequested)) return false;
    UnicodeString part(whole, from, to - from);
    const int32_t firstBreak = part.indexOf(u'\n');
    int64_t used = 0;
    const bool done =
        redaction.apply(part, budget, firstBreak < 0 ? steps : std::max<int64_t>(1, steps / 2), urlsOnly, used);
    spent += used;
    if (done) {
        result += utf8(part);
        return true;
    }
    if (budget.stopped) return false;
    if (firstBreak < 0) {
        result += DiagnosticsRedactor::withheldLine();
        return true;
    }
    // The line break nearest the middle: the last one before it, or else the first one after it.
    const int32_t middle = from + (to - from) / 2;
    int32_t split = whole.lastIndexOf(u'\n', from, middle - from + 1);
    if (split < 0) split = from + firstBreak;
    const int64_t left = steps - used;
    const int64_t firstShare = left * (split - from) / std::max<int32_t>(1, to - from);
    int64_t firstSpent = 0;
    if (!redactLines(redaction, whole, from, split, urlsOnly, budget, firstShare, result, firstSpent)) return false;
    spent += firstSpent;
    result += '\n';
    return redactLines(redaction, whole, split + 1, to, urlsOnly, budget, left - firstSpent, result, spent);
}

// Appends whole[from, to) redacted as one piece of `characters` (its line feed counted), within its
// allowance from `shares` (a long line, or a run of short ones, see redactLines). False when the
// caller stopped it.
bool redactPiece(Redaction& redaction, const UnicodeString& whole, int32_t from, int32_t to, bool urlsOnly,
                 Budget& budget, Shares& shares, int64_t characters, std::string& result, int64_t& spent) {
    int64_t used = 0;
    if (!redactLines(redaction, whole, from, to, urlsOnly, budget, shares.allowance(characters), result, used))
        return false;
    spent += used;
    shares.spend(characters, used);
    return true;
}

// The steps on the whole text, as one pass each, spending at most `firstPassSteps`. Should that run
// out, the text is redacted again piece by piece, each a long line or a run of short ones, out of
// `laterSteps` shared among them in proportion to their lengths (Shares): one line of hostile text
// costs little more than itself, and however many there are, and wherever they stand, every other
// line keeps its share. Private key blocks go first, before the text is ever split. `used` grows by
// what it spent. None when the caller stopped it.
std::optional<std::string> redactText(Redaction& redaction, std::string_view input, bool urlsOnly, Budget& budget,
                                      int64_t firstPassSteps, int64_t laterSteps, int64_t& used) {
    if (stopRequested(budget.stopRequested)) return std::nullopt;
    const UnicodeString whole = unicode(urlsOnly ? std::string(input) : withoutPrivateKeys(input));
    UnicodeString attempt = whole;
    int64_t firstUsed = 0;
    const bool done = redaction.apply(attempt, budget, firstPassSteps, urlsOnly, firstUsed);
    used += firstUsed;
    if (done) return utf8(attempt);
    if (budget.stopped) return std::nullopt;
    if (whole.indexOf(u'\n') < 0) return DiagnosticsRedactor::withheldLine();  // it was one line

    // From here the shares bound what the text spends.
    const int64_t remaining = budget.remaining;
    budget.remaining = kUnlimited;
    Shares shares(laterSteps, whole.length() + 1);
    std::string result;
    std::optional<std::string> outcome;
    for (int32_t start = 0;;) {
        if (stopRequested(budget.stopRequested)) break;
        int32_t end = lineEnd(whole, start);
        if (end - start < kShortLineCharacters) {
            while (end < whole.length()) {
                const int32_t next = lineEnd(whole, end + 1);
                if (next - (end + 1) >= kShortLineCharacters || next - start > kRunCharacters) break;
                end = next;
            }
        }
        if (!redactPiece(redaction, whole, start, end, urlsOnly, budget, shares, end - start + 1, result, used)) break;
        if (end == whole.length()) {
            outcome = std::move(result);
            break;
        }
        result += '\n';
        start = end + 1;
    }
    budget.remaining = remaining;
    return outcome;
}

// A text with a budget of its own: half of it for the first pass, the rest for the pieces.
std::optional<std::string> redactText(Redaction& redaction, std::string_view input, bool urlsOnly,
                                      const std::function<bool()>* stop) {
    Budget budget = budgetFor(input.size(), stop);
    const int64_t steps = budget.remaining;
    int64_t used = 0;
    return redactText(redaction, input, urlsOnly, budget, steps / 2, steps - steps / 2, used);
}

// The characters of the document's texts: its string values, and the names of its members that
// hold no array or object.
int64_t documentCharacters(const nlohmann::json& value) {
    if (value.is_string()) return static_cast<int64_t>(value.get_ref<const std::string&>().size()) + 1;
    int64_t characters = 0;
    if (value.is_object()) {
        for (const auto& member : value.items()) {
            if (!member.value().is_structured()) characters += static_cast<int64_t>(member.key().size()) + 1;
            characters += documentCharacters(member.value());
        }
    } else if (value.is_array()) {
        for (const auto& element : value) characters += documentCharacters(element);
    }
    return characters;
}

// Every string value on its own, each with its share of the document's budget (Shares), and again
// that much for its lines should it have several and run out; a member named for a secret loses its
// value, unless that is an array or object, whose members are looked at in turn. False when the
// caller stopped it.
bool redactValues(nlohmann::json& value, Redaction& redaction, Budget& budget, Shares& shares) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const int64_t characters = static_cast<int64_t>(text.size()) + 1;
        const int64_t allowance = shares.allowance(characters);
        int64_t used = 0;
        auto redacted = redactText(redaction, text, false, budget, allowance, allowance, used);
        if (!redacted) return false;
        shares.spend(characters, used);
        value = std::move(*redacted);
    } else if (value.is_object()) {
        for (auto member : value.items()) {
            if (!member.value().is_structured()) {
                const int64_t characters = static_cast<int64_t>(member.key().size()) + 1;
                int64_t used = 0;
                const auto secret = redaction.isSecretMember(member.key(), budget, shares.allowance(characters), used);
                shares.spend(characters, used);
                if (budget.stopped) return false;
                // A name that could not be read in time counts as a secret's.
                if (!secret || *secret) {
                    member.value() = Redaction::kRedacted;
                    continue;
                }
            }
            if (!redactValues(member.value(), redaction, budget, shares)) return false;
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            if (!redactValues(element, redaction, budget, shares)) return false;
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

std::string DiagnosticsRedactor::redactURLs(std::string_view text) const {
    Redaction redaction(username_, homeDirectory_);
    return *redactText(redaction, text, true, nullptr);
}

std::string DiagnosticsRedactor::redact(std::string_view text) const { return *redact(text, {}); }

std::optional<std::string> DiagnosticsRedactor::redact(std::string_view text,
                                                       const std::function<bool()>& stopRequested) const {
    // Compiled anew for every text.
    Redaction redaction(username_, homeDirectory_);
    return redactText(redaction, text, false, &stopRequested);
}

std::string DiagnosticsRedactor::redactJSONDocument(std::string_view text) const {
    return *redactJSONDocument(text, {});
}

std::optional<std::string> DiagnosticsRedactor::redactJSONDocument(std::string_view text,
                                                                   const std::function<bool()>& stopRequested) const {
    // A document that is not JSON, or nests too deep to walk, is redacted as plain text.
    auto parsed = platform::parseBoundedJSON(text);
    if (!parsed.value) return redact(text, stopRequested);
    Redaction redaction(username_, homeDirectory_);
    Budget budget = budgetFor(text.size(), &stopRequested);
    Shares shares(budget.remaining, documentCharacters(*parsed.value));
    // The shares bound what the document spends.
    budget.remaining = kUnlimited;
    if (!redactValues(*parsed.value, redaction, budget, shares)) return std::nullopt;
    return diagnosticsJSONText(*parsed.value);
}

}  // namespace velunor
