// The texts the stream source lends to a host's logger go into the host's
// own log: control characters in them are escaped in the pooled text area
// itself, and an escape that no longer fits is left out whole.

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
}
