// The redaction table: URLs, e-mail addresses, credentials, secret assignments, home and user
// directories and the login name, and JSON documents that stay valid JSON; text that would keep the
// expressions busy for hours is withheld line by line within seconds.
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
        {"a secret-named variable line", "", "", "DB_PASSWORD = hunter2 more\nmy_api_key=abc\necho X_TOKEN=abc",
         "DB_PASSWORD=<redacted>\nmy_api_key=<redacted>\necho X_TOKEN=abc"},
        {"an exported or indented one", "", "", "export FOO_TOKEN=abc\n  DB_PASSWORD=x y\n\texport  API_KEY = v",
         "export FOO_TOKEN=<redacted>\n  DB_PASSWORD=<redacted>\n\texport  API_KEY=<redacted>"},
        // Directories and names
        {"the home directory and other user directories", "", "/home/bob",
         "open /home/bob/.config/x and /Users/alice/file, not /users/carol",
         "open /Users/<user>/.config/x and /Users/<user>/file, not /users/carol"},
        {"any user's home in every form", "", "",
         "/home/carol/x /var/home/dave/y /root/.bashrc (/root) HOME=/root /mnt/home/erin",
         "/Users/<user>/x /Users/<user>/y /Users/<user>/.bashrc (/Users/<user>) HOME=/Users/<user> "
         "/mnt/Users/<user>"},
        {"root only as a whole name at the start of a path", "", "", "/usr/lib/root/z chroot /rootfs /root-x /root.old",
         "/usr/lib/root/z chroot /rootfs /root-x /root.old"},
        {"a home with a trailing separator", "", "/home/alice/", "/home/alice/x and /home/alice",
         "/Users/<user>/x and /Users/<user>"},
        {"a home written loosely", "", "//srv//people/./alice//", "cd /srv/people/alice/x", "cd /Users/<user>/x"},
        {"a home of / is not replaced", "", "/", "path /var/log/x.log", "path /var/log/x.log"},
        {"the login name wherever it occurs", "alice", "", "alice alices-laptop alice2 alice_backup malice Alice",
         "<username> <username>s-laptop <username>2 <username>_backup m<username> Alice"},
        {"a name of three characters too", "bob", "", "bob bobby jbob bob.smith bob_x bob-y",
         "<username> <username>by j<username> <username>.smith <username>_x <username>-y"},
        {"a shorter name only as a whole word", "al", "", "al local al-x al_x val",
         "<username> local <username>-x al_x val"},
        {"a login name is matched literally", "a.b", "", "a.b axb", "<username> axb"},
        {"no login name and no home", "", "", "/home/x and bob", "/Users/<user> and bob"},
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

// A long run of characters that the e-mail expression takes one by one from every start: without a
// time limit this line of 100 KB costs a minute, and one of 2 MiB hours.
std::string quadraticRun(size_t bytes) {
    std::string run;
    while (run.size() < bytes) run += "1.2.3-";
    return run;
}

TEST(DiagnosticsRedactorTest, ALineThatTakesTooLongIsWithheldAndTheOthersRedacted) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    const std::string text = "first bob@example.com in /home/alice/x\n" + quadraticRun(100 * 1024) +
                             " alice\nlast https://h.test/?q=1 by alice";
    EXPECT_EQ(redactor.redact(text), "first <email> in /Users/<user>/x\n" + DiagnosticsRedactor::withheldLine() +
                                         "\nlast https://h.test/ by <username>");
    // One line on its own, and as a string of a JSON document.
    EXPECT_EQ(redactor.redact(quadraticRun(2 * 1024 * 1024)), DiagnosticsRedactor::withheldLine());
    const nlohmann::json document = {{"message", quadraticRun(100 * 1024)}, {"home", "/home/alice"}};
    EXPECT_EQ(nlohmann::json::parse(redactor.redactJSONDocument(document.dump())),
              (nlohmann::json{{"message", DiagnosticsRedactor::withheldLine()}, {"home", "/Users/<user>"}}));
}

TEST(DiagnosticsRedactorTest, LongOrdinaryLinesAreRedactedInFull) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    std::string line;
    while (line.size() < 2 * 1024 * 1024) line += "camera held by pid 4242 for /home/alice/app (ok) ";
    const std::string text = line + "mail alice@example.com\n" + line;
    const std::string redacted = redactor.redact(text);
    EXPECT_EQ(redacted.find(DiagnosticsRedactor::withheldLine()), std::string::npos);
    EXPECT_EQ(redacted.find("alice"), std::string::npos);
    EXPECT_NE(redacted.find("mail <email>\ncamera held by pid 4242 for /Users/<user>/app"), std::string::npos);
}

TEST(DiagnosticsRedactorTest, AStopRequestEndsALongRedactionWithNothing) {
    const DiagnosticsRedactor redactor("alice", "");
    int asked = 0;
    const auto stop = [&asked] { return ++asked > 3; };
    EXPECT_EQ(redactor.redact(quadraticRun(2 * 1024 * 1024) + "\nalice", stop), std::nullopt);
    EXPECT_EQ(redactor.redactJSONDocument(R"({"a": "alice"})", [] { return true; }), std::nullopt);
    EXPECT_EQ(redactor.redact("alice", [] { return false; }), "<username>");
}

}  // namespace
}  // namespace velunor
