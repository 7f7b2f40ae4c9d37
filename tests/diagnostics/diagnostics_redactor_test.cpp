// The redaction table: URLs, e-mail addresses, credentials, secret assignments, home and user
// directories and the login name, also as JSON and URLs spell them, and JSON documents that stay
// valid JSON; text that would keep the expressions busy for hours is withheld line by line within
// one budget for the whole text.
#include "app/diagnostics/diagnostics_redactor.h"

#include "app/diagnostics/bounded_expressions.h"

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
        {"token and key assignments, their separators as written", "", "",
         "got access_token: abc123, API-KEY=zzz; webhookSecret = q refresh-token=a b",
         "got access_token: <redacted>, API-KEY=<redacted>; webhookSecret = <redacted> refresh-token=<redacted> b"},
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
        {"a name that starts with the word", "KEY_ID=abc\npassword_new=/x",
         "KEY_ID=<redacted>\npassword_new=<redacted>"},
        {"near miss: the word running on", "KEYBOARD=us\nTOKENIZER=bpe\nSECRETARY=alice",
         "KEYBOARD=us\nTOKENIZER=bpe\nSECRETARY=<username>"},
        {"exported", "export PASSWORD=hunter2\nsetenv TOKEN abc", "export PASSWORD=<redacted>\nsetenv TOKEN <redacted>"},
        {"near miss: exported, the word running on", "export KEYBOARD=us\nsetenv KEYMAP de",
         "export KEYBOARD=us\nsetenv KEYMAP de"},
        // YAML keys.
        {"a YAML key", "password: hunter2\n  db_password: correct horse\n- private_key: 'k'\n\"session\": s1",
         "password: <redacted>\n  db_password: <redacted>\n- private_key: <redacted>\n\"session\": \"<redacted>\""},
        {"near miss: a YAML key that only starts like one", "passwordless: true\nkeyboard: us\ntokens_used: 3 of 5",
         "passwordless: true\nkeyboard: us\ntokens_used: 3 of 5"},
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

// What a reviewer of such archives expects gone, kind by kind, each beside what only looks like it
// and stays as it is.
struct CredentialCase {
    const char* kind;
    std::string text;
    std::string redacted;
    std::string nearMiss;  // stays as it is
};

std::vector<CredentialCase> credentialCases() {
    const std::string jwt =
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
    return {
        {"JSON members holding a password, and a registry's auth",
         R"({"passwd": "a", "pwd": "b", "auths": {"r.io": {"auth": "dXNlcjpwdw=="}}})",
         R"({"passwd": "<redacted>", "pwd": "<redacted>", "auths": {"r.io": {"auth": "<redacted>"}}})",
         R"({"public_key": "k", "keyboard": "us", "token_count": 3, "auth_method": "publickey"})"},
        {"assignments to any secret's name", "login passwd=a pwd=b auth=c client_secret=d db.session_id=e",
         "login passwd=<redacted> pwd=<redacted> auth=<redacted> client_secret=<redacted> db.session_id=<redacted>",
         "session_timeout=30 token_type=Bearer password_min_length=12 auth_method=publickey max_tokens=512"},
        {"headers and keys, their separators as written", "X-Api-Key: v\n> X-Auth-Token:  t\nsent X-Api-Key: v",
         "X-Api-Key: <redacted>\n> X-Auth-Token:  <redacted>\nsent X-Api-Key: <redacted>",
         "X-Api-Version: 2\nKeep-Alive: timeout=5"},
        {"options", "run --db-password=a --api-key b -Djavax.net.ssl.keyStorePassword=c",
         "run --db-password=<redacted> --api-key <redacted> -Djavax.net.ssl.keyStorePassword=<redacted>",
         "run --max-tokens 512 --password-file /etc/x --token-ttl=60"},
        {"configuration lines",
         "    client-key-data: LS0tLS1CRUdJTg==\npsk=hunter22\nwpa_passphrase=hunter22\naws_secret_access_key = a/b\n"
         "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
         "    client-key-data: <redacted>\npsk=<redacted>\nwpa_passphrase=<redacted>\n"
         "aws_secret_access_key=<redacted>\nPrivateKey=<redacted>",
         "    client-certificate-data: LS0tLS1CRUdJTg==\npsk-flags=0\nkey-mgmt=wpa-psk\nPWD=/srv/www\n"
         "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
        {"bearer credentials without their header", "retry with Bearer abc.def-ghi\n\"Bearer x\"",
         "retry with Bearer <redacted>\n\"Bearer <redacted>\"",
         "token_type=Bearer, it takes Bearer tokens\nWWW-Authenticate: Bearer realm=\"x\""},
        {"tokens that carry their kind in a prefix, standing alone",
         "ghp_0123456789abcdefghijklmnopqrstuvwxyz\nxoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx\n"
         "key sk_live_4eC39HqLyjWDarjtT1zdp7dc in\nAKIAIOSFODNN7EXAMPLE\nAIza" + std::string(35, 'Q') + "\n" + jwt +
             "\nsk-proj-" + std::string(40, 'q') + "\nglpat-" + std::string(20, 'x') + "\nAbCdEfGhIjKlMn.atlasv1." +
             std::string(60, 'z') + "\n123456789:AA" + std::string(33, 'b'),
         "<redacted>\n<redacted>\nkey <redacted> in\n<redacted>\n<redacted>\n<redacted>\n<redacted>\n<redacted>\n"
         "AbCdEfGhIjKlMn<redacted>\n123456789<redacted>",
         "pk_live_4eC39HqLyjWDarjtT1zdp7dc\ntask-0123456789abcdefghijkl\neyJhbGciOi.4012\nghp_short"},
        {"credentials on command lines",
         "curl -u bob:hunter2 https://x.test\nopenssl rsa -passin pass:hunter2 -in k.pem\n"
         "htpasswd -b -c /etc/htpasswd bob hunter2\nredis-cli -a hunter2 ping\nldapsearch -x -D cn=admin -w hunter2\n"
         "docker login -u bob -p hunter2 r.io\nsqlcmd -S db -U sa -P hunter2",
         "curl -u bob:<redacted> https://x.test\nopenssl rsa -passin pass:<redacted> -in k.pem\n"
         "htpasswd -b -c /etc/htpasswd bob <redacted>\nredis-cli -a <redacted> ping\n"
         "ldapsearch -x -D cn=admin -w <redacted>\ndocker login -u bob -p <redacted> r.io\n"
         "sqlcmd -S db -U sa -P <redacted>",
         "curl -u bob https://x.test\nopenssl rsa -passin env:KEYPASS -in k.pem\nhtpasswd -B -c /etc/htpasswd bob\n"
         "ldapsearch -x -W -D cn=admin\ndocker run -p 8080:80 nginx"},
        {"URLs of any scheme", "wss://h.test/socket?sig=abc&v=1 and postgres://bob:pw@db/x?sslmode=require",
         "wss://h.test/socket and postgres://bob:<redacted>@db/x", "wss://h.test/socket and postgres://bob@db/x"},
        {"connection strings",
         "AccountName=acct;AccountKey=abc+/==;EndpointSuffix=core.windows.net\n"
         "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey=abc=\n"
         "Server=db;User Id=bob;Password=p w0rd;",
         "AccountName=acct;AccountKey=<redacted>;EndpointSuffix=core.windows.net\n"
         "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey=<redacted>\n"
         "Server=db;User Id=bob;Password=<redacted>;",
         "Server=db;Database=x;Timeout=30;"},
        {"mail sessions",
         "C: AUTH PLAIN AGJvYgBodW50ZXIy\nC: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: Ym9i\nS: 334 UGFzc3dvcmQ6\n"
         "C: aHVudGVyMg==\n> PASS hunter2\n> A001 LOGIN bob hunter2",
         "C: AUTH PLAIN <redacted>\nC: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: Ym9i\nS: 334 UGFzc3dvcmQ6\n"
         "C: <redacted>\n> PASS <redacted>\n> A001 LOGIN bob <redacted>",
         "S: 250-AUTH PLAIN LOGIN CRAM-MD5\n PASS  src/app.test.js\n+\nhello"},
        {".netrc lines and XML elements",
         "machine h.test login bob password hunter2\n<password>hunter2</password>\n"
         "<ns:ClientSecret a=\"b\">s</ns:ClientSecret>",
         "machine h.test login bob password <redacted>\n<password><redacted></password>\n"
         "<ns:ClientSecret a=\"b\"><redacted></ns:ClientSecret>",
         "machine h.test login bob\n<passwordPolicy>strict</passwordPolicy>"},
        {"webhooks whose path is their secret", "https://hooks.slack.com/services/T000/B000/XXXXXXXX",
         "https://hooks.slack.com/services/<redacted>", "https://api.slack.com/methods/chat.postMessage"},
        {"hashes of scripts and printed property lists, and an npm configuration",
         "{'password': 'x'}\n\"token\" => \"abc\"\n//registry.npmjs.org/:_authToken=npm_abc",
         "{'password': '<redacted>'}\n\"token\" => \"<redacted>\"\n//registry.npmjs.org/:_authToken=<redacted>",
         "{'password_policy': 'strict'}"},
        {"property lists' values of secrets' keys, on the key's line or the next",
         "<key>Password</key>\n\t<string>hunter2</string>\n<key>token</key><data>\naGk=\n</data>",
         "<key>Password</key>\n\t<string><redacted></string>\n<key>token</key><data><redacted></data>",
         "<key>KeepAlive</key>\n<true/>\n<key>Label</key>\n<string>app.velunor.helper</string>"},
        {"a hash printed by Ruby", "{:api_token => \"x\", :page => 2}", "{:api_token => <redacted>, :page => 2}",
         "{:token_type => \"Bearer\"}"},
        {"a query string without its URL", "GET /api?access_token=abc&page=2 HTTP/1.1",
         "GET /api?access_token=<redacted>&page=2 HTTP/1.1", "GET /api?page=2&sort=name HTTP/1.1"},
    };
}

// Redacting the outcome again changes nothing.
TEST(DiagnosticsRedactorTest, RedactsEveryKindOfCredentialAndLeavesWhatOnlyLooksLikeOne) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    for (const auto& c : credentialCases()) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(redactor.redact(c.text), c.redacted);
        EXPECT_EQ(redactor.redact(c.redacted), c.redacted);
        EXPECT_EQ(redactor.redact(c.nearMiss), c.nearMiss);
    }
}

// A rule runs only on the lines that hold its cue, and a case-insensitive expression also matches
// letters whose case folding gives the cue's ("ſ" for "s", the Kelvin sign for "k"): such a line
// is still redacted.
TEST(DiagnosticsRedactorTest, ARuleFindsItsSecretInEverySpellingItsExpressionMatches) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    EXPECT_EQ(redactor.redact("my\u017Fql -u root -p hunter2"), "my\u017Fql -u root -p <redacted>");
    EXPECT_EQ(redactor.redact("Set-Coo\u212Aie: sid=abc"), "Set-Coo\u212Aie: <redacted>");
}

TEST(DiagnosticsRedactorTest, JSONDocumentsAreRedactedValueByValueAndStayValid) {
    // A login name that is also part of a key, a home of "/" and a URL whose query runs into the
    // closing quote: redacting the text itself would break the document.
    const DiagnosticsRedactor redactor("helper", "/");
    const nlohmann::json document = {
        {"helperInstalled", true},
        {"transientMessage", "helper saw https://x.test/a?token=s3cret"},
        {"heldTargets", {"system:com.apple.cameracaptured:none", "TOKEN_SECRET=abc"}},
        // Members named for secrets lose their values, and a list of them its elements; inside an
        // object, its members are looked at in turn.
        {"access_token", "abc"},
        {"password", 1234},
        {"auth", {{"client_secret", "s3"}, {"scope", "read"}}},
        {"credentials", {{"user", "x"}}},
        {"log", R"(saw {"password": "p"} in \/home\/carol\/x)"},
        // The names the text rules know, and what only looks like them.
        {"login", {{"passwd", "a"}, {"pwd", "b"}, {"auths", {{"r.io", {{"auth", "dXNlcjpwdw=="}}}}}}},
        {"keys", {{"public_key", "k"}, {"keyboard", "us"}, {"token_count", 3}}},
        {"passwords", {"k1", {{"k2", "x"}}}},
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
                          {"login",
                           {{"passwd", "<redacted>"},
                            {"pwd", "<redacted>"},
                            {"auths", {{"r.io", {{"auth", "<redacted>"}}}}}}},
                          {"keys", {{"public_key", "k"}, {"keyboard", "us"}, {"token_count", 3}}},
                          {"passwords", {"<redacted>", {{"k2", "x"}}}},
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

// A long run of characters that the e-mail expression takes one by one from every start, up to the
// "@" that brings it to look: without a time limit this line of 100 KB costs a minute, and one of
// 2 MiB hours.
std::string quadraticRun(size_t bytes) {
    std::string run;
    while (run.size() + 1 < bytes) run += "1.2.3-";
    run.resize(bytes - 1);
    return run + "@";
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
    const std::string piece = quadraticRun(4000);
    std::string run, lines;
    nlohmann::json values = nlohmann::json::array();
    while (run.size() < 256 * 1024) {
        run += piece;
        lines += piece + "\n";
        values.push_back(piece);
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
    for (size_t total = 0; total < bytes; total += 4001) lines.push_back(quadraticRun(4000));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    if (!text.empty()) text.pop_back();
    return text;
}

// Each rule runs only on the lines that hold one of its cues: on every kind of credential, what
// only looks like one and ordinary lines, that changes nothing against every rule on every line.
TEST(DiagnosticsRedactorTest, TheCuesNeverKeepARuleFromALineItWouldChange) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    std::vector<bounded::Rule> everywhere = redactor.rules();
    for (auto& rule : everywhere) rule.cues.clear();
    bounded::Rewriter gated(redactor.rules(), DiagnosticsRedactor::withheldLine());
    bounded::Rewriter ungated(everywhere, DiagnosticsRedactor::withheldLine());
    std::vector<std::string> texts = ordinaryLines(64 * 1024);
    for (const auto& c : credentialCases()) texts.insert(texts.end(), {c.text, c.nearMiss});
    texts.insert(texts.end(), {"my\u017Fql -u root -p hunter2", "Set-Coo\u212Aie: sid=abc"});
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(gated.rewrite(text, nullptr), ungated.rewrite(text, nullptr));
    }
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

// A short text may spend on its expressions no more than its length allows, however costly it is,
// and its ordinary lines still get through in full.
TEST(DiagnosticsRedactorTest, AShortTextSpendsInProportionToItsLength) {
    const DiagnosticsRedactor redactor("alice", "/home/alice");
    for (const size_t bytes : {1024, 5 * 1024, 60 * 1024}) {
        SCOPED_TRACE(bytes);
        std::optional<std::string> redacted;
        const int64_t steps = stepsSpent([&](auto stop) { redacted = redactor.redact(quadraticRun(bytes), stop); });
        EXPECT_LE(steps, static_cast<int64_t>(bytes / 256));
        EXPECT_EQ(redacted, DiagnosticsRedactor::withheldLine());
        const std::string ordinary = joined(ordinaryLines(bytes));
        EXPECT_EQ(redactor.redact(ordinary).find(DiagnosticsRedactor::withheldLine()), std::string::npos);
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
