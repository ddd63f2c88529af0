// The masking of a log line over texts met in replies and traces: the forms
// a remembered value takes, credentials by name in their layouts, URL
// logins, whole tokens, the escapes a line then gets, and the ordinary text
// each rule must keep; then the memory of secrets: held values,
// credentials, long values.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Base64.h"
#include "LogEscape.h"
#include "FullMemory.h"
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
    logmask::remember("tick%2Ftock%2F12"); // as received; decoded, it is shorter
    const std::string code_login = zvf_test::base64("viewer:12345678");
    // URL-safe, without its padding: "dT8-OjEyMzQ1Njc4".
    std::string url_safe_login = zvf_test::base64("u?>:12345678");
    std::replace(url_safe_login.begin(), url_safe_login.end(), '+', '-');
    url_safe_login.erase(url_safe_login.find_last_not_of('=') + 1);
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
        {"a Basic login", "sent Basic " + zvf_test::base64("ann:" + secret) + " twice", "sent Basic <redacted> twice"},
        // A login in base64 wherever it stands.
        {"a base64 login, bare", "retry at echo " + code_login + " now", "retry at echo <redacted> now"},
        {"after Basic and a tab", "sent Basic\t" + code_login, "sent Basic\\t<redacted>"},
        {"as a JSON value", R"({"scheme":"Basic","value":")" + code_login + "\"}",
         R"({"scheme":"Basic","value":"<redacted>"})"},
        {"after a colon", "got basic:" + code_login + ", retry", "got basic:<redacted>, retry"},
        {"URL-safe, after a path's base64 characters", "GET /auth/" + url_safe_login + " 401",
         "GET <redacted> 401"},
        {"percent-encoded in a query", "q=" + percent(zvf_test::base64("u?>:12345678")) + "&n=1",
         "q=<redacted>&n=1"},
        {"a value remembered whole, in base64", "x " + zvf_test::base64(secret), "x <redacted>"},
        {"a code that goes on in its decoding, and other base64",
         "echo " + zvf_test::base64("viewer:123456789") + " " + zvf_test::base64("Benchy plate 2"),
         "echo " + zvf_test::base64("viewer:123456789") + " " + zvf_test::base64("Benchy plate 2")},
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
        {"a number value", R"({"passwd":482913,"n":1})", R"({"passwd":"<redacted>","n":1})"},
        {"an escaped name", R"({"pass\u0077d":"p-3"})", R"({"pass\u0077d":"<redacted>"})"},
        {"names as received and once decoded, in turn", "pwd=a-1&%70wd=b-2&pwd=c-3&%70wd=d-4",
         "pwd=<redacted>&%70wd=<redacted>&pwd=<redacted>&%70wd=<redacted>"},
        {"single quotes", "{'password': 'p-4', 'user': 'ann'}", "{'password': '<redacted>', 'user': 'ann'}"},
        {"a form's attributes", R"(<input type="password" name="passwd" value="p-5">)",
         R"(<input type="password" name="passwd" value="<redacted>">)"},
        {"an element with an attribute", R"(<Password type="plain">p-6</Password>)",
         R"(<Password type="plain"><redacted></Password>)"},
        {"an element with a namespace", "<ns:Password>p-7</ns:Password>", "<ns:Password><redacted></ns:Password>"},
        {"two names with values in one tag", R"(<a name="pwd" value="p-10" name='passwd' value='p-11'>)",
         R"(<a name="pwd" value="<redacted>" name='passwd' value='<redacted>'>)"},
        {"a tag without a value, then one with it",
         R"(<a name='pwd' b='c'> <d name='pwd' value='p-12'> name='pwd' <e value='v'>)",
         R"(<a name='pwd' b='c'> <d name='pwd' value='<redacted>'> name='pwd' <e value='v'>)"},
        {"two names before one value in a tag", R"(<a name='pwd' name='passwd' value='p-13' b='c'>)",
         R"(<a name='pwd' name='passwd' value='<redacted>' b='c'>)"},
        {"credentials by name around URL logins", "pwd=a-1 ftp://u:p-2@h pwd=b-3 https://v:p-4@h2/x %70wd=c-5",
         "pwd=<redacted> ftp://<redacted>@h pwd=<redacted> https://<redacted>@h2/x %70wd=<redacted>"},
        {"a scheme-relative login", "retry //ann:p-8@printer.local/f.3mf", "retry //<redacted>@printer.local/f.3mf"},
        {"slashes that start no URL, then a URL", "a//b, 1://c:d@e and https://u:p-9@h/x",
         "a//b, 1://c:d@e and https://<redacted>@h/x"},
        {"an object key with an @", "print_job: user_upload url = https://oss.example.com/models/v1@2x/plate.png",
         "print_job: user_upload url = https://oss.example.com/models/v1@2x/plate.png"},
        {"a stream URL as its source masks it", "zelvo:///rtsps___***@cam:9/live?passwd=***",
         "zelvo:///rtsps___***@cam:9/live?passwd=***"},
        // Short values stand as whole tokens only.
        {"digits inside longer numbers", "job_id=91234567890, size=123456789", "job_id=91234567890, size=123456789"},
        {"a whole number", "sent 87654321 bytes", "sent <redacted> bytes"},
        {"a word-like password masks the word", "sunshine and rain", "<redacted> and rain"},
        {"and nothing in longer words", "sunshines and rain", "sunshines and rain"},
        {"a decoded form shorter than a whole token's bound", "ids xtick/tock/12y and tick/tock/12.",
         "ids xtick/tock/12y and <redacted>."},
        // Names that only hold a credential's word.
        {"names with a credential's word", "token_count=3, password_hint=pet, signature_alg=HS256, ticket_url=h/t",
         "token_count=3, password_hint=pet, signature_alg=HS256, ticket_url=h/t"},
        {"flags named for credentials", R"({"has_password":true,"need_ticket":"yes"})",
         R"({"has_password":true,"need_ticket":"yes"})"},
        // Names that end in a password's word.
        {"names ending in password", R"({"wifi_password":"w-1","user_password":"u-2"}, mqtt.password=m-3)",
         R"({"wifi_password":"<redacted>","user_password":"<redacted>"}, mqtt.password=<redacted>)"},
        {"in passwd, pwd and access code", "userPwd=p-1&new_passwd=p-2&printerAccessCode=p-3",
         "userPwd=<redacted>&new_passwd=<redacted>&printerAccessCode=<redacted>"},
        {"an element of that name", "<WifiPassword>w-2</WifiPassword>", "<WifiPassword><redacted></WifiPassword>"},
        {"a flag of that name with a number", "has_password=1", "has_password=<redacted>"},
        {"flags of that name with a literal", R"(has_password=true, {"is_pwd":false,"user_passwd":null})",
         R"(has_password=true, {"is_pwd":false,"user_passwd":null})"},
        {"an element with a literal", "<has_password>true</has_password>", "<has_password>true</has_password>"},
        // What ends or turns a line in a viewer, escaped after the masking.
        {"a control character before a remembered code", "st=urn:ctl:\x01" "12345678", "st=urn:ctl:\\x01<redacted>"},
        {"line and paragraph separators, NEL", "a\u2028b\u2029c\u0085d", "a\\u2028b\\u2029c\\u0085d"},
        {"a raw C1 byte", "a\x9b[2Jb", "a\\x9b[2Jb"},
        {"bidirectional overrides and isolates", "file\u202egnp.exe \u2066x\u2069",
         "file\\u202egnp.exe \\u2066x\\u2069"},
        {"invalid UTF-8", "cut \xe2\x80, lone \xc3(, overlong \xc0\xaf, surrogate \xed\xa0\x80",
         "cut \\xe2\\x80, lone \\xc3(, overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        {"other characters stand", "Zo\u00eb \u6253\u5370 \U0001f642 \u200e a\\b",
         "Zo\u00eb \u6253\u5370 \U0001f642 \u200e a\\b"},
    };
    // As a log line shows it: masked, then escaped.
    for (const Row& row : rows)
        EXPECT_EQ(logmask::escape_for_log(logmask::mask_line(row.line)), row.shown) << row.why;
}

TEST_F(LogMask, CredentialsOutlastTheValuesOfOneRequestHowEverTheyArrived)
{
    const std::string held = fresh("access-token", 40);
    const std::string let_go = fresh("replaced-token", 40);
    const std::string passing_first = fresh("signed-url", 30);
    logmask::Held session;
    logmask::Held printer;
    session.hold({held});
    printer.hold({let_go, "4829"}); // an access code at the shortest
    printer.let_go();
    logmask::remember_credential("A1b2C3d4"); // a camera's key
    logmask::remember_url("rtsp://viewer:pa/ss@cam/live");
    logmask::remember_url("zelvo:///TT01?authkey=K9x8Y7w6&passwd=482913&sig=SIGvalue0042");
    logmask::remember(passing_first);
    logmask::remember_credential(passing_first); // once a credential, always one
    // Two values a request, for longer than the ring is.
    std::vector<std::string> passing;
    for (size_t i = 0; i < 3 * logmask::kKeptValues; ++i)
        passing.push_back(fresh("signed-url", 30));
    for (const std::string& value : passing)
        logmask::remember(value);
    EXPECT_EQ(logmask::remembered_count(), logmask::kKeptValues);
    EXPECT_EQ(logmask::remembered_credentials(), 8u);

    const std::string line = held + " " + let_go + " 4829 A1b2C3d4 pa/ss K9x8Y7w6 482913 " + passing_first;
    EXPECT_EQ(logmask::mask_line(line), "<redacted> <redacted> <redacted> <redacted> <redacted> <redacted> "
                                        "<redacted> <redacted>");
    EXPECT_EQ(logmask::mask_line("a " + passing.back()), "a <redacted>");
    EXPECT_EQ(logmask::mask_line("sig SIGvalue0042"), "sig SIGvalue0042") << "a signature serves one request";
    // A value that went is masked again once it comes again.
    logmask::remember(passing.front());
    EXPECT_EQ(logmask::mask_line("a " + passing.front()), "a <redacted>");
}

namespace {

std::vector<std::string>& notices()
{
    static std::vector<std::string> lines;
    return lines;
}

} // namespace

TEST_F(LogMask, CredentialsPastTheirBoundGoOldestFirstButNeverWhileHeldAndTheLogSaysSo)
{
    const logmask::Notice before = logmask::set_forgetting_notice([](const char* line) { notices().push_back(line); });
    const std::string held = "held-longest-0";
    logmask::Held holder;
    holder.hold({held});
    auto credential = [](size_t i) { return "cred-" + std::to_string(100000 + i); };
    // The held one counts.
    for (size_t i = 0; i + 1 < logmask::kKeptCredentials; ++i)
        logmask::remember_credential(credential(i));
    EXPECT_TRUE(notices().empty());
    // Two more in one batch: one line for both.
    logmask::Batch batch;
    batch.remember_credential(credential(logmask::kKeptCredentials));
    batch.remember_credential(credential(logmask::kKeptCredentials + 1));
    batch.commit();
    // Then one at a time: the line does not come again until as many went.
    for (size_t i = 2; i < 100; ++i)
        logmask::remember_credential(credential(logmask::kKeptCredentials + i));
    logmask::set_forgetting_notice(before);
    EXPECT_EQ(logmask::remembered_credentials(), logmask::kKeptCredentials);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_NE(notices()[0].find("2 of the oldest"), std::string::npos) << notices()[0];
    EXPECT_EQ(notices()[0].find("cred-"), std::string::npos) << "the line names no value";
    EXPECT_EQ(logmask::mask_line(held + " " + credential(100) + " " + credential(logmask::kKeptCredentials + 99)),
              "<redacted> <redacted> <redacted>");
    // The first ones went; a rebuild of the automaton that holds them drops
    // them (until then they are masked, which loses nothing).
    for (size_t i = 0; i < 1000; ++i)
        logmask::remember_credential(credential(2 * logmask::kKeptCredentials + i));
    EXPECT_EQ(logmask::mask_line(credential(0) + " " + credential(1)), credential(0) + " " + credential(1));
    EXPECT_EQ(logmask::mask_line(held), "<redacted>");
}

TEST_F(LogMask, ABatchIsMaskedOnceCommittedAndKeepsWhatItsOwnValuesLeave)
{
    const std::string ticket = fresh("ticket", 24);
    {
        logmask::Batch batch;
        batch.remember(ticket);
        batch.remember_credential("Q7w2E9r4");
        batch.remember_url("https://u:pw-51d2@h/o?Signature=SIG-batch-0001");
        EXPECT_EQ(logmask::mask_line(ticket + " Q7w2E9r4"), ticket + " Q7w2E9r4") << "nothing before the commit";
    }
    EXPECT_EQ(logmask::mask_line(ticket + " Q7w2E9r4 pw-51d2 SIG-batch-0001"),
              "<redacted> <redacted> <redacted> <redacted>");
    // A reply of more values than the ring keeps: its last ones stay, as
    // remembered one by one.
    std::vector<std::string> urls;
    for (int i = 0; i < 1000; ++i)
        urls.push_back("https://h/o/" + std::to_string(i) + "?Signature=" + fresh("sig", 20));
    logmask::Batch reply;
    for (const std::string& url : urls)
        reply.remember_url(url);
    reply.commit();
    EXPECT_EQ(logmask::remembered_count(), logmask::kKeptValues);
    const std::string last = urls.back().substr(urls.back().find('=') + 1);
    EXPECT_EQ(logmask::mask_line("x " + last), "x <redacted>");
    EXPECT_EQ(logmask::mask_line("Q7w2E9r4 pw-51d2"), "<redacted> <redacted>");
}

TEST_F(LogMask, WhatARequestGathersStaysHeldUntilItEndsButForItsSignature)
{
    const std::string held_before = fresh("held-before", 20);
    const std::string token = fresh("security-token", 24);
    const std::string signature = fresh("signature", 24);
    const std::string password = fresh("login", 12);
    const std::string not_held = fresh("not-held", 20);
    logmask::remember_credential(not_held);
    auto turn_over = [] {
        logmask::Batch others;
        for (size_t i = 0; i < 2 * logmask::kKeptCredentials; ++i)
            others.remember_credential(fresh("other", 12));
        for (size_t i = 0; i < 2 * logmask::kKeptValues; ++i)
            others.remember(fresh("other-value", 20));
    };
    {
        logmask::Held request;
        request.hold({held_before});
        // Gathered step by step, as a request is built: its URL, then its login.
        logmask::Batch url;
        url.remember_url("https://h/o?X-Amz-Security-Token=" + token + "&X-Amz-Signature=" + signature);
        request.hold_also(url);
        logmask::Batch login;
        login.remember_credential(password);
        request.hold_also(login);
        EXPECT_EQ(logmask::mask_line(signature), "<redacted>") << "remembered by the commit";
        turn_over();
        EXPECT_EQ(logmask::mask_line(held_before + " " + token + " " + password), "<redacted> <redacted> <redacted>");
        EXPECT_EQ(logmask::mask_line(signature + " " + not_held), signature + " " + not_held)
            << "a signature serves one request; a credential not held went";
    }
    // Let go, they are the newest credentials.
    EXPECT_EQ(logmask::mask_line(held_before + " " + token + " " + password), "<redacted> <redacted> <redacted>");
    turn_over();
    EXPECT_EQ(logmask::mask_line(token), token) << "nothing stays held";
}

TEST_F(LogMask, EveryValueIsFoundWhereverTheMemoryKeepsIt)
{
    // Values of every shape and both kinds, remembered one by one: the
    // newest are in small automata, the others in large ones, and they
    // move between them as more come.
    struct Kept {
        std::string value;
        std::string line;
    };
    std::vector<Kept> kept;
    for (int i = 0; i < 700; ++i) {
        std::string value;
        switch (i % 5) {
        case 0:
            value = std::to_string(10000000 + 7919 * i); // an access code
            break;
        case 1:
            value = fresh("key with blanks", 20 + i % 50);
            break;
        case 2:
            value = "eyJ" + fresh("long", 70 + i % 200); // a token, found by its head
            break;
        case 3:
            value = fresh("pa/ss#w", 10); // a password with URL syntax
            break;
        default:
            value = fresh("sig", 30); // of one request: fewer than the ring keeps
        }
        if (i % 5 == 4)
            logmask::remember(value);
        else
            logmask::remember_credential(value);
        kept.push_back({value, "[" + value + "] " + percent(value)});
        for (const size_t at : {kept.size() - 1, kept.size() / 2, size_t(0)})
            ASSERT_EQ(logmask::mask_line(kept[at].line), "[<redacted>] <redacted>") << i << ": " << kept[at].value;
    }
    for (const Kept& k : kept)
        EXPECT_EQ(logmask::mask_line(k.line), "[<redacted>] <redacted>") << k.value;
}

TEST_F(LogMask, ANodeWithManyEdgesFindsEachOfThem)
{
    // Camera keys the cloud chose to share a first byte and differ in the
    // second: one node with an edge for nearly every byte.
    std::vector<std::string> keys;
    for (int second = 1; second < 256; ++second) {
        if (second == 'x')
            continue; // the byte no key has
        keys.push_back(std::string("Q") + static_cast<char>(second) + "7w2E9r");
        logmask::remember_credential(keys.back());
    }
    for (const std::string& key : keys)
        EXPECT_EQ(logmask::mask_line("key " + key + " refused"), "key <redacted> refused") << key;
    EXPECT_EQ(logmask::mask_line("key Qx7w2E9r refused"), "key Qx7w2E9r refused");
}

TEST_F(LogMask, OrdinaryTrafficStaysWholeWithTheMemoryFull)
{
    const zvf_test::SessionSecrets secrets = zvf_test::session_secrets();
    zvf_test::fill_memory(secrets);
    ASSERT_EQ(logmask::remembered_credentials(), logmask::kKeptCredentials);
    ASSERT_EQ(logmask::remembered_count(), logmask::kKeptValues);
    const std::vector<std::string> ordinary = {
        // A printer's report and a LAN command.
        R"({"print":{"nozzle_temper":219.8,"bed_temper":55.0,"mc_percent":42,"mc_remaining_time":87,)"
        R"("gcode_state":"RUNNING","subtask_name":"Benchy@0.2mm","sequence_id":"20341","wifi_signal":"-47dBm",)"
        R"("layer_num":120,"total_layer_num":250,"home_flag":6295960,"fan_gear":15,"stg":[2,1,4]}})",
        R"({"system":{"sequence_id":"123","command":"ledctrl","led_node":"chamber_light","led_mode":"on"}})",
        "device/01P00A123456789/report",
        // A preset.
        R"({"name":"0.20mm Standard @ZF1","inherits":"fdm_process_common","layer_height":"0.2",)"
        R"("infill_density":"15%","version":"01.07.00.12","setting_id":"GP004","updated_time":1734150360})",
        // URLs and file names with "@".
        "https://api.example.com/v1/user?account=jo@example.org&x=1",
        "print_job: user_upload url = https://oss.example.com/models/v1@2x/plate.png",
        "Benchy @ 0.2mm @plate_1.gcode.3mf", "plate@2x.png 12345678@0.4",
        // Times, a cloud error, a bind list.
        "[2026-12-14 05:46:00.123456 +0100] [I] [T 48213]: took 523 ms, 1734150360123",
        R"({"code":403,"message":"device not bound","error":"Forbidden","timestamp":1734150360123})",
        R"({"message":"success","devices":[{"dev_id":"01P00A123456789","name":"Shop-1","online":true,)"
        R"("print_status":"IDLE","dev_model_name":"ZF1","nozzle_diameter":0.4,"dev_product_name":"ZF1 Carbon"}]})",
    };
    for (const std::string& line : ordinary)
        EXPECT_EQ(logmask::mask_line(line), line);
    for (size_t i = 0; i < secrets.credentials.size(); i += 97) {
        const std::string& value = secrets.credentials[i];
        EXPECT_EQ(logmask::mask_line("refused " + value + ", retry"), "refused <redacted>, retry") << value;
    }
    EXPECT_EQ(logmask::mask_line("sig " + secrets.passing.back()), "sig <redacted>");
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

TEST_F(LogMask, ATerminalControlSequenceBesideAShortCredentialLeavesItAWholeToken)
{
    // A sequence's final byte may be a letter or a digit, which a terminal
    // does not show; the code then stands alone on the screen.
    logmask::Held printer;
    printer.hold({"63018274"});
    struct Row {
        const char* why;
        std::string line;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"CSI on either side", "\x1b[1m63018274\x1b[0m", "\\x1b[1m<redacted>\\x1b[0m"},
        {"CSI of hidden text", "code \x1b[8m63018274", "code \\x1b[8m<redacted>"},
        {"CSI that moves the cursor", "\x1b[2C63018274 refused", "\\x1b[2C<redacted> refused"},
        {"CSI with two parameters", "\x1b[31;1m63018274", "\\x1b[31;1m<redacted>"},
        {"CSI with an intermediate byte", "\x1b[1 q63018274", "\\x1b[1 q<redacted>"},
        {"escape sequences ending in a digit or a letter", "\x1b" "763018274\x1b" "8 \x1b(B63018274\x1bM63018274",
         "\\x1b7<redacted>\\x1b8 \\x1b(B<redacted>\\x1bM<redacted>"},
        {"OSC ended by BEL, then by ST", "\x1b]0;cam\x07" "63018274\x1b]8;;https://h/x\x1b\\63018274\x1b]0;\x07",
         "\\x1b]0;cam\\x07<redacted>\\x1b]8;;https://h/x\\x1b\\<redacted>\\x1b]0;\\x07"},
        {"C1 CSI, raw and as UTF-8", "\x9b" "1m63018274\x9b" "0m \u009b" "7m63018274",
         "\\x9b1m<redacted>\\x9b0m \\u009b7m<redacted>"},
        {"JSON-escaped CSI", R"({"detail":"\u001b[1m63018274\u001b[0m"})",
         R"({"detail":"\u001b[1m<redacted>\u001b[0m"})"},
        {"JSON-escaped OSC and C1 CSI", R"({"a":"\u001b]0;t\u000763018274","b":"\u009b2C63018274"})",
         R"({"a":"\u001b]0;t\u0007<redacted>","b":"\u009b2C<redacted>"})"},
        {"percent-encoded CSI", "q=%1B%5B1m63018274&n=1", "q=%1B%5B1m<redacted>&n=1"},
        // A DCS opens as a CSI does, its data string after the final byte.
        {"DCS with parameters and an intermediate byte", "\x1bP1;2$q63018274\x1b\\ \x1bPq63018274",
         "\\x1bP1;2$q<redacted>\\x1b\\ \\x1bPq<redacted>"},
        {"C1 DCS, raw and as UTF-8", "\x90" "0q63018274 \u0090" "1;1q63018274",
         "\\x900q<redacted> \\u00901;1q<redacted>"},
        {"JSON-escaped DCS and C1 DCS", R"({"a":"\u001bP1q63018274","b":"\u0090q63018274"})",
         R"({"a":"\u001bP1q<redacted>","b":"\u0090q<redacted>"})"},
        {"percent-encoded DCS and C1 DCS", "q=%1BP1q63018274&r=%C2%90q63018274",
         "q=%1BP1q<redacted>&r=%C2%90q<redacted>"},
        {"DCS and C1 DCS as HTML entities", "<p>&#x1B;P1q63018274 &#144;q63018274</p>",
         "<p>&#x1B;P1q<redacted> &#144;q<redacted></p>"},
        // Without a whole sequence before it, a letter or digit goes on the token.
        {"the bytes of a sequence without its ESC", "[1m63018274 a;1m63018274 P1q63018274",
         "[1m63018274 a;1m63018274 P1q63018274"},
        {"a letter after a sequence", "\x1b[1mA63018274", "\\x1b[1mA63018274"},
        {"a longer number after a sequence", "\x1b[1m630182745", "\\x1b[1m630182745"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(logmask::escape_for_log(logmask::mask_line(row.line)), row.shown) << row.why;
    // A piece that ends with the start of the code.
    EXPECT_EQ(logmask::mask_text_piece("retry \x1b[1m6301"), "retry \x1b[1m<redacted>");
}

TEST_F(LogMask, AMaskedJsonValueStaysJson)
{
    logmask::remember_credential("40981327");
    logmask::remember_credential("7305918264013579"); // found inside longer text
    struct Row {
        const char* why;
        std::string text;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"numbers named as credentials", R"({"message":"refused","ticket":0,"pass":2})",
         R"({"message":"refused","ticket":"<redacted>","pass":"<redacted>"})"},
        {"blanks and line breaks around them", "{ \"passwd\" : -1.5e3 ,\n  \"pwd\":\t7\n}",
         "{ \"passwd\" : \"<redacted>\" ,\n  \"pwd\":\t\"<redacted>\"\n}"},
        {"a remembered number under any name, and inside a longer one",
         R"({"code":40981327,"n":[{"id":997305918264013579}]})",
         R"({"code":"<redacted>","n":[{"id":"<redacted>"}]})"},
        {"strings keep their quotes", R"({"password":"p-1","note":"code 40981327 refused"})",
         R"({"password":"<redacted>","note":"code <redacted> refused"})"},
        {"remembered numbers in arrays, after numbers, literals and strings",
         R"({"codes":[40981327,1],"n":[true, -2, "a\"b,", 40981327 ]})",
         R"({"codes":["<redacted>",1],"n":[true, -2, "a\"b,", "<redacted>" ]})"},
        {"a password that ends in an escaped backslash, its name written as it is and escaped",
         R"({"password":"pw\\","n":1,"p\u0061ss":"x\\","m":2})",
         R"({"password":"<redacted>","n":1,"p\u0061ss":"<redacted>","m":2})"},
        {"arrays and a password ending in a backslash in JSON inside a JSON string",
         R"({"r":"{\"codes\":[\"x\\\"\",40981327],\"pwd\":\"y\\\\\",\"n\":1}"})",
         R"({"r":"{\"codes\":[\"x\\\"\",\"<redacted>\"],\"pwd\":\"<redacted>\",\"n\":1}"})"},
        {"JSON inside a JSON string", R"({"reason":"{\"pass\":2,\"ticket\":40981327}"})",
         R"({"reason":"{\"pass\":\"<redacted>\",\"ticket\":\"<redacted>\"}"})"},
    };
    // A text parses, and so does each JSON text inside one of its strings.
    std::function<bool(const std::string&)> parses = [&parses](const std::string& text) {
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            return false;
        std::function<bool(const nlohmann::json&)> inner = [&](const nlohmann::json& value) {
            if (value.is_string()) {
                const std::string& s = value.get_ref<const std::string&>();
                return s.empty() || (s.front() != '{' && s.front() != '[') || parses(s);
            }
            return !value.is_structured() || std::all_of(value.begin(), value.end(), inner);
        };
        return inner(parsed);
    };
    char buffer[512];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ASSERT_TRUE(parses(row.text));
        EXPECT_EQ(logmask::mask_text(row.text), row.shown);
        EXPECT_EQ(logmask::mask_line(row.text), row.shown);
        const size_t n = logmask::mask_line_into(row.text, buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer, n), row.shown);
        EXPECT_TRUE(parses(row.shown));
    }
    const nlohmann::json reason =
        nlohmann::json::parse(nlohmann::json::parse(rows.back().shown).at("reason").get<std::string>());
    EXPECT_EQ(reason, nlohmann::json({{"pass", "<redacted>"}, {"ticket", "<redacted>"}}));
    // Outside JSON a masked value stands bare.
    for (const std::string text :
         {"pwd=2&n=1", "code: 40981327, retry", "passwd 40981327}", "codes [40981327, 2]", "1,40981327,2"})
        EXPECT_EQ(logmask::mask_text(text).find("\"<redacted>\""), std::string::npos) << text;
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

namespace {

// Where the authority of a URL starts: after its "//", or after a stream
// path's "___".
size_t authority_of(const std::string& url)
{
    const size_t kind = url.find("___");
    return kind != std::string::npos ? kind + 3 : url.find("://") + 3;
}

std::string part(const std::string& text, size_t begin, size_t end)
{
    return begin == logmask::UrlAuthority::npos ? "" : text.substr(begin, end - begin);
}

// A form a line may carry a URL in: each of its characters written by
// `piece`, the whole between `before` and `after`.
struct Form {
    const char* name;
    std::string (*piece)(const std::string&);
    const char* before;
    const char* after;
};

std::string as_written(const std::string& text)
{
    return text;
}

std::string in_json(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
}

std::string percent_twice(const std::string& text)
{
    return percent(percent(text));
}

// HTML's named references for the characters of URL syntax.
std::string in_html_names(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case ':':
            out += "&colon;";
            break;
        case '/':
            out += "&sol;";
            break;
        case '@':
            out += "&commat;";
            break;
        case '?':
            out += "&quest;";
            break;
        case '#':
            out += "&num;";
            break;
        case '%':
            out += "&percnt;";
            break;
        case '.':
            out += "&period;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A masked URL in a form: the marks as they are, the pieces between them in
// the form.
std::string masked_in(const Form& form, const std::string& masked)
{
    std::string out = form.before;
    size_t from = 0;
    for (size_t mark; (mark = masked.find(logmask::kRedacted, from)) != std::string::npos;
         from = mark + logmask::kRedacted.size())
        out += form.piece(masked.substr(from, mark - from)) + std::string(logmask::kRedacted);
    return out + form.piece(masked.substr(from)) + form.after;
}

} // namespace

TEST_F(LogMask, AUrlConnectsWhereTheStandardReadingSaysAndTheLogHidesEveryReading)
{
    struct Row {
        std::string url;
        // Where it connects ("" for nowhere: no reading is valid), and with
        // which login, as the URL writes them; its password follows the
        // login's first ":".
        std::string host;
        std::string port;
        std::string login;
        // Each then masked wherever a line quotes it.
        std::vector<std::string> remembered;
        std::string logged;
    };
    const std::vector<Row> rows = {
        // An "@" after the host is none of the login's.
        {"https://user:Pw-mail1@cam.local/x?mail=jo@x.org", "cam.local", "", "user:Pw-mail1", {"Pw-mail1"},
         "https://<redacted>@cam.local/x?mail=jo@x.org"},
        {"rtsp://user:Pw-path2@cam.local:554/a/b@c", "cam.local", "554", "user:Pw-path2", {"Pw-path2"},
         "rtsp://<redacted>@cam.local:554/a/b@c"},
        {"https://api.example.com/v1/user?account=jo@example.org&x=1", "api.example.com", "", "", {},
         "https://api.example.com/v1/user?account=jo@example.org&x=1"},
        {"https://oss.example.com/models/v1@2x/plate.png", "oss.example.com", "", "", {},
         "https://oss.example.com/models/v1@2x/plate.png"},
        // With a port, what lies between it and such an "@" would be a
        // password to another reading: hidden and remembered, the host kept.
        {"https://cam.local:8443/jo@x.org/y", "cam.local", "8443", "", {"8443/jo"},
         "https://cam.local:<redacted>@x.org/y"},
        {"http://cam.local:8080/v1@2x.png", "cam.local", "8080", "", {"8080/v1"}, "http://cam.local:<redacted>@2x.png"},
        {"https://host:8443/x?mail=jo@x.org", "host", "8443", "", {"8443/x?mail=jo"}, "https://host:<redacted>@x.org"},
        {"http://printer.local:8080/files/a@b.3mf", "printer.local", "8080", "", {"8080/files/a"},
         "http://printer.local:<redacted>@b.3mf"},
        {"rtsp://[::1]:554/x@cam.local/y", "[::1]", "554", "", {"554/x"}, "rtsp://[::1]:<redacted>@cam.local/y"},
        // A password of digits (or none) and then "/", "?" or "#" reads as
        // a port: it comes encoded, or the URL connects to its user.
        {"rtsp://viewer:12/34/56@cam.local/live", "viewer", "12", "", {"12/34/56"},
         "rtsp://viewer:<redacted>@cam.local/live"},
        {"rtsp://viewer:2024/06/15@cam.local/live", "viewer", "2024", "", {"2024/06/15"},
         "rtsp://viewer:<redacted>@cam.local/live"},
        {"rtsp://viewer:1234?ab/cd@cam.local/live", "viewer", "1234", "", {"1234?ab/cd"},
         "rtsp://viewer:<redacted>@cam.local/live"},
        {"rtsp://viewer:12#ab/cd@cam.local/live", "viewer", "12", "", {"12#ab/cd"},
         "rtsp://viewer:<redacted>@cam.local/live"},
        {"rtsp://viewer:/ab/cd@cam.local/live", "viewer", "", "", {"/ab/cd"}, "rtsp://viewer:<redacted>@cam.local/live"},
        {"zelvo:///rtsps___viewer:12/34@cam.local/live", "viewer", "12", "", {"12/34"},
         "zelvo:///rtsps___viewer:<redacted>@cam.local/live"},
        {"rtsp://viewer:12%2F34%2F56@cam.local/live", "cam.local", "", "viewer:12%2F34%2F56", {"12/34/56"},
         "rtsp://<redacted>@cam.local/live"},
        // What reads as no port opens a password that may hold them.
        {"rtsp://keeper:pa/ss@cam.local/live", "cam.local", "", "keeper:pa/ss", {"pa/ss"},
         "rtsp://keeper:<redacted>@cam.local/live"},
        {"rtsp://guard:pa?ss#x@cam.local:554/live", "cam.local", "554", "guard:pa?ss#x", {"pa?ss#x"},
         "rtsp://guard:<redacted>@cam.local:554/live"},
        {"rtsp://user:pa/ss-v6@[::1]:554/live", "[::1]", "554", "user:pa/ss-v6", {"pa/ss-v6"},
         "rtsp://user:<redacted>@[::1]:554/live"},
        {"ftp://u:99999999?x@h/", "h", "", "u:99999999?x", {"99999999?x"}, "ftp://u:<redacted>@h/"},
        {"ftp://u:65536/x@h/", "h", "", "u:65536/x", {"65536/x"}, "ftp://u:<redacted>@h/"},
        {"rtsp://cam.local:65536/x?mail=jo@x.org", "x.org", "", "cam.local:65536/x?mail=jo", {"65536/x?mail=jo"},
         "rtsp://cam.local:<redacted>@x.org"},
        // Ports after a login.
        {"rtsp://user:Pw-port0@cam.local:0/live", "cam.local", "0", "user:Pw-port0", {"Pw-port0"},
         "rtsp://<redacted>@cam.local:0/live"},
        {"rtsp://user:Pw-port65535@cam.local:65535/live", "cam.local", "65535", "user:Pw-port65535",
         {"Pw-port65535"}, "rtsp://<redacted>@cam.local:65535/live"},
        {"rtsp://user:Pw-port65536@cam.local:65536/live", "", "", "", {"Pw-port65536"},
         "rtsp://<redacted>@cam.local:65536/live"},
        {"rtsp://user:Pw-port99999@cam.local:99999/live", "", "", "", {"Pw-port99999"},
         "rtsp://<redacted>@cam.local:99999/live"},
        // IPv6 hosts.
        {"rtsp://user:Pw-v6-1@[::1]:554/live", "[::1]", "554", "user:Pw-v6-1", {"Pw-v6-1"},
         "rtsp://<redacted>@[::1]:554/live"},
        {"rtsp://[::1]:554/live", "[::1]", "554", "", {}, "rtsp://[::1]:554/live"},
        {"rtsp://user:Pw-v6-2@[fe80::1%25eth0]/live", "[fe80::1%25eth0]", "", "user:Pw-v6-2", {"Pw-v6-2"},
         "rtsp://<redacted>@[fe80::1%25eth0]/live"},
        {"rtsp://[fe80::1%25eth0]:8554/live", "[fe80::1%25eth0]", "8554", "", {}, "rtsp://[fe80::1%25eth0]:8554/live"},
        {"zelvo:///rtsp___user:Pw-zelvo@[::1]:554/live", "[::1]", "554", "user:Pw-zelvo", {"Pw-zelvo"},
         "zelvo:///rtsp___<redacted>@[::1]:554/live"},
        // Logins.
        {"rtsp://solo@cam.local/live", "cam.local", "", "solo", {}, "rtsp://<redacted>@cam.local/live"},
        {"rtsp://user:@cam.local/live", "cam.local", "", "user:", {}, "rtsp://<redacted>@cam.local/live"},
        {"rtsp://user:pa:ss-c@cam.local/live", "cam.local", "", "user:pa:ss-c", {"pa:ss-c"},
         "rtsp://<redacted>@cam.local/live"},
        {"rtsp://user:p@ss-at@cam.local/live", "cam.local", "", "user:p@ss-at", {"p@ss-at"},
         "rtsp://<redacted>@cam.local/live"},
        {"rtsp://user:p%40ss-enc@cam.local/live", "cam.local", "", "user:p%40ss-enc", {"p@ss-enc"},
         "rtsp://<redacted>@cam.local/live"},
        // Schemes.
        {"ftp://maker:Pw-ftp-1@printer.local/f.3mf", "printer.local", "", "maker:Pw-ftp-1", {"Pw-ftp-1"},
         "ftp://<redacted>@printer.local/f.3mf"},
        {"ftps://maker:Pw-ftps-2@printer.local:990/f.3mf", "printer.local", "990", "maker:Pw-ftps-2", {"Pw-ftps-2"},
         "ftps://<redacted>@printer.local:990/f.3mf"},
        {"rtsps://user:Pw-rtsps@cam.local:322/streaming/live/1", "cam.local", "322", "user:Pw-rtsps", {"Pw-rtsps"},
         "rtsps://<redacted>@cam.local:322/streaming/live/1"},
        {"https://user:Pw-https@api.example.com:8443/v1?x=1", "api.example.com", "8443", "user:Pw-https",
         {"Pw-https"}, "https://<redacted>@api.example.com:8443/v1?x=1"},
        {"HTTPS://user:Pw-upper@cam.local/x", "cam.local", "", "user:Pw-upper", {"Pw-upper"},
         "HTTPS://<redacted>@cam.local/x"},
    };
    const Form forms[] = {
        {"as written", &as_written, "", ""},
        {"in angle brackets", &as_written, "<", ">"},
        {"in JSON, slashes escaped", &in_json, R"({"url":")", R"("})"},
        {"percent-encoded whole", &percent, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const std::string rest = row.url.substr(authority_of(row.url));
        const logmask::UrlReadings readings = logmask::read_url(rest);
        const logmask::UrlAuthority& connection = readings.connection();
        ASSERT_EQ(connection.valid, !row.host.empty());
        if (connection.valid) {
            EXPECT_EQ(rest.substr(connection.host_begin, connection.host_end - connection.host_begin), row.host);
            EXPECT_EQ(part(rest, connection.port_begin, connection.port_end), row.port);
            EXPECT_EQ(part(rest, connection.login_end == logmask::UrlAuthority::npos ? connection.login_end : 0,
                           connection.login_end),
                      row.login);
            const size_t colon = row.login.find(':');
            EXPECT_EQ(part(rest, connection.password_begin, connection.login_end),
                      colon == std::string::npos ? "" : row.login.substr(colon + 1));
        }
        // The log, with nothing remembered yet: the URL rule alone.
        logmask::forget_remembered();
        for (const Form& form : forms) {
            EXPECT_EQ(logmask::mask_line("open " + masked_in(form, row.url) + " now"),
                      "open " + masked_in(form, row.logged) + " now")
                << form.name;
        }
        logmask::remember_url(row.url);
        for (const std::string& value : row.remembered)
            EXPECT_EQ(logmask::mask_line("refused " + value + ", retry"), "refused <redacted>, retry") << value;
    }
}

namespace {

// The text after a URL's scheme and the "/" that follow it, and how many
// there are (none for a URL without a scheme).
std::pair<std::string, size_t> after_scheme(const std::string& url)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos || url.find_first_of("/?#") < colon)
        return {url, 0};
    size_t start = colon + 1;
    while (start < url.size() && url[start] == '/')
        ++start;
    return {url.substr(start), start - colon - 1};
}

// A part of a URL as libcurl reads it, as written ("" where it has none).
std::string curl_part(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK)
        return "";
    std::string value = text;
    curl_free(text);
    return value;
}

} // namespace

TEST_F(LogMask, ALoginLibcurlReadsAndUrlsInsideUrlsAreHiddenAndRemembered)
{
    struct Row {
        std::string url;
        // Where libcurl connects ("" where it refuses the URL), and with
        // which login, as the URL writes it.
        std::string host;
        std::string port;
        std::string login;
        // Each then masked wherever a line quotes it.
        std::vector<std::string> remembered;
        std::string logged;
        // A URL inside it encoded twice: encoded twice more, it would lie
        // deeper than the masking decodes.
        bool twice_inside = false;
    };
    const std::vector<Row> rows = {
        // One to three slashes after the scheme: libcurl reads an authority
        // after each, the standard reading after two only.
        {"https:///user:Pw-3sl-a@cam.local/x", "cam.local", "", "user:Pw-3sl-a", {"Pw-3sl-a"},
         "https:///user:<redacted>@cam.local/x"},
        {"http:/user:Pw-1sl-b@cam.local:8080/x", "cam.local", "8080", "user:Pw-1sl-b", {"Pw-1sl-b"},
         "http:/user:<redacted>@cam.local:8080/x"},
        {"https:///user:Pw%2F3sl-c@[::1]:8443/x?k=1", "[::1]", "8443", "user:Pw%2F3sl-c", {"Pw/3sl-c", "Pw%2F3sl-c"},
         "https:///user:<redacted>@[::1]:8443/x?k=1"},
        {"rtsp:///viewer:Pw-3sl-d@cam.local:554/live", "cam.local", "554", "viewer:Pw-3sl-d", {"Pw-3sl-d"},
         "rtsp:///viewer:<redacted>@cam.local:554/live"},
        // A host libcurl refuses: no login goes, but a laxer reader may
        // send it.
        {"https:///user:Pw-3sl-e@cam!local/x", "", "", "", {}, "https:///user:<redacted>@cam!local/x"},
        // A backslash is no end of libcurl's authority.
        {"http://user:Pw-bsl-f\\@cam.local/", "cam.local", "", "user:Pw-bsl-f\\", {"Pw-bsl-f\\"},
         "http://user:<redacted>@cam.local/"},
        {"http://other\\user:Pw-bsl-g@cam.local/", "cam.local", "", "other\\user:Pw-bsl-g", {"Pw-bsl-g"},
         "http://other\\user:<redacted>@cam.local/"},
        {"HTTP:/\\user:Pw-bsl-h@cam.local/", "cam.local", "", "\\user:Pw-bsl-h", {"Pw-bsl-h"},
         "HTTP:/\\user:<redacted>@cam.local/"},
        // A percent-encoded "@" in a host is its data: no login, and the
        // host shows.
        {"https://cam.local%40evil.example/x", "", "", "", {}, "https://cam.local%40evil.example/x"},
        // URLs inside a URL's query or fragment, as written or encoded.
        {"https://cloud.example/cb?redirect=https://u2:Pw-nest-i@evil.example/x", "cloud.example", "", "",
         {"Pw-nest-i"}, "https://cloud.example/cb?redirect=https://<redacted>@evil.example/x"},
        {"https://cloud.example/cb?redirect=https%3A%2F%2Fu2%3APw-nest-j%40evil.example%2Fx", "cloud.example", "",
         "", {"Pw-nest-j"}, "https://cloud.example/cb?redirect=https%3A%2F%2F<redacted>%40evil.example%2Fx"},
        {"https://cloud.example/cb#next=rtsp://u3:Pw-nest-k@cam.local/live", "cloud.example", "", "", {"Pw-nest-k"},
         "https://cloud.example/cb#next=rtsp://<redacted>@cam.local/live"},
        {"https://cloud.example/cb?a=1&next=//u4:Pw-nest-l@evil.example/", "cloud.example", "", "", {"Pw-nest-l"},
         "https://cloud.example/cb?a=1&next=//<redacted>@evil.example/"},
        {"https://a.example/?r=https://b.example/?r=https://u5:Pw-nest-m@c.example/", "a.example", "", "",
         {"Pw-nest-m"}, "https://a.example/?r=https://b.example/?r=https://<redacted>@c.example/"},
        // With the outer URL's port, a fallback reading also runs up to the
        // inner "@".
        {"https://cloud.example:8443/cb?redirect=https://u2:Pw-nest-n@evil.example/x", "cloud.example", "8443", "",
         {"Pw-nest-n"}, "https://cloud.example:<redacted>@evil.example/x"},
        // URLs inside a URL's path, as written or encoded, with one slash,
        // after ";".
        {"https://proxy.example/fetch/https://u1:Pw-path-p@evil.example/x", "proxy.example", "", "", {"Pw-path-p"},
         "https://proxy.example/fetch/https://<redacted>@evil.example/x"},
        {"https://proxy.example/fetch/https%3A%2F%2Fu1%3APw-path-q%40evil.example%2Fx", "proxy.example", "", "",
         {"Pw-path-q"}, "https://proxy.example/fetch/https%3A%2F%2F<redacted>%40evil.example%2Fx"},
        {"https://proxy.example/https:/u1:Pw-path-r@evil.example/x", "proxy.example", "", "", {"Pw-path-r"},
         "https://proxy.example/https:/u1:<redacted>@evil.example/x"},
        {"https://proxy.example/a;https://u1:Pw-path-s@evil.example/x", "proxy.example", "", "", {"Pw-path-s"},
         "https://proxy.example/a;https://<redacted>@evil.example/x"},
        // URLs percent-encoded twice inside a query, and three deep, each
        // encoded once more than the URL around it.
        {"https://cloud.example/cb?redirect=https%253A%252F%252Fu2%253APw-twice-t%2540evil.example", "cloud.example",
         "", "", {"Pw-twice-t"}, "https://cloud.example/cb?redirect=https%253A%252F%252F<redacted>%2540evil.example",
         true},
        {"https://a.example/?r=https%3A%2F%2Fb.example%2F%3Fr%3Dhttps%253A%252F%252Fu3%253APw-deep-u%2540c.example",
         "a.example", "", "", {"Pw-deep-u"},
         "https://a.example/?r=https%3A%2F%2Fb.example%2F%3Fr%3Dhttps%253A%252F%252F<redacted>%2540c.example", true},
        // A percent-encoded "@" in the host of a URL inside a path, encoded
        // once more: data, whatever layer it is read in.
        {"https://proxy.example/fetch/https%3A%2F%2Fcam.local%2540evil.example%2Fx", "proxy.example", "", "", {},
         "https://proxy.example/fetch/https%3A%2F%2Fcam.local%2540evil.example%2Fx"},
        // Scheme-relative: libcurl takes none.
        {"//user:Pw-rel-o@cam.local/x", "", "", "", {"Pw-rel-o"}, "//<redacted>@cam.local/x"},
    };
    const Form forms[] = {
        {"as written", &as_written, "", ""},
        {"in angle brackets", &as_written, "<", ">"},
        {"in JSON, slashes escaped", &in_json, R"({"url":")", R"("})"},
        {"percent-encoded whole", &percent, "", ""},
        {"percent-encoded whole twice", &percent_twice, "", ""},
        {"in HTML, URL syntax as named references", &in_html_names, "<p>", "</p>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const auto [rest, slashes] = after_scheme(row.url);
        const logmask::UrlAuthority libcurl = logmask::read_url(rest, slashes).libcurl;
        EXPECT_EQ(libcurl.valid, !row.host.empty());
        if (libcurl.valid) {
            EXPECT_EQ(rest.substr(libcurl.host_begin, libcurl.host_end - libcurl.host_begin), row.host);
            EXPECT_EQ(part(rest, libcurl.port_begin, libcurl.port_end), row.port);
            EXPECT_EQ(part(rest, libcurl.login_end == logmask::UrlAuthority::npos ? libcurl.login_end : 0,
                           libcurl.login_end),
                      row.login);
        }
        // libcurl itself, as the HTTP client hands it a URL.
        CURLU* parsed = curl_url();
        ASSERT_NE(parsed, nullptr);
        const bool taken = curl_url_set(parsed, CURLUPART_URL, row.url.c_str(),
                                        CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
        EXPECT_EQ(taken, libcurl.valid);
        if (taken) {
            EXPECT_EQ(curl_part(parsed, CURLUPART_HOST), row.host);
            EXPECT_EQ(curl_part(parsed, CURLUPART_PORT), row.port);
            const std::string user = curl_part(parsed, CURLUPART_USER);
            const std::string password = curl_part(parsed, CURLUPART_PASSWORD);
            EXPECT_EQ(row.login.empty() ? "" : user + ":" + password, row.login);
        }
        curl_url_cleanup(parsed);
        // The log, with nothing remembered yet: the URL rule alone.
        logmask::forget_remembered();
        for (const Form& form : forms) {
            if (form.piece == &percent_twice && row.twice_inside)
                continue;
            EXPECT_EQ(logmask::mask_line("open " + masked_in(form, row.url) + " now"),
                      "open " + masked_in(form, row.logged) + " now")
                << form.name;
        }
        logmask::remember_url(row.url);
        for (const std::string& value : row.remembered)
            EXPECT_EQ(logmask::mask_line("refused " + value + ", retry"), "refused <redacted>, retry") << value;
    }

    // A password whose encoded form is longer than a value is kept whole
    // is found decoded too.
    std::string password;
    while (password.size() < 3000)
        password += "p@ss w0rd/" + std::to_string(password.size());
    const std::string encoded = percent(password);
    ASSERT_GT(encoded.size(), logmask::kLongestValue);
    logmask::remember_url("https://user:" + encoded + "@cam.local/x");
    EXPECT_EQ(logmask::mask_line("refused " + password + ", retry"), "refused <redacted>, retry");
}

namespace {

// A line that is decoded and holds a value checked whole (long, with blanks).
const std::string& line_at_exit()
{
    static const std::string* line = [] {
        const std::string value = fresh("value checked whole at exit ", 100);
        logmask::remember(value);
        return new std::string("sent " + value + " as " + percent(value) + " and pwd=%70-1");
    }();
    return *line;
}

bool line_at_exit_masked()
{
    return logmask::mask_line(line_at_exit()) == "sent <redacted> as <redacted> and pwd=<redacted>";
}

[[noreturn]] void mask_lines_then_exit()
{
    if (!line_at_exit_masked())
        std::_Exit(2);
    std::atexit([] {
        if (!line_at_exit_masked())
            std::_Exit(3);
    });
    std::exit(0);
}

} // namespace

TEST_F(LogMask, LinesMaskedWhileTheProcessExitsUseNoBufferAThreadHasLost)
{
    // A thread's own buffers are gone before exit handlers and statics'
    // destructors run, which may still log (a sanitizer build tells a use
    // of freed memory).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mask_lines_then_exit(), ::testing::ExitedWithCode(0), "");
}
