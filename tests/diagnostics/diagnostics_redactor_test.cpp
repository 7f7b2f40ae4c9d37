// The redaction table: URLs, e-mail addresses, credentials, secret assignments, home and user
// directories and the login name, and JSON documents that stay valid JSON.
#include "app/diagnostics/diagnostics_redactor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velunor {
namespace {

struct RedactionCase {
    const char* name;
    std::string username;
    std::string home;
    std::string text;
    std::string redacted;
};

TEST(DiagnosticsRedactorTest, RedactsEveryKindOfSecretAndName) {
    const RedactionCase cases[] = {
        // URLs
        {"a query and a fragment go", "", "", "see https://example.com/a/b?token=s3cret#part now",
         "see https://example.com/a/b now"},
        {"a URL without either stays", "", "", "https://example.com/a/b", "https://example.com/a/b"},
        {"what runs into the query goes with it", "", "", "(see https://example.com/p?q=1). Next",
         "(see https://example.com/p Next"},
        {"two URLs are both cut", "", "", "http://a.test/x?1 and https://b.test/y#2",
         "http://a.test/x and https://b.test/y"},
        {"an upper-case scheme", "", "", "HTTPS://Example.com/Path?Q=1", "HTTPS://Example.com/Path"},
        {"credentials go from every URL", "", "", "https://bob:hunter2@example.com/x and https://tok@h.test",
         "https://example.com/x and https://h.test"},
        {"a URL a strict parser refuses still loses its query", "", "", "https://example.com/a|b{c}?token=s3cret#frag",
         "https://example.com/a|b{c}"},
        // Addresses and credentials
        {"e-mail in any letter case", "", "", "mail Bob.Smith+x@Example.ORG today", "mail <email> today"},
        {"a bearer credential", "", "", "Authorization: Bearer abc.def-ghi", "Authorization: Bearer <redacted>"},
        {"a bearer credential spelled loosely", "", "", "authorization :bearer   xyz rest",
         "authorization :bearer <redacted> rest"},
        {"token and key assignments", "", "",
         "got access_token: abc123, API-KEY=zzz; webhookSecret = q refresh-token=a b",
         "got access_token=<redacted>, API-KEY=<redacted>; webhookSecret=<redacted> refresh-token=<redacted> b"},
        {"a secret-named variable line", "", "", "DB_PASSWORD = hunter2 more\nmy_api_key=abc\nexport FOO_TOKEN=abc",
         "DB_PASSWORD=<redacted>\nmy_api_key=<redacted>\nexport FOO_TOKEN=abc"},
        // Directories and names
        {"the home directory and other user directories", "", "/home/bob",
         "open /home/bob/.config/x and /Users/alice/file, not /users/carol",
         "open /Users/<user>/.config/x and /Users/<user>/file, not /users/carol"},
        {"a home of / is not replaced", "", "/", "path /var/log/x.log", "path /var/log/x.log"},
        {"the login name only as a whole word", "bob", "", "bob bobby jbob bob.smith bob_x bob-y",
         "<username> bobby jbob <username>.smith bob_x <username>-y"},
        {"a login name is matched literally", "a.b", "", "a.b axb", "<username> axb"},
        {"no login name and no home", "", "", "/home/x and bob", "/home/x and bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiagnosticsRedactor(c.username, c.home).redact(c.text), c.redacted);
    }
}

TEST(DiagnosticsRedactorTest, JSONDocumentsAreRedactedValueByValueAndStayValid) {
    // A login name that is also part of a key, a home of "/" and a URL whose query runs into the
    // closing quote: redacting the text itself would break the document.
    const DiagnosticsRedactor redactor("helper", "/");
    const nlohmann::json document = {
        {"helperInstalled", true},
        {"transientMessage", "helper saw https://x.test/a?token=s3cret"},
        {"heldTargets", {"system:com.apple.cameracaptured:none", "TOKEN_SECRET=abc"}},
    };
    const std::string redacted = redactor.redactJSONDocument(document.dump(2));
    const auto parsed = nlohmann::json::parse(redacted);
    EXPECT_EQ(parsed, (nlohmann::json{
                          {"helperInstalled", true},
                          {"transientMessage", "<username> saw https://x.test/a"},
                          {"heldTargets", {"system:com.apple.cameracaptured:none", "TOKEN_SECRET=<redacted>"}},
                      }));
    // What is not JSON is redacted as text.
    EXPECT_EQ(redactor.redactJSONDocument("Encoding failed by helper."), "Encoding failed by <username>.");
}

// A walk over every value of a document this deep would run out of stack.
TEST(DiagnosticsRedactorTest, DeeplyNestedDocumentIsRedactedAsText) {
    const DiagnosticsRedactor redactor("helper", "/");
    const std::size_t depth = 500'000;
    const std::string document = std::string(depth, '[') + "\"saw helper\"" + std::string(depth, ']');
    const std::string redacted = redactor.redactJSONDocument(document);
    const std::string expected = std::string(depth, '[') + "\"saw <username>\"" + std::string(depth, ']');
    EXPECT_TRUE(redacted == expected) << redacted.substr(depth - 3, 24);
}

}  // namespace
}  // namespace velunor
