// Result texts, file digests, signatures and small JSON helpers.

#include <gtest/gtest.h>

#include "CloudServer.h"
#include "TempDir.h"
#include "core/Helpers.h"

// Each formatter puts the code and the reason on two labelled lines. With a zero code or empty
// strings both labels remain, and only the values after them are empty.
TEST(Helpers, ResultTexts)
{
    EXPECT_EQ(ZVF::format_http_result(404, "nf"), "[http code]: 404\n[reason]: nf");
    EXPECT_EQ(ZVF::format_http_result(0, ""), "[http code]: 0\n[reason]: ");
    EXPECT_EQ(ZVF::format_ftp_result("550", "denied"), "[ftp code]: 550\n[reason]: denied");
    EXPECT_EQ(ZVF::format_ftp_result("", ""), "[ftp code]: \n[reason]: ");
}

TEST(Helpers, FileMd5AtPieceBoundaries)
{
    zvf_test::TempDir dir;
    const auto path = dir.path() / "f";
    // Sizes sit on and beside multiples of 65536: 0 bytes, 3 bytes, one short of one piece,
    // exactly one piece, exactly two, and 200001 = 3 × 65536 + 3393, which leaves a partial tail.
    for (const size_t size : {size_t(0), size_t(3), size_t(65535), size_t(65536), size_t(131072), size_t(200001)}) {
        std::string content(size, '\0');
        // The byte pattern repeats every 251 bytes, which does not divide 65536. A piece read
        // twice, skipped or cut short at a boundary therefore changes the digest.
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i % 251);
        // Size 3 uses "abc" instead of the pattern, so the loop also covers the known-answer text
        // checked again below.
        if (size == 3)
            content = "abc";
        zvf_test::write_file(path, content);
        std::string digest;
        ASSERT_TRUE(zvf_calc_md5(path.string(), digest));
        std::string expected = zvf_test::md5_hex(content);
        // The comparison is made in uppercase hex, the form that zvf_calc_md5 is expected to
        // write.
        std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
        EXPECT_EQ(digest, expected) << size;
    }
    // The digest starts with other text to show that a successful call replaces it rather than
    // appending to it.
    std::string digest = "unchanged";
    zvf_test::write_file(path, "abc");
    ASSERT_TRUE(zvf_calc_md5(path.string(), digest));
    EXPECT_EQ(digest, "900150983CD24FB0D6963F7D28E17F72");

    // Unreadable input is a failure, not the digest of no data.
    digest = "unchanged";
    EXPECT_FALSE(zvf_calc_md5((dir.path() / "missing").string(), digest));
    // A directory opens as a path but does not read as a file. It must fail like a missing path,
    // and neither failure may write into digest.
    EXPECT_FALSE(zvf_calc_md5(dir.str(), digest));
    EXPECT_EQ(digest, "unchanged");
}

TEST(Helpers, HmacSha1Base64)
{
    // Known-answer check. The 20-byte HMAC-SHA1 result encodes to 28 base64 characters: 7 groups
    // of 4, the last padded with one '='.
    EXPECT_EQ(hmac_sha1_to_base64_encode("key", "The quick brown fox jumps over the lazy dog"),
              "3nybhbi3iqa8ino29wqQcBydtNk=");
    // An empty key and an empty message still give a full 28-character encoding, not an empty
    // string.
    EXPECT_EQ(hmac_sha1_to_base64_encode("", "").size(), 28u);
}

TEST(Helpers, ValidProperty)
{
    using nlohmann::json;
    // Any non-null value of the key counts as valid, including false and the empty string. A null
    // value, a missing key, and a value that is not an object (array, string, null json) all give
    // false without throwing.
    EXPECT_TRUE(is_valid_property(json{{"message", "success"}}, "message"));
    EXPECT_TRUE(is_valid_property(json{{"message", false}}, "message"));
    EXPECT_TRUE(is_valid_property(json{{"message", ""}}, "message"));
    EXPECT_FALSE(is_valid_property(json{{"message", nullptr}}, "message"));
    EXPECT_FALSE(is_valid_property(json{{"other", 1}}, "message"));
    EXPECT_FALSE(is_valid_property(json::array({"message"}), "message"));
    EXPECT_FALSE(is_valid_property(json("message"), "message"));
    EXPECT_FALSE(is_valid_property(json(), "message"));
}

TEST(Helpers, SplitStringKeepsEmptyPieces)
{
    // Splitting on ',' keeps empty fields, so n commas give n + 1 parts: "" gives one empty part,
    // and "," gives two.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {""}}, {"a", {"a"}}, {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {",", {"", ""}},
    };
    for (const auto& [input, expected] : cases) {
        // parts starts non-empty to show that split_string appends to the vector and does not
        // clear it first.
        std::vector<std::string> parts{"kept"};
        split_string(input, parts);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), expected.begin(), expected.end());
        EXPECT_EQ(parts, want) << '"' << input << '"';
    }
}
