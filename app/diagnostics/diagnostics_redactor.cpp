#include "app/diagnostics/diagnostics_redactor.h"

#include <pwd.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// What one text may spend on all its expressions together, in the matcher's steps (ICU's unit of
// its time limit: some ten thousand operations, a fraction of a millisecond): a floor for short
// texts and a share per character. Ordinary text costs a small part of it; an expression that turns
// quadratic on a long run of matching characters reaches it within about a second for a line of
// two megabytes, where it would otherwise take hours.
constexpr int64_t kBaseSteps = 2000;
constexpr int64_t kCharactersPerStep = 128;

struct Budget {
    int64_t remaining;
    const std::function<bool()>* stopRequested;
    bool stopped = false;  // the caller asked to stop, rather than the time running out
};

UBool spendStep(const void* context, int32_t /*steps*/) {
    auto* budget = static_cast<Budget*>(const_cast<void*>(context));
    if (budget->stopRequested && *budget->stopRequested && (*budget->stopRequested)()) budget->stopped = true;
    return !budget->stopped && --budget->remaining > 0;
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
    // One that changes nothing.
    Expression() = default;

    // A pattern that does not compile changes nothing.
    bool usable() const { return matcher_ != nullptr; }

    // Prepares a search of `text`, which must outlive it, under the budget.
    bool start(const UnicodeString& text, Budget& budget) {
        if (budget.remaining <= 0) return false;  // a limit of 0 would be none
        UErrorCode status = U_ZERO_ERROR;
        matcher_->reset(text);
        matcher_->setTimeLimit(static_cast<int32_t>(std::min<int64_t>(budget.remaining, INT32_MAX)), status);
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

// The redaction's steps, compiled anew for every call and then run on the whole text, or line by
// line.
class Redaction {
public:
    Redaction(const std::string& username, const std::string& homeDirectory)
        : urls_("https?://[^\\s<>]+", UREGEX_CASE_INSENSITIVE),
          email_("(?i)\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b"),
          bearer_("(?i)\\b(Authorization\\s*:\\s*Bearer)\\s+[^\\s]+"),
          token_(
              "(?i)\\b((?:activation|claim|access|refresh)[_-]?token|api[_-]?key|webhook[_-]?secret)\\s*[:=]\\s*"
              "[^\\s,;]+"),
          // Also as a shell or a unit file writes it: indented, or after "export".
          secret_(
              "(?im)^([ \\t]*(?:export[ \\t]+)?[A-Z][A-Z0-9_]*(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)[A-Z0-9_]*)"
              "\\s*=\\s*.*$"),
          // A home of "/" would turn every slash into a user directory.
          home_(homeDirectory.empty() || homeDirectory == "/"
                    ? Expression()
                    : Expression(UnicodeString::fromUTF8(literalPattern(homeDirectory)))),
          users_(kUserDirectoriesPattern),
          login_(username.empty() ? Expression() : Expression(loginNamePattern(username))) {}

    // False when the budget ran out, or the caller stopped it, before every step had run.
    bool apply(UnicodeString& text, Budget& budget, bool urlsOnly) {
        if (urlsOnly) return redactURLs(text, urls_, budget);
        return redactURLs(text, urls_, budget) && replaceAll(text, email_, kEmail, budget) &&
               replaceAll(text, bearer_, kBearer, budget) && replaceAll(text, token_, kAssignment, budget) &&
               replaceAll(text, secret_, kAssignment, budget) && replaceAll(text, home_, kUserDirectory, budget) &&
               replaceAll(text, users_, kUserDirectory, budget) && replaceAll(text, login_, kUsername, budget);
    }

private:
    inline static const UnicodeString kEmail = UnicodeString::fromUTF8("<email>");
    inline static const UnicodeString kBearer = UnicodeString::fromUTF8("$1 <redacted>");
    inline static const UnicodeString kAssignment = UnicodeString::fromUTF8("$1=<redacted>");
    inline static const UnicodeString kUserDirectory = UnicodeString::fromUTF8("/Users/<user>");
    inline static const UnicodeString kUsername = UnicodeString::fromUTF8("<username>");

    Expression urls_, email_, bearer_, token_, secret_, home_, users_, login_;
};

int64_t budgetFor(const UnicodeString& text) { return kBaseSteps + text.length() / kCharactersPerStep; }

bool stopRequested(const std::function<bool()>* stop) { return stop && *stop && (*stop)(); }

// The steps on the whole text, as one pass each. Should that run out of time, each line is redacted
// on its own with a time limit of its own, and a line that runs out is withheld: one line of
// hostile text costs only itself. None when the caller stopped it.
std::optional<std::string> redactText(Redaction& redaction, std::string_view input, bool urlsOnly,
                                      const std::function<bool()>* stop) {
    if (stopRequested(stop)) return std::nullopt;
    const UnicodeString whole = unicode(input);
    UnicodeString attempt = whole;
    Budget budget{budgetFor(whole), stop};
    if (redaction.apply(attempt, budget, urlsOnly)) return utf8(attempt);
    if (budget.stopped) return std::nullopt;
    if (whole.indexOf(u'\n') < 0) return DiagnosticsRedactor::withheldLine();  // it was one line

    std::string result;
    for (int32_t start = 0;;) {
        if (stopRequested(stop)) return std::nullopt;
        int32_t end = whole.indexOf(u'\n', start);
        if (end < 0) end = whole.length();
        UnicodeString line(whole, start, end - start);
        Budget lineBudget{budgetFor(line), stop};
        if (redaction.apply(line, lineBudget, urlsOnly)) {
            result += utf8(line);
        } else if (lineBudget.stopped) {
            return std::nullopt;
        } else {
            result += DiagnosticsRedactor::withheldLine();
        }
        if (end == whole.length()) break;
        result += '\n';
        start = end + 1;
    }
    return result;
}

// False when the caller stopped it.
bool redactStringValues(nlohmann::json& value, Redaction& redaction, const std::function<bool()>* stop) {
    if (value.is_string()) {
        auto redacted = redactText(redaction, value.get_ref<const std::string&>(), false, stop);
        if (!redacted) return false;
        value = std::move(*redacted);
    } else if (value.is_structured()) {
        for (auto& element : value)
            if (!redactStringValues(element, redaction, stop)) return false;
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
    if (!redactStringValues(*parsed.value, redaction, &stopRequested)) return std::nullopt;
    return diagnosticsJSONText(*parsed.value);
}

}  // namespace velunor
