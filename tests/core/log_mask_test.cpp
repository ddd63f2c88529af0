// The masking of a log line over texts met in replies and traces: the forms
// a remembered value takes, credentials by name in their layouts, URL
// logins, whole tokens, and the ordinary text each rule must keep; then the
// memory of secrets: held values, credentials, long values.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "LogMask.h"

namespace {

// Each test starts with an empty memory of values.
class LogMask : public ::testing::Test {
protected:
    void SetUp() override { logmask::forget_remembered(); }
};

// Every byte that is no letter or digit as "%XY", upper-case.
std::string percent(const std::string& value)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c))
            out += static_cast<char>(c);
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// Each byte that is no letter or digit written with `escape`.
std::string escaped(const std::string& value, const char* format)
{
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            char code[16];
            std::snprintf(code, sizeof(code), format, c);
            out += code;
        }
    }
    return out;
}

std::string base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A value of that length that no other test remembers.
std::string fresh(const std::string& tag, size_t length)
{
    static int counter = 0;
    std::string value = tag + "-" + std::to_string(++counter) + "-";
    while (value.size() < length)
        value += static_cast<char>('a' + value.size() % 26);
    return value;
}

} // namespace

TEST_F(LogMask, LinesLoseWhatTheyCarryOfSecretsAndKeepOrdinaryText)
{
    const std::string secret = "tok/EN@42:x+y z~Q9";
    logmask::remember(secret);
    logmask::remember_credential("12345678"); // a printer's access code
    logmask::remember("87654321");
    logmask::remember_credential("sunshine"); // a weak password, and a word
    logmask::remember_url("https://cdn.example.com/f.3mf?sig=SIGvalue0042&x=1");
    struct Row {
        const char* why;
        std::string line;
        std::string shown;
    };
    const std::vector<Row> rows = {
        // The forms a remembered value takes.
        {"percent-encoded twice", "u=" + percent(percent(secret)) + "&n=1", "u=<redacted>&n=1"},
        {"HTML entities", "<p>" + escaped(secret, "&#x%X;") + "</p>, <p>" + escaped(secret, "&#%d;") + "</p>",
         "<p><redacted></p>, <p><redacted></p>"},
        {"JSON \\u escapes", R"({"note":")" + escaped(secret, "\\u%04x") + "\"}", R"({"note":"<redacted>"})"},
        {"a Basic login", "sent Basic " + base64("ann:" + secret) + " twice", "sent Basic <redacted> twice"},
        {"other safe characters", "tok/EN@42:x%2By%20z%7EQ9 sent", "<redacted> sent"},
        {"mixed-case hex digits", "tok%2fEN%4042%3Ax%2by%20z~Q9 sent", "<redacted> sent"},
        {"text outside the value stays as received", "caf\\u00e9 " + escaped(secret, "\\u%04X") + " 100%25 &amp;",
         "caf\\u00e9 <redacted> 100%25 &amp;"},
        // Credentials by name, their values never remembered.
        {"access codes", R"({"access_code":"ac-1","accessCode":"ac-2","dev_access_code":"ac-3"})",
         R"({"access_code":"<redacted>","accessCode":"<redacted>","dev_access_code":"<redacted>"})"},
        {"short password names", "login pwd=p-1&pass=p-2&x=1", "login pwd=<redacted>&pass=<redacted>&x=1"},
        {"an API key", R"({"api_key":"k-1"})", R"({"api_key":"<redacted>"})"},
        {"X-Api-Key", "X-Api-Key: k-2", "X-Api-Key: <redacted>"},
        {"Cookie", "Cookie: sid=c-1; theme=dark", "Cookie: <redacted>"},
        {"Set-Cookie", "Set-Cookie: sid=c-2; Path=/", "Set-Cookie: <redacted>"},
        {"x-access-token", "x-access-token: t-1", "x-access-token: <redacted>"},
        {"signatures in queries", "GET https://h/a.3mf?sig=s-1&n=2 and /b?sign=s-2&n=3",
         "GET https://h/a.3mf?sig=<redacted>&n=2 and /b?sign=<redacted>&n=3"},
        {"remembered from a URL's sig=", "signed with SIGvalue0042 at 10:00", "signed with <redacted> at 10:00"},
        {"a number value", R"({"passwd":482913,"n":1})", R"({"passwd":<redacted>,"n":1})"},
        {"an escaped name", R"({"pass\u0077d":"p-3"})", R"({"pass\u0077d":"<redacted>"})"},
        {"single quotes", "{'password': 'p-4', 'user': 'ann'}", "{'password': '<redacted>', 'user': 'ann'}"},
        {"a form's attributes", R"(<input type="password" name="passwd" value="p-5">)",
         R"(<input type="password" name="passwd" value="<redacted>">)"},
        {"an element with an attribute", R"(<Password type="plain">p-6</Password>)",
         R"(<Password type="plain"><redacted></Password>)"},
        {"an element with a namespace", "<ns:Password>p-7</ns:Password>", "<ns:Password><redacted></ns:Password>"},
        {"a scheme-relative login", "retry //ann:p-8@printer.local/f.3mf", "retry //<redacted>@printer.local/f.3mf"},
        // An "@" outside a URL's login.
        {"a mail address in the query", "https://api.example.com/v1/user?account=jo@example.org&x=1",
         "https://api.example.com/v1/user?account=jo@example.org&x=1"},
        {"an object key with an @", "print_job: user_upload url = https://oss.example.com/models/v1@2x/plate.png",
         "print_job: user_upload url = https://oss.example.com/models/v1@2x/plate.png"},
        {"a port and a mail address", "https://host:8443/x?mail=jo@x.org", "https://host:8443/x?mail=jo@x.org"},
        {"a password with a slash", "rtsp://viewer:pa/ss@host/live", "rtsp://<redacted>@host/live"},
        {"a stream URL as its source masks it", "zelvo:///rtsps___***@cam:9/live?passwd=***",
         "zelvo:///rtsps___***@cam:9/live?passwd=***"},
        // Short values stand as whole tokens only.
        {"digits inside longer numbers", "job_id=91234567890, size=123456789", "job_id=91234567890, size=123456789"},
        {"a whole number", "sent 87654321 bytes", "sent <redacted> bytes"},
        {"a word-like password masks the word", "sunshine and rain", "<redacted> and rain"},
        {"and nothing in longer words", "sunshines and rain", "sunshines and rain"},
        // Names that only hold a credential's word.
        {"names with a credential's word", "token_count=3, password_hint=pet, signature_alg=HS256, ticket_url=h/t",
         "token_count=3, password_hint=pet, signature_alg=HS256, ticket_url=h/t"},
        {"flags named for credentials", R"({"has_password":true,"need_ticket":"yes"})",
         R"({"has_password":true,"need_ticket":"yes"})"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(logmask::mask_line(row.line), row.shown) << row.why;
}

TEST_F(LogMask, HeldValuesStayWhileManyComeAndGo)
{
    const std::string token = fresh("access-token", 40);
    const std::string code = "4829"; // an access code at the shortest
    const std::string renewed = fresh("renewed-token", 40);
    logmask::Held session;
    logmask::Held printer;
    session.hold({token});
    printer.hold({code});
    // Two values a request, for longer than the ring is.
    std::vector<std::string> passing;
    for (size_t i = 0; i < 3 * logmask::kKeptValues; ++i)
        passing.push_back(fresh("signed-url", 30));
    for (const std::string& value : passing)
        logmask::remember(value);
    EXPECT_EQ(logmask::remembered_count(), logmask::kKeptValues);
    EXPECT_EQ(logmask::mask_line("refused " + token + " with code 4829."), "refused <redacted> with code <redacted>.");
    EXPECT_EQ(logmask::mask_line("a " + passing.front()), "a " + passing.front()) << "the oldest passing value went";
    EXPECT_EQ(logmask::mask_line("a " + passing.back()), "a <redacted>");

    // Replaced, the old token is the newest of the ring; a late reply may
    // still quote it, until as many values again have come.
    session.hold({renewed});
    printer.let_go();
    EXPECT_EQ(logmask::mask_line(token + " " + renewed + " 4829"), "<redacted> <redacted> <redacted>");
    for (size_t i = 0; i < logmask::kKeptValues; ++i)
        logmask::remember(fresh("signed-url", 30));
    EXPECT_EQ(logmask::mask_line(token + " " + renewed + " 4829"), token + " <redacted> 4829");
}

TEST_F(LogMask, CredentialsAreFoundAtTheirOwnLengthAsWholeTokens)
{
    logmask::remember_credential("482913");
    logmask::remember_credential("abc"); // shorter than any credential
    logmask::remember("5917305");        // not known as a credential: the floor stands
    struct Row {
        std::string line;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"authkey A1b2C3d4 with passwd 482913 refused", "authkey A1b2C3d4 with passwd <redacted> refused"},
        {"<tr><td>passwd</td><td>482913</td></tr>", "<tr><td>passwd</td><td><redacted></td></tr>"},
        {"ticket refused: passwd%3D482913", "ticket refused: passwd%3D<redacted>"},
        {"order 14829130 of 2482913", "order 14829130 of 2482913"},
        {"abc 5917305", "abc 5917305"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(logmask::mask_line(row.line), row.shown);
}

TEST_F(LogMask, ValuesLongerThanAnyCredentialAreFoundByTheirHead)
{
    const std::string token = "eyJ" + fresh("long", 5000);
    logmask::remember(token);
    EXPECT_EQ(logmask::mask_line("token " + token + " refused"), "token <redacted> refused");
    // Its head, cut off where a body is cut for a line, or followed by
    // more of a token.
    EXPECT_EQ(logmask::mask_line("body=" + token.substr(0, 4077)), "body=<redacted>");
    EXPECT_EQ(logmask::mask_line("x " + token.substr(0, 100) + "Zz9.more, y"), "x <redacted>, y");
}
