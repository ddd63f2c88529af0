// The one form of stream URL the plug-in passes on, and how it is logged.

#include <gtest/gtest.h>

#include "printer/StreamUrl.h"

namespace stream_url_test {

// The accepted cases pin the shape: three slashes, a ticket, then optionally a query made only of
// authkey, passwd and region pairs in any order. A value may be empty and may hold '=', '/' and
// ':'. An empty query, an empty leading pair, a key without '=', an unknown key such as dump,
// percent-encoding, '+', spaces, '#', '?', control or non-ASCII bytes, a second path segment and
// ticket names such as camera1 or rtsp___host are refused.
TEST(StreamUrl, OnlyAP2pTicketWithItsCredentialsIsAccepted)
{
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"zelvo:///ZLV01-a_b", true},
        {"zelvo:///T1?authkey=Ab12&passwd=p=w/d:x&region=us", true},
        {"zelvo:///T1?region=us&passwd=x&authkey=y", true},
        {"zelvo:///T1?passwd=", true},
        {"zelvo:///", false},
        {"zelvo://T1", false},
        {"Zelvo:///T1", false},
        {"zelvo:///a/b", false},
        {"zelvo:///../etc", false},
        {"zelvo:///local/10.0.0.1", false},
        {"zelvo:///camera1", false},
        {"zelvo:///rtsp___host", false},
        {"zelvo:///rtsps___host", false},
        {"zelvo:///T%31", false},
        {"zelvo:///T1?", false},
        {"zelvo:///T1?dump=out.bin", false},
        {"zelvo:///T1?passwd=x&dump=out.bin", false},
        {"zelvo:///T1?passwd=a%26dump=x", false},
        {"zelvo:///T1?passwd=a+b", false},
        {"zelvo:///T1?passwd=a b", false},
        {"zelvo:///T1?passwd=a#b", false},
        {"zelvo:///T1?passwd=a?b", false},
        {"zelvo:///T1?passwd=a\tb", false},
        {"zelvo:///T1?passwd=a\x7f", false},
        {"zelvo:///T1?passwd", false},
        {"zelvo:///T1?&passwd=x", false},
        {"zelvo:///T\xc3\xa9", false},
        {"", false},
    };
    // The URL is streamed into the failure message so that a failing case names itself.
    for (const Case& c : cases)
        EXPECT_EQ(ZVF::is_p2p_ticket_url(c.url), c.accepted) << c.url;
}

TEST(StreamUrl, BuiltUrlsKeepThePartsInOrderAndRefuseWhatTheSourceWouldMisread)
{
    // Parts are appended in the fixed order authkey, passwd, region, and an empty part is left
    // out, so all three empty give the bare ticket URL.
    EXPECT_EQ(ZVF::build_p2p_ticket_url("TT", "A", "P", "us"), "zelvo:///TT?authkey=A&passwd=P&region=us");
    EXPECT_EQ(ZVF::build_p2p_ticket_url("TT", "", "", ""), "zelvo:///TT");
    EXPECT_EQ(ZVF::build_p2p_ticket_url("TT", "", "P", ""), "zelvo:///TT?passwd=P");
    EXPECT_EQ(ZVF::build_p2p_ticket_url("TT", "", "", "cn"), "zelvo:///TT?region=cn");
    // Where the result would fail the ticket check ('/' in the ticket, an '&' that adds a dump
    // pair, a space in the region), the builder returns an empty string rather than a URL.
    EXPECT_EQ(ZVF::build_p2p_ticket_url("T/T", "A", "P", "us"), "");
    EXPECT_EQ(ZVF::build_p2p_ticket_url("TT", "A&dump=x", "P", "us"), "");
    EXPECT_EQ(ZVF::build_p2p_ticket_url("TT", "A", "x&dump=/home/u/.profile", "us"), "");
    EXPECT_EQ(ZVF::build_p2p_ticket_url("TT", "A", "P", "u s"), "");
}

// Every query value but region's is replaced by ***, whatever its key, even an encoded name; an
// item without '=' is masked whole. Text with no query passes through unchanged.
TEST(StreamUrl, LoggedUrlsShowNoCredential)
{
    EXPECT_EQ(ZVF::masked_stream_url("zelvo:///TT?authkey=Kq7&passwd=pW9&region=us"),
              "zelvo:///TT?authkey=***&passwd=***&region=us");
    EXPECT_EQ(ZVF::masked_stream_url("zelvo:///TT?pass%77d=s1&x&region=us"), "zelvo:///TT?pass%77d=***&***&region=us");
    EXPECT_EQ(ZVF::masked_stream_url("device offline"), "device offline");
}

} // namespace stream_url_test
