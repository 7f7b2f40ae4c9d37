#include "app/diagnostics/diagnostics_redactor.h"

#include <pwd.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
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

// Every match replaced in one pass by an ICU template ($1 for the first group); a pattern that does
// not compile leaves the text as it is.
void replaceAll(UnicodeString& text, const UnicodeString& pattern, const char* replacement) {
    const auto regex = compiled(pattern);
    if (!regex) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(text, status));
    if (U_FAILURE(status)) return;
    UnicodeString result = matcher->replaceAll(UnicodeString::fromUTF8(replacement), status);
    if (U_SUCCESS(status)) text = std::move(result);
}

void replaceAll(UnicodeString& text, const char* pattern, const char* replacement) {
    replaceAll(text, UnicodeString::fromUTF8(pattern), replacement);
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

UnicodeString redactedURLs(const UnicodeString& text) {
    const auto regex = compiled(UnicodeString::fromUTF8("https?://[^\\s<>]+"), UREGEX_CASE_INSENSITIVE);
    if (!regex) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(text, status));
    if (U_FAILURE(status)) return text;
    // The matches do not overlap, so the text is rebuilt in one pass from the front: the same as
    // replacing them from the last to the first, without moving the rest of the text each time.
    UnicodeString result;
    int32_t copied = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status)) return text;
        UnicodeString match;
        text.extract(start, end - start, match);
        result.append(text, copied, start - copied);
        result.append(unicode(strippedURL(utf8(match))));
        copied = end;
    }
    result.append(text, copied, text.length() - copied);
    return result;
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

// The login name as a whole word only, so that a short name such as "root" or "helper" leaves
// "chroot" and "helperInstalled" alone.
UnicodeString wholeWordPattern(const std::string& word) {
    constexpr const char* kWordCharacter = "[\\p{L}\\p{M}\\p{N}_]";
    return UnicodeString::fromUTF8(std::string("(?<!") + kWordCharacter + ")" + literalPattern(word) + "(?!" +
                                   kWordCharacter + ")");
}

void redactStringValues(nlohmann::json& value, const DiagnosticsRedactor& redactor) {
    if (value.is_string()) {
        value = redactor.redact(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) redactStringValues(element, redactor);
    }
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
    : username_(std::move(username)), homeDirectory_(std::move(homeDirectory)) {}

DiagnosticsRedactor DiagnosticsRedactor::forCurrentUser() {
    auto [name, home] = passwdAccount();
    if (name.empty())
        for (const char* variable : {"LOGNAME", "USER"})
            if (const char* value = std::getenv(variable); value && *value && name.empty()) name = value;
    // The home the user's programs write into, as they see it.
    if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') home = variable;
    return DiagnosticsRedactor(std::move(name), std::move(home));
}

std::string DiagnosticsRedactor::redactURLs(std::string_view text) const { return utf8(redactedURLs(unicode(text))); }

std::string DiagnosticsRedactor::redact(std::string_view input) const {
    UnicodeString text = redactedURLs(unicode(input));
    replaceAll(text, "(?i)\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b", "<email>");
    replaceAll(text, "(?i)\\b(Authorization\\s*:\\s*Bearer)\\s+[^\\s]+", "$1 <redacted>");
    replaceAll(text,
               "(?i)\\b((?:activation|claim|access|refresh)[_-]?token|api[_-]?key|webhook[_-]?secret)\\s*[:=]\\s*"
               "[^\\s,;]+",
               "$1=<redacted>");
    replaceAll(text, "(?im)^([A-Z][A-Z0-9_]*(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)[A-Z0-9_]*)\\s*=\\s*.*$",
               "$1=<redacted>");
    // A home of "/" would turn every slash into a user directory.
    if (!homeDirectory_.empty() && homeDirectory_ != "/")
        replaceAll(text, UnicodeString::fromUTF8(literalPattern(homeDirectory_)), "/Users/<user>");
    replaceAll(text, "/Users/[^/\\s]+", "/Users/<user>");
    if (!username_.empty()) replaceAll(text, wholeWordPattern(username_), "<username>");
    return utf8(text);
}

std::string DiagnosticsRedactor::redactJSONDocument(std::string_view text) const {
    // A document that is not JSON, or nests too deep to walk, is redacted as plain text.
    auto parsed = platform::parseBoundedJSON(text);
    if (!parsed.value) return redact(text);
    redactStringValues(*parsed.value, *this);
    return diagnosticsJSONText(*parsed.value);
}

}  // namespace velunor
