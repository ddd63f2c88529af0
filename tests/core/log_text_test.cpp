// What of a body from the network may reach a log line.

#include <gtest/gtest.h>

#include "core/LogText.h"

TEST(LogText, CredentialValuesAreMasked)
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
        {R"({"ticket":"T1","isValid":true})", R"({"ticket":"<redacted>","isValid":true})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZVF::mask_secrets(c.text), c.masked) << c.text;
}

TEST(LogText, LongBodiesAreCutBeforeMasking)
{
    const std::string body = R"({"error":"bad","refreshToken":"R1","pad":")" + std::string(1 << 20, 'x') + "\"}";
    const std::string shown = ZVF::loggable_body(body);
    EXPECT_LT(shown.size(), 5000u);
    EXPECT_EQ(shown.find("R1"), std::string::npos);
    EXPECT_EQ(shown.rfind(R"({"error":"bad","refreshToken":"<redacted>")", 0), 0u) << shown.substr(0, 80);
    EXPECT_NE(shown.find("(" + std::to_string(body.size()) + " bytes)"), std::string::npos);
    EXPECT_EQ(ZVF::loggable_body("short"), "short");
}
