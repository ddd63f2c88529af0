// What of a text may reach a log line or the trace file: credentials by
// name, URLs' logins, and the values of secrets the library received.

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogMask.h"
#include "core/LogText.h"

namespace {

// A value no other test remembers, of the given length (at least 12).
std::string fresh_secret(const std::string& tag, size_t length = 24)
{
    static int counter = 0;
    std::string value = tag + "-" + std::to_string(++counter) + "-";
    while (value.size() < length)
        value += static_cast<char>('a' + value.size() % 26);
    return value;
}

// The forms other programs give a value, written here without the masking's help.
std::string percent(const std::string& value, bool upper, bool plus_for_blank = false)
{
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else if (plus_for_blank && c == ' ')
            out += '+';
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// Inside a JSON text's quotes.
std::string json_text(const std::string& value, bool escape_slashes)
{
    std::string out = nlohmann::json(value).dump();
    out = out.substr(1, out.size() - 2);
    if (escape_slashes) {
        for (size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at + 2))
            out.replace(at, 1, "\\/");
    }
    return out;
}

std::string xml_text(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The memory of secrets belongs to the process: each test starts with an
// empty one.
class LogText : public ::testing::Test {
protected:
    void SetUp() override { logmask::forget_remembered(); }
};

} // namespace

TEST_F(LogText, CredentialValuesAreMasked)
{
    struct Case {
        std::string text;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {R"({"refreshToken":"R1","name":"Ann"})", R"({"refreshToken":"<redacted>","name":"Ann"})"},
        {R"({"access_token" : "A1", "user":{"password":"pw"}})",
         R"({"access_token" : "<redacted>", "user":{"password":"<redacted>"}})"},
        // A request echoed as a text inside the reply.
        {R"({"echo":"{\"refreshToken\":\"R1\"}"})", R"({"echo":"{\"refreshToken\":\"<redacted>\"}"})"},
        {"grant=refresh&refresh_token=R1&passwd=pw", "grant=refresh&refresh_token=<redacted>&passwd=<redacted>"},
        {"Authorization: Bearer A1\r\nX-Oss-Security-Token: S1\r\nHost: h\r\n",
         "Authorization: <redacted>\r\nX-Oss-Security-Token: <redacted>\r\nHost: h\r\n"},
        {R"({"authorization":"Bearer A1","accessKeySecret":"K"})",
         R"({"authorization":"<redacted>","accessKeySecret":"<redacted>"})"},
        // A text cut inside a value masks it to the end.
        {R"({"token":"A1B2C3)", R"({"token":"<redacted>)"},
        {R"({"tokens_left":3,"message":"no token here"})", R"({"tokens_left":3,"message":"no token here"})"},
        // Presigned upload slots, whose query carries the signature.
        {R"({"upload_url":"https://h/o.3mf?X-Sig=1&Expires=2","upload_ticket":"T 1","name":"n"})",
         R"({"upload_url":"<redacted>","upload_ticket":"<redacted>","name":"n"})"},
        {R"({"password":"a\"b&c"})", R"({"password":"<redacted>"})"},
        {R"({"ticket":"T1","isValid":true})", R"({"ticket":"<redacted>","isValid":true})"},
        // The P2P key beside its password, and a storage's key id and signature.
        {R"({"error":"offline","authkey":"K1","passwd":"P1"})",
         R"({"error":"offline","authkey":"<redacted>","passwd":"<redacted>"})"},
        {"X-Amz-Credential=AK%2F1&X-Amz-Signature=ab12&X-Amz-Date=1",
         "X-Amz-Credential=<redacted>&X-Amz-Signature=<redacted>&X-Amz-Date=1"},
        {R"({"accessKeyId":"AK1","securityToken":"S1"})",
         R"({"accessKeyId":"<redacted>","securityToken":"<redacted>"})"},
        // XML elements, the texts a storage signs among them.
        {"<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AK1</AWSAccessKeyId>"
         "<StringToSign>PUT\n\nx-amz-security-token:S1\n/b/k</StringToSign>"
         "<SignatureProvided>sig=</SignatureProvided><StringToSignBytes>50 55 54</StringToSignBytes></Error>",
         "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId><redacted></AWSAccessKeyId>"
         "<StringToSign><redacted></StringToSign><SignatureProvided><redacted></SignatureProvided>"
         "<StringToSignBytes><redacted></StringToSignBytes></Error>"},
        // A URL's login, whatever its password holds.
        {"open rtsp://admin:pa/ss#x?y@cam:554/live now", "open rtsp://admin:<redacted>@cam:554/live now"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZVF::mask_secrets(c.text), c.masked) << c.text;
}

TEST_F(LogText, LogLinesKeepTheirOwnWordsAfterACredentialsName)
{
    // A line's own free text names credentials: only structure is masked.
    for (const std::string line : {"refresh_token: need new access token, left time = 120",
                                   "request_refreshtoken: the session changed during the request, result not kept",
                                   "get ticket failed, code=403"})
        EXPECT_EQ(logmask::mask_line(line), line);
    EXPECT_EQ(logmask::mask_line(R"(body={"token":"T9"}, url=https://u:p@h/x?ticket=T9&n=1)"),
              R"(body={"token":"<redacted>"}, url=https://<redacted>@h/x?ticket=<redacted>&n=1)");
    // The same text as a body: "name: value" counts there.
    EXPECT_EQ(ZVF::mask_secrets("refresh_token: R1\n"), "refresh_token: <redacted>\n");
}

TEST_F(LogText, RememberedSecretsAreMaskedInTheFormsThatCarryThem)
{
    const std::string secret = fresh_secret("Pa/ss#w?rd@x:y &\"<k>'%");
    ZVF::remember_secret(secret);
    struct Form {
        const char* name;
        std::string value; // the secret as the text carries it
        std::string text;
    };
    std::vector<Form> forms = {
        {"free text", secret, ""},
        {"query, upper-case escapes", percent(secret, true), ""},
        {"query, lower-case escapes", percent(secret, false), ""},
        {"form with a plus for the blank", percent(secret, true, true), ""},
        {"JSON", json_text(secret, false), ""},
        {"JSON with escaped slashes", json_text(secret, true), ""},
        {"XML", xml_text(secret), ""},
    };
    for (Form& f : forms)
        f.text = "said " + f.value + " twice: a=" + f.value + "&b=<Message>" + f.value + "</Message>.";
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        for (const std::string& shown :
             {logmask::mask_line(f.text), ZVF::mask_secrets(f.text), ZVF::loggable_body(f.text)}) {
            EXPECT_EQ(shown.find(f.value), std::string::npos) << shown;
            EXPECT_EQ(shown.rfind("said <redacted> twice", 0), 0u) << shown;
        }
    }
    // Remembered in its encoded form (as URLs carry it), found decoded too.
    const std::string encoded = "tk%2F" + fresh_secret("enc");
    ZVF::remember_secret(encoded);
    EXPECT_EQ(logmask::mask_line("x tk/" + encoded.substr(5) + " y"), "x <redacted> y");
}

TEST_F(LogText, ValuesShorterThanTheFloorAreLeftToStructure)
{
    ZVF::remember_secret("1234567");
    EXPECT_EQ(logmask::mask_line("sent 1234567 bytes"), "sent 1234567 bytes");
    ZVF::remember_secret("87654321");
    EXPECT_EQ(logmask::mask_line("sent 87654321 bytes"), "sent <redacted> bytes");
    EXPECT_EQ(logmask::mask_line("passwd=1234567&x=1"), "passwd=<redacted>&x=1");
    // Longer than any credential: kept by its head, masked with the run of
    // token characters it starts.
    const std::string document(logmask::kLongestValue + 1, 'd');
    ZVF::remember_secret(document);
    EXPECT_EQ(logmask::mask_line(document), "<redacted>");
}

TEST_F(LogText, TheMemoryOfSecretsStaysBoundedAndKeepsTheOnesInUse)
{
    const std::string in_use = fresh_secret("current-token", 40);
    const std::string first = fresh_secret("first-of-many", 40);
    ZVF::remember_secret(first);
    ZVF::remember_secret(in_use);
    // A token renewed every few minutes for days; the one in use is
    // remembered again with each request.
    for (size_t i = 0; i < 4 * logmask::kKeptValues; ++i) {
        ZVF::remember_secret(fresh_secret("renewed", 40));
        ZVF::remember_secret(in_use);
    }
    EXPECT_LE(logmask::remembered_count(), logmask::kKeptValues);
    EXPECT_EQ(logmask::mask_line("a " + in_use), "a <redacted>");
    EXPECT_EQ(logmask::mask_line("a " + first), "a " + first) << "the oldest went";
}

TEST_F(LogText, UrlsLoseTheirLoginWhateverThePasswordHolds)
{
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"rtsp://user:pa/ss@cam/live", "rtsp://user:<redacted>@cam/live"},
        {"rtsp://user:pa#ss@cam/live", "rtsp://user:<redacted>@cam/live"},
        {"rtsp://user:pa?ss@cam/live", "rtsp://user:<redacted>@cam/live"},
        {"rtsp://user:p@ss@cam/live", "rtsp://<redacted>@cam/live"},
        {"ftps://user:pa:ss@192.0.2.7/f.3mf", "ftps://<redacted>@192.0.2.7/f.3mf"},
        {R"({"url":"rtsp://u:p@cam/a","b":"c@d"})", R"({"url":"rtsp://<redacted>@cam/a","b":"c@d"})"},
        {"https://host/path?q=1 mail me@example.org", "https://host/path?q=1 mail me@example.org"},
        {"no scheme://@host nor ://x@y", "no scheme://@host nor ://x@y"},
        // A stream URL as its own masking writes it.
        {"zelvo:///rtsps___***@cam:9/live?passwd=***", "zelvo:///rtsps___***@cam:9/live?passwd=***"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logmask::mask_line(c.text), c.shown) << c.text;
}

TEST_F(LogText, LongBodiesAreCutBeforeMasking)
{
    const std::string body = R"({"error":"bad","refreshToken":"R1","pad":")" + std::string(1 << 20, 'x') + "\"}";
    const std::string shown = ZVF::loggable_body(body);
    EXPECT_LT(shown.size(), 5000u);
    EXPECT_EQ(shown.find("R1"), std::string::npos);
    EXPECT_EQ(shown.rfind(R"({"error":"bad","refreshToken":"<redacted>")", 0), 0u) << shown.substr(0, 80);
    EXPECT_NE(shown.find("(" + std::to_string(body.size()) + " bytes)"), std::string::npos);
    EXPECT_EQ(ZVF::loggable_body("short"), "short");

    // A remembered secret that the cut falls into leaves nothing of itself.
    const std::string secret = fresh_secret("cut-through", 64);
    ZVF::remember_secret(secret);
    const std::string cut = std::string(ZVF::kLoggedBodyLimit - 20, ' ') + secret + std::string(100, ' ');
    const std::string cut_shown = ZVF::loggable_body(cut);
    EXPECT_EQ(cut_shown.find(secret.substr(0, 12)), std::string::npos);
    EXPECT_NE(cut_shown.find("<redacted>"), std::string::npos);
}

TEST_F(LogText, StorageErrorsShowTheirCodeAndMessageOnly)
{
    const std::string token = fresh_secret("storage-token");
    const std::string s3 =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
        "<Message>The request signature we calculated does not match the signature you provided.</Message>"
        "<AWSAccessKeyId>AKIDPLANTED1</AWSAccessKeyId><StringToSign>PUT\n\nimage/jpg\nDate\n"
        "x-amz-security-token:" + token + "\n/b/k</StringToSign><SignatureProvided>c2lnbmF0dXJl</SignatureProvided>"
        "<StringToSignBytes>78 2d 61 6d 7a</StringToSignBytes><RequestId>R1</RequestId></Error>";
    EXPECT_EQ(ZVF::loggable_storage_body(s3),
              "Code=SignatureDoesNotMatch, Message=The request signature we calculated does not match the "
              "signature you provided.");
    EXPECT_EQ(ZVF::loggable_storage_body("<Error><Code>AccessDenied</Code></Error>"), "Code=AccessDenied");
    EXPECT_EQ(ZVF::loggable_storage_body("<html><body>https://b/k?Signature=abc</body></html>"),
              "(51 bytes of markup)");
    EXPECT_EQ(ZVF::loggable_storage_body(R"({"token":"T1"})"), R"({"token":"<redacted>"})");
    EXPECT_EQ(ZVF::loggable_storage_body(""), "");
}

TEST_F(LogText, TracePiecesLoseTheEdgesOfASecretCutBetweenThem)
{
    const std::string secret = fresh_secret("split-in-two", 48);
    ZVF::remember_secret(secret);
    const std::string whole = "{\"x\":\"" + secret + "\"}";
    for (size_t cut = 8; cut < whole.size() - 2; cut += 5) {
        const std::string first = logmask::mask_text_piece(whole.substr(0, cut));
        const std::string second = logmask::mask_text_piece(whole.substr(cut));
        for (const std::string& piece : {first, second}) {
            // No run of more than three characters of the secret survives.
            for (size_t i = 0; i + 4 <= secret.size(); ++i)
                EXPECT_EQ(piece.find(secret.substr(i, 4)), std::string::npos) << cut << ": " << piece;
        }
    }
    EXPECT_EQ(logmask::mask_text_piece(secret.substr(10, 20)), "<redacted>");
    EXPECT_EQ(logmask::mask_text_piece("plain text"), "plain text");
}

TEST_F(LogText, OddInputNeverBreaksTheMasking)
{
    std::mt19937 random(7);
    const std::string alphabet = std::string("\0\"\\:=&?#@/<>%+ \r\n{}[]tokenpasswd", 32) + "://";
    // Long enough to be found inside any text, not only as a whole token.
    const std::string secret = "odd-secret-0001x";
    ZVF::remember_secret(secret);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 300, '\0');
        for (char& c : text)
            c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        if (round % 7 == 0)
            text.insert(random() % (text.size() + 1), secret);
        for (const std::string& shown : {logmask::mask_line(text), logmask::mask_text(text),
                                         logmask::mask_text_piece(text), ZVF::loggable_body(text),
                                         ZVF::loggable_storage_body(text)})
            EXPECT_EQ(shown.find(secret), std::string::npos);
    }
}
