// The redaction table: URLs, e-mail addresses, credentials, secret assignments, home and user
// directories and the login name, also as JSON and URLs spell them, and JSON documents that stay
// valid JSON; text that would keep the expressions busy for hours is withheld line by line within
// one budget for the whole text.
#include "app/diagnostics/diagnostics_redactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>
#include <optional>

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
        // In the middle of a line the assignment loses only its value (the forms below).
        {"a secret-named variable line", "", "", "DB_PASSWORD = hunter2 more\nmy_api_key=abc\necho X_TOKEN=abc",
         "DB_PASSWORD=<redacted>\nmy_api_key=<redacted>\necho X_TOKEN=<redacted>"},
        {"an exported or indented one", "", "", "export FOO_TOKEN=abc\n  DB_PASSWORD=x y\n\texport  API_KEY = v",
         "export FOO_TOKEN=<redacted>\n  DB_PASSWORD=<redacted>\n\texport  API_KEY=<redacted>"},
        {"one declared, or set with a blank before the value", "", "",
         "declare -x API_TOKEN=\"q\"\nsetenv MY_TOKEN abc\n  set -x SECRET_KEY abc def\nsetenv PATH /usr/bin\n"
         "set -x EDITOR vim\necho setenv X_TOKEN abc",
         "declare -x API_TOKEN=<redacted>\nsetenv MY_TOKEN <redacted>\n  set -x SECRET_KEY <redacted>\n"
         "setenv PATH /usr/bin\nset -x EDITOR vim\necho setenv X_TOKEN abc"},
        {"JSON members named for secrets", "", "",
         R"({"access_token": "abc", "password":"hunter2", "client_secret" : "s\"q", "PIN_KEY": 1234, "user": "x"})",
         R"({"access_token": "<redacted>", "password":"<redacted>", "client_secret" : "<redacted>", )"
         R"("PIN_KEY": "<redacted>", "user": "x"})"},
        {"a JSON member's bare value ends like an assignment's", "", "",
         R"(got "refresh-token": r3fr3sh, "apiKey":k3y} and "credentials": {"user": "x"})",
         R"(got "refresh-token": "<redacted>", "apiKey":"<redacted>"} and "credentials": {"user": "x"})"},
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
        {"user directories as JSON escapes them", "", "",
         R"(\/home\/otheruser\/x "\/Users\/carol" \/var\/home\/jos\u00e9\/y \/root\/.ssh)",
         R"(\/Users\/<user>\/x "\/Users\/<user>" \/Users\/<user>\/y \/Users\/<user>\/.ssh)"},
        {"user directories percent-encoded", "", "",
         "%2Fhome%2Fotheruser%2Fx file%3A%2F%2F%2Fhome%2Fotheruser %2fhome%2fcarol%2fy %2FUsers%2Fdave "
         "%2Froot%2F.ssh %2Fusr%2Flib%2Froot%2Fz %2Frootfs",
         "%2FUsers%2F<user>%2Fx file%3A%2F%2F%2FUsers%2F<user> %2FUsers%2F<user>%2fy %2FUsers%2F<user> "
         "%2FUsers%2F<user>%2F.ssh %2Fusr%2Flib%2Froot%2Fz %2Frootfs"},
        {"the home directory escaped and encoded", "", "/srv/people/bob",
         R"(\/srv\/people\/bob\/x and file%3A%2F%2F%2Fsrv%2Fpeople%2Fbob%2Fy, %2fsrv%2fpeople%2fbob)",
         R"(\/Users\/<user>\/x and file%3A%2F%2F%2FUsers%2F<user>%2Fy, %2FUsers%2F<user>)"},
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

// The forms of secrets that the redactor's purpose covers beyond the steps as first written, each
// beside a near miss that stays as it is. A secret loses its value; its name and separator stay.
TEST(DiagnosticsRedactorTest, RedactsTheFurtherFormsOfSecretsAndLeavesTheirNearMisses) {
    const struct {
        const char* form;
        std::string text;
        std::string redacted;
    } cases[] = {
        // The secret-named variable step: a name that starts with its word (the pattern wanted a
        // letter before it), alone or exported; a word that runs on into another is no secret.
        {"a name that is the word", "PASSWORD=hunter2\nTOKEN=abc\nSECRET=s3\nKEY=k3y\nCREDENTIALS=c",
         "PASSWORD=<redacted>\nTOKEN=<redacted>\nSECRET=<redacted>\nKEY=<redacted>\nCREDENTIALS=<redacted>"},
        {"a name that starts with the word", "KEY_ID=abc\npassword_file=/x", "KEY_ID=<redacted>\npassword_file=<redacted>"},
        {"near miss: the word running on", "KEYBOARD=us\nTOKENIZER=bpe\nSECRETARY=alice",
         "KEYBOARD=us\nTOKENIZER=bpe\nSECRETARY=<username>"},
        {"exported", "export PASSWORD=hunter2\nsetenv TOKEN abc", "export PASSWORD=<redacted>\nsetenv TOKEN <redacted>"},
        {"near miss: exported, the word running on", "export KEYBOARD=us\nsetenv KEYMAP de",
         "export KEYBOARD=us\nsetenv KEYMAP de"},
        // YAML keys.
        {"a YAML key", "password: hunter2\n  db_password: correct horse\n- private_key: 'k'\n\"session\": s1",
         "password: <redacted>\n  db_password: <redacted>\n- private_key: <redacted>\n\"session\": <redacted>"},
        {"near miss: a YAML key that only starts like one", "passwordless: true\nkeyboard: us\ntokens_used: 3 of 5",
         "passwordless: true\nkeyboard: us\ntokens_used: <redacted>"},
        // Assignments in the middle of a line.
        {"an assignment in a line", "login user=bob password=hunter2 ok; db.session_id = 'a b', pwd=\"x y\"",
         "login user=bob password=<redacted> ok; db.session_id = <redacted>, pwd=<redacted>"},
        {"near miss: an assignment to a name that only starts like one", "layout keyboard=us tokenizer=bpe",
         "layout keyboard=us tokenizer=bpe"},
        // Authorization headers of any scheme.
        {"Basic and other schemes", "Authorization: Basic dXNlcjpwYXNz\n> proxy-authorization: Digest u=\"b\", r=\"x\"",
         "Authorization: Basic <redacted>\n> proxy-authorization: Digest <redacted>"},
        {"near miss: the word without a header", "Authorization failed for bob", "Authorization failed for bob"},
        // Cookies.
        {"cookies sent and set", "Cookie: sid=abc; theme=dark\n< Set-Cookie: sid=abc; Path=/; HttpOnly",
         "Cookie: <redacted>\n< Set-Cookie: <redacted>"},
        {"near miss: the word without a header", "Cookie jar: /var/lib/x", "Cookie jar: /var/lib/x"},
        // Passwords in URLs of any scheme.
        {"a URL's password", "mount smb://bob:pw@nas/share and redis://:s3cret@cache:6379/0",
         "mount smb://bob:<redacted>@nas/share and redis://:<redacted>@cache:6379/0"},
        {"near miss: a URL without a password", "mount smb://bob@nas/share and smb://nas:445/share",
         "mount smb://bob@nas/share and smb://nas:445/share"},
        // Options of command lines.
        {"options", "run --password=hunter2 --token abc --db-password \"a b\" --verbose",
         "run --password=<redacted> --token <redacted> --db-password <redacted> --verbose"},
        {"near miss: options that only start like one, or no value", "run --password-file /etc/x --token --verbose",
         "run --password-file /etc/x --token --verbose"},
        {"-p after a tool that takes a password so", "mysql -u root -p hunter2 db\nsshpass -phunter2 ssh host",
         "mysql -u root -p <redacted> db\nsshpass -p<redacted> ssh host"},
        {"near miss: -p of another tool, -P of a port", "ls -p x\nmysql -P 3306 -u root",
         "ls -p x\nmysql -P 3306 -u root"},
        // Private key blocks.
        {"a private key block", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA\n-----END RSA PRIVATE KEY-----\nafter",
         "key:\n-----BEGIN RSA PRIVATE KEY-----\n<redacted>\n-----END RSA PRIVATE KEY-----\nafter"},
        {"one without its end, and one written out in JSON",
         "\"k\": \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\"\n"
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz",
         "\"k\": \"-----BEGIN PRIVATE KEY-----\\n<redacted>\\n-----END PRIVATE KEY-----\\n\"\n"
         "-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>"},
        {"near miss: a public key block and a certificate",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----\nMIIB\n"
         "-----END CERTIFICATE-----",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----\nMIIB\n"
         "-----END CERTIFICATE-----"},
    };
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(redactor.redact(c.text), c.redacted);
    }
    // A private key block inside a JSON document's value, and one that a text spreads over many pieces.
    const nlohmann::json document = {{"log", "-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----"}};
    EXPECT_EQ(nlohmann::json::parse(redactor.redactJSONDocument(document.dump())),
              (nlohmann::json{{"log", "-----BEGIN EC PRIVATE KEY-----\n<redacted>\n-----END EC PRIVATE KEY-----"}}));
}

TEST(DiagnosticsRedactorTest, JSONDocumentsAreRedactedValueByValueAndStayValid) {
    // A login name that is also part of a key, a home of "/" and a URL whose query runs into the
    // closing quote: redacting the text itself would break the document.
    const DiagnosticsRedactor redactor("helper", "/");
    const nlohmann::json document = {
        {"helperInstalled", true},
        {"transientMessage", "helper saw https://x.test/a?token=s3cret"},
        {"heldTargets", {"system:com.apple.cameracaptured:none", "TOKEN_SECRET=abc"}},
        // Members named for secrets lose their values; inside an array or object, theirs.
        {"access_token", "abc"},
        {"password", 1234},
        {"auth", {{"client_secret", "s3"}, {"scope", "read"}}},
        {"credentials", {{"user", "x"}}},
        {"log", R"(saw {"password": "p"} in \/home\/carol\/x)"},
    };
    const std::string redacted = redactor.redactJSONDocument(document.dump(2));
    const auto parsed = nlohmann::json::parse(redacted);
    EXPECT_EQ(parsed, (nlohmann::json{
                          {"helperInstalled", true},
                          {"transientMessage", "<username> saw https://x.test/a"},
                          {"heldTargets", {"system:com.apple.cameracaptured:none", "TOKEN_SECRET=<redacted>"}},
                          {"access_token", "<redacted>"},
                          {"password", "<redacted>"},
                          {"auth", {{"client_secret", "<redacted>"}, {"scope", "read"}}},
                          {"credentials", {{"user", "x"}}},
                          {"log", R"(saw {"password": "<redacted>"} in \/Users\/<user>\/x)"},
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

// How many steps of its expressions a redaction spends: it asks whether to stop at every one.
template <typename Redact>
int64_t stepsSpent(Redact redact) {
    int64_t asked = 0;
    redact([&asked] {
        ++asked;
        return false;
    });
    return asked;
}

// The same hostile run as one line, as lines of 4000 characters or as the values of a JSON
// document: however many lines or values there are, they share one budget. Were each given one of
// its own, the cut run would cost dozens of times as much, and a text of megabytes minutes.
TEST(DiagnosticsRedactorTest, ATextCutIntoManyLinesOrValuesCostsLittleMoreThanOneLine) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    const std::string run = quadraticRun(256 * 1024);
    std::string lines;
    nlohmann::json values = nlohmann::json::array();
    for (size_t at = 0; at < run.size(); at += 4000) {
        lines += run.substr(at, 4000) + "\n";
        values.push_back(run.substr(at, 4000));
    }
    const std::string text = "first alice\n" + lines + "last alice";

    const int64_t oneLine = stepsSpent([&](auto stop) { redactor.redact(run, stop); });
    std::optional<std::string> redacted;
    const int64_t manyLines = stepsSpent([&](auto stop) { redacted = redactor.redact(text, stop); });
    const int64_t manyValues = stepsSpent([&](auto stop) { redactor.redactJSONDocument(values.dump(), stop); });
    EXPECT_LE(manyLines, 3 * oneLine) << "one line: " << oneLine;
    EXPECT_LE(manyValues, 3 * oneLine) << "one line: " << oneLine;
    // Every hostile line is withheld; the ordinary ones before and after them are redacted.
    ASSERT_TRUE(redacted);
    EXPECT_TRUE(redacted->starts_with("first <username>\n" + DiagnosticsRedactor::withheldLine() + "\n"));
    EXPECT_TRUE(redacted->ends_with("\n" + DiagnosticsRedactor::withheldLine() + "\nlast <username>"));
    EXPECT_EQ(redacted->find("1.2.3-"), std::string::npos);
    EXPECT_EQ(redacted->find("alice"), std::string::npos);
}

// What the report's lines look like: timestamps, processes, paths under the home, now and then an
// address, a URL with a query or a credential to remove.
std::vector<std::string> ordinaryLines(size_t bytes) {
    const char* const kinds[] = {
        "VelunorHelper: [hold] stopped system/com.apple.cameracaptured pid=%d (sigstop) in 3 ms",
        "Velunor: [automation] rule for /home/alice/Applications/Zoom.app matched pid %d",
        "Velunor: [update] GET https://updates.velunor.app/appcast.xml?channel=beta&build=%d -> 304",
        "Velunor: [diagnostics] export by alice@example.org to /home/alice/Desktop/report-%d.zip",
        "VelunorHelper: [xpc] Authorization: Bearer eyJhbGciOi.%d rejected, password=x%d",
    };
    std::vector<std::string> lines;
    size_t total = 0;
    char line[256];
    for (int i = 0; total < bytes; ++i) {
        const int written = std::snprintf(line, sizeof line, kinds[i % std::size(kinds)], 4000 + i % 5000, i % 17);
        lines.emplace_back(line, static_cast<size_t>(written));
        total += lines.back().size() + 1;
    }
    return lines;
}

std::vector<std::string> craftedLines(size_t bytes) {
    std::vector<std::string> lines;
    for (size_t total = 0; total < bytes; total += 4001) lines.push_back(quadraticRun(4000).substr(0, 4000));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    if (!text.empty()) text.pop_back();
    return text;
}

// A crafted head, middle or tail of a 2 MiB report withholds only itself: every ordinary line is
// kept and redacted as it would be on its own, in a text and in a JSON document's values alike.
TEST(DiagnosticsRedactorTest, CraftedLinesAnywhereWithholdOnlyThemselves) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;
    const struct {
        const char* name;
        size_t before, crafted, after;  // bytes of ordinary, crafted, ordinary lines
    } shapes[] = {
        {"a 160 KB head", 0, 160 * kKiB, 2 * kMiB - 160 * kKiB},
        {"a 1 MiB middle", kMiB / 2, kMiB, kMiB / 2},
        {"a 160 KB tail", 2 * kMiB - 160 * kKiB, 160 * kKiB, 0},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto before = ordinaryLines(shape.before);
        const auto crafted = craftedLines(shape.crafted);
        const auto after = ordinaryLines(shape.after);
        // Each ordinary line as it is redacted without the crafted ones around it.
        const auto redactedLines = [&](const std::vector<std::string>& ordinary) {
            std::vector<std::string> result;
            if (ordinary.empty()) return result;
            const std::string text = redactor.redact(joined(ordinary));
            for (size_t start = 0;;) {
                const size_t end = text.find('\n', start);
                result.push_back(text.substr(start, end - start));
                if (end == std::string::npos) break;
                start = end + 1;
            }
            EXPECT_EQ(result.size(), ordinary.size());
            return result;
        };
        std::vector<std::string> lines = before, expected = redactedLines(before);
        lines.insert(lines.end(), crafted.begin(), crafted.end());
        expected.insert(expected.end(), crafted.size(), DiagnosticsRedactor::withheldLine());
        lines.insert(lines.end(), after.begin(), after.end());
        const auto redactedAfter = redactedLines(after);
        expected.insert(expected.end(), redactedAfter.begin(), redactedAfter.end());
        // The ordinary lines have things to redact.
        ASSERT_TRUE(std::any_of(expected.begin(), expected.end(),
                                [](const std::string& line) { return line.find("<email>") != std::string::npos; }));

        EXPECT_EQ(redactor.redact(joined(lines)), joined(expected));

        nlohmann::json values = nlohmann::json::array(), redactedValues = nlohmann::json::array();
        for (const auto& line : lines) values.push_back(line);
        for (const auto& line : expected) redactedValues.push_back(line);
        EXPECT_EQ(nlohmann::json::parse(redactor.redactJSONDocument(values.dump())), redactedValues);
    }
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
