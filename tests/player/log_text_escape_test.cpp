// The texts the stream source lends to a host's logger go into the host's
// own log: control characters, and what else ends or turns a line in a
// viewer, are escaped in the pooled text area itself, and an escape that no
// longer fits is left out whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelvoTunnel.h"
#include "zelvo_source.h"

TEST(LogPool, ControlCharactersAreEscapedInTheTextArea)
{
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const std::string filled(1021, 'x');
    const std::vector<Case> cases = {
        {"a line feed that would forge a line of the host's log", "host=a\n[2001-01-01] [I] forged",
         "host=a\\n[2001-01-01] [I] forged"},
        {"a carriage return, a tab, a terminal escape, DEL", "a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1b[2Jd\\x7f"},
        {"UTF-8 and a backslash stand", "Zo\xc3\xab a\\b", "Zo\xc3\xab a\\b"},
        {"what ends or turns a line in a viewer", "a\u2028b\u0085c\x9b" "d\u202egnp\u2069",
         "a\\u2028b\\u0085c\\x9bd\\u202egnp\\u2069"},
        {"invalid UTF-8", "lone \xc3(, overlong \xc0\xaf", "lone \\xc3(, overlong \\xc0\\xaf"},
        {"a six-byte escape that does not fit", filled + "\u2028", filled},
        {"a character the area cuts", filled + "x\xc3\xab", filled + "x"},
        {"a two-byte escape that just fits", filled + "\n", filled + "\\n"},
        {"a two-byte escape one byte short", filled + "x\n", filled + "x"},
        {"a four-byte escape that does not fit", filled + "\x01", filled},
        {"nothing but line feeds", std::string(600, '\n'), [] {
             std::string all;
             for (int i = 0; i < 511; ++i)
                 all += "\\n";
             return all;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char* text = ZelvoTunnel::GetMsg(1, "%s", c.text.c_str());
        EXPECT_EQ(std::string(text), c.shown);
        Zelvo_FreeLogMsg(text);
    }
    // A NUL the format wrote into the text does not end it there.
    char* text = ZelvoTunnel::GetMsg(1, "frame%cnext line\n", 0);
    EXPECT_EQ(std::string(text), "frame\\0next line\\n");
    Zelvo_FreeLogMsg(text);
}
