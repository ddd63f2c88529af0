// The RTSP module's shaping of H.264 access units: four-byte start codes,
// no delimiter in front, and key frames that begin with their parameter
// sets wherever the camera sent them.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "H264AccessUnit.h"
#include "H264Units.h"
#include "RbspReader.h"

using namespace zelvo_rtsp;

namespace rtsp_access_unit_test {

// Parameter sets of id 0.
const std::string kSps("\x67\x42\xc0\x14\x8c", 5);
const std::string kNewSps("\x67\x64\x00\x1f\xac", 5);
const std::string kPps("\x68\xce\x3c\x80", 4);
const std::string kAud("\x09\x10", 2);
const std::string kSei("\x06\x05\x01", 3);
// User data, then a recovery point: decoding may start at this picture.
const std::string kRecoverySei("\x06\x05\x01\xaa\x06\x01\xc4\x80", 8);
const std::string kIdr("\x65\x88\x84", 3);
const std::string kP("\x41\x9a", 2);
const std::string kLong("\x00\x00\x00\x01", 4);
const std::string kShort("\x00\x00\x01", 3);

std::string four(std::initializer_list<std::string> units)
{
    std::string out;
    for (const auto& unit : units)
        out += kLong + unit;
    return out;
}

std::string shaped_bytes(const std::string& in, const ShapedUnit& shaped)
{
    if (shaped.is_rebuilt)
        return std::string(shaped.rebuilt.begin(), shaped.rebuilt.end());
    return in.substr(shaped.offset, shaped.size);
}

const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

ParameterSets sets_of(const std::string& annexb)
{
    ParameterSets sets;
    sets.learn(bytes(annexb), annexb.size(), split_annexb(bytes(annexb), annexb.size()));
    return sets;
}

struct Case {
    const char* name;
    std::string earlier; // a packet the stream delivered before
    std::string description; // parameter sets of the session description
    std::string input;
    bool key; // expected: a picture at which decoding may start
    std::string expected;
    bool copied; // false: handed out in place
};

} // namespace rtsp_access_unit_test

using namespace rtsp_access_unit_test;

TEST(RtspAccessUnit, ShapesEveryKindOfAccessUnit)
{
    const std::vector<Case> cases = {
        {"in-band sets behind a delimiter", "", "", four({kAud, kSps, kPps, kIdr}), true, four({kSps, kPps, kIdr}),
         false},
        {"in-band sets twice, as some payloaders send", "", "", four({kAud, kSps, kPps, kSei, kSps, kPps, kIdr}), true,
         four({kSps, kPps, kSei, kSps, kPps, kIdr}), false},
        {"already shaped", "", "", four({kSps, kPps, kIdr}), true, four({kSps, kPps, kIdr}), false},
        {"sets from an earlier key frame", four({kSps, kPps, kIdr}), four({kNewSps, kPps}), four({kAud, kIdr}), true,
         four({kSps, kPps, kIdr}), true},
        {"sets from the session description", "", four({kSps, kPps}), four({kAud, kIdr}), true,
         four({kSps, kPps, kIdr}), true},
        {"no sets known anywhere", "", "", four({kAud, kIdr}), true, four({kIdr}), true},
        {"sets behind an SEI move to the front", "", "", four({kSei, kSps, kPps, kIdr}), true,
         four({kSps, kPps, kSei, kIdr}), true},
        {"a set the slices do not name stays out", "", "", four({kSei, kSps, kPps, h264_units::pps(4), kIdr}), true,
         four({kSps, kPps, kSei, kIdr}), true},
        {"a key frame's own sets replace earlier ones", four({kSps, kPps, kIdr}), "", four({kSei, kNewSps, kPps, kIdr}),
         true, four({kNewSps, kPps, kSei, kIdr}), true},
        {"three-byte start codes", "", "", kShort + kSps + kShort + kPps + kShort + kIdr, true,
         four({kSps, kPps, kIdr}), true},
        {"predicted picture behind a delimiter", "", "", four({kAud, kP}), false, four({kP}), false},
        {"recovery point", four({kSps, kPps, kIdr}), "", four({kAud, kRecoverySei, kP}), true,
         four({kSps, kPps, kRecoverySei, kP}), true},
        {"an SEI of other messages", four({kSps, kPps, kIdr}), "", four({kAud, kSei, kP}), false, four({kSei, kP}),
         false},
        {"predicted picture with a short start code", "", "", kShort + kP, false, four({kP}), true},
        {"delimiter only", "", "", four({kAud}), false, "", false},
        {"not Annex-B at all (a JPEG picture)", "", "", "\xff\xd8\xff\xe0\x00\x10", false,
         "\xff\xd8\xff\xe0\x00\x10", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParameterSets stream;
        if (!c.earlier.empty())
            (void)shape_access_unit(bytes(c.earlier), c.earlier.size(), stream, ParameterSets{});
        const ParameterSets description = sets_of(c.description);
        const ShapedUnit shaped = shape_access_unit(bytes(c.input), c.input.size(), stream, description);
        EXPECT_EQ(shaped_bytes(c.input, shaped), c.expected);
        EXPECT_EQ(shaped.is_rebuilt, c.copied);
        EXPECT_EQ(shaped.key, c.key);
    }
}

TEST(RtspAccessUnit, PayloadsThatBeginAnAccessUnit)
{
    // What libavformat hands out for each RTP payload: a unit, several
    // (aggregated), or a fragment of one.
    const std::string kSecondSlice("\x65\x40\x84", 3); // first_mb_in_slice 1
    struct PayloadCase {
        const char* name;
        std::string payload;
        bool begins_unit;
        bool has_slice;
    };
    const PayloadCase cases[] = {
        {"delimiter", four({kAud}), true, false},
        {"sequence parameter set", four({kSps}), true, false},
        {"SEI", four({kSei}), true, false},
        {"first slice of a picture", four({kIdr}), true, true},
        {"first slice, three-byte start code", kShort + kP, true, true},
        {"a later slice of the same picture", four({kSecondSlice}), false, true},
        {"aggregated sets and a slice", four({kSps, kPps, kIdr}), true, true},
        {"a later fragment of a slice", "\x9a\x00\x00\x03\x01", false, false},
        {"a slice header cut off before first_mb_in_slice", four({std::string("\x65\x00", 2)}), false, true},
        {"nothing", "", false, false},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PayloadStart start = read_payload(bytes(c.payload), c.payload.size());
        EXPECT_EQ(start.begins_unit, c.begins_unit);
        EXPECT_EQ(start.has_slice, c.has_slice);
    }
}

TEST(RtspAccessUnit, UnitsEndWhereTheNextStartCodeBegins)
{
    // Zero bytes in front of a start code belong to it, not to the unit
    // before; two start codes in a row make no empty unit.
    const std::string in = kLong + kSps + std::string(2, '\0') + kLong + kLong + kPps;
    const auto units = split_annexb(bytes(in), in.size());
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(nal_type(bytes(in), units[0]), 7);
    EXPECT_EQ(units[0].end - units[0].header, kSps.size());
    EXPECT_EQ(nal_type(bytes(in), units[1]), 8);
    EXPECT_EQ(units[1].header - units[1].start, 4u);
    EXPECT_EQ(units[1].end, in.size());
    EXPECT_TRUE(split_annexb(nullptr, 10).empty());
    EXPECT_TRUE(split_annexb(bytes(kShort), 2).empty());
}

TEST(RtspAccessUnit, AKeyFrameGetsOnlyTheSetsItsSlicesName)
{
    // Many distinct sets, ids beyond H.264's range among them; the latest
    // sequence set of each id has level 99, picture set k names sequence
    // set k % 3.
    using namespace h264_units;
    std::string many;
    for (uint32_t i = 0; i < 4000; ++i)
        many += kLong + sps(i % 40, i / 40);
    for (uint32_t i = 0; i < 600; ++i)
        many += kLong + pps(i % 300, i % 300 % 3);
    struct Named {
        const char* name;
        std::string later;
        std::string front;
    };
    const Named cases[] = {
        {"one slice", four({kAud, idr(5)}), four({sps(2, 99), pps(5, 2)})},
        {"slices naming two picture sets of one sequence set", four({idr(5), idr(8, 1)}),
         four({sps(2, 99), pps(5, 2), pps(8, 2)})},
        {"slices naming sets of two sequence sets", four({idr(7), idr(5, 1), idr(7, 2)}),
         four({sps(1, 99), sps(2, 99), pps(7, 1), pps(5, 2)})},
        {"a picture set beyond H.264's range", four({idr(299)}), ""},
    };
    for (const Named& c : cases) {
        SCOPED_TRACE(c.name);
        ParameterSets stream;
        (void)shape_access_unit(bytes(many), many.size(), stream, ParameterSets{});
        const ShapedUnit shaped = shape_access_unit(bytes(c.later), c.later.size(), stream, ParameterSets{});
        EXPECT_TRUE(shaped.key);
        std::string slices = c.later;
        if (slices.compare(0, 4 + kAud.size(), kLong + kAud) == 0)
            slices.erase(0, 4 + kAud.size());
        EXPECT_EQ(shaped_bytes(c.later, shaped), c.front + slices);
    }

    // A unit that ends before its id is no set.
    ParameterSets stream = sets_of(kLong + std::string("\x67\x42\xc0", 3) + four({kPps}));
    const std::string later = four({kIdr});
    const ShapedUnit shaped = shape_access_unit(bytes(later), later.size(), stream, ParameterSets{});
    EXPECT_EQ(shaped_bytes(later, shaped), four({kPps, kIdr}));
}

TEST(RtspAccessUnit, SetsOfMoreThanFourKilobytesAreNoSets)
{
    using namespace h264_units;
    // One sequence set and 256 picture sets of 50 KB each, as a camera might
    // send once: that key frame goes out as it came, but no later one
    // carries them.
    std::string huge = kLong + sps(0);
    for (uint32_t id = 0; id < 256; ++id)
        huge += kLong + pps(id) + std::string(50000, '\x5a');
    huge += kLong + idr();
    ParameterSets stream;
    const ShapedUnit first = shape_access_unit(bytes(huge), huge.size(), stream, ParameterSets{});
    EXPECT_EQ(first.dropped_sets, 256u);
    EXPECT_FALSE(first.is_rebuilt);
    EXPECT_EQ(first.size, huge.size());

    const std::string later = four({kAud, idr()});
    ShapedUnit shaped = shape_access_unit(bytes(later), later.size(), stream, ParameterSets{});
    EXPECT_EQ(shaped_bytes(later, shaped), four({idr()})) << "the sequence set alone names no picture set";
    // The session description's set of the id stands in.
    shaped = shape_access_unit(bytes(later), later.size(), stream, sets_of(four({sps(0, 40), pps()})));
    EXPECT_EQ(shaped_bytes(later, shaped), four({sps(0), pps(), idr()}));

    // 4096 bytes are a set still, one more byte is none.
    for (const size_t size : {size_t{4096}, size_t{4097}}) {
        SCOPED_TRACE(size);
        const std::string set = pps(1) + std::string(size - pps(1).size(), '\x5a');
        const std::string sets = four({sps(0), set});
        ParameterSets learnt;
        const auto units = split_annexb(bytes(sets), sets.size());
        EXPECT_EQ(learnt.learn(bytes(sets), sets.size(), units), size > 4096 ? 1u : 0u);
        const std::string key = four({idr(1)});
        shaped = shape_access_unit(bytes(key), key.size(), learnt, ParameterSets{});
        EXPECT_EQ(shaped_bytes(key, shaped), size > 4096 ? key : four({sps(0), set, idr(1)}));
    }
}

TEST(RtspAccessUnit, AKeyFrameOfManySetsIsLearntQuickly)
{
    // 490 kB of short, distinct sequence sets in one key frame, as in the
    // module's test of a camera sending them. The bound is on the CPU time
    // of the thread that learns them, which a loaded machine does not
    // stretch; it holds under the sanitizers too.
    using namespace h264_units;
    std::string many;
    for (uint32_t i = 0; i < 44500; ++i) // ids, then levels, then constraint flags: no two alike
        many += kLong + sps(3 + i % 28, (i / 28) % 256, (i / 7168) << 3);
    many += four({sps(0), pps(), idr()});
    ParameterSets stream;
    const auto cpu_now = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const double before = cpu_now();
    const ShapedUnit shaped = shape_access_unit(bytes(many), many.size(), stream, ParameterSets{});
    const double took = cpu_now() - before;
    EXPECT_LT(took, 0.3);
    EXPECT_TRUE(shaped.key);
    EXPECT_EQ(shaped.size, many.size());
    const std::string later = four({idr()});
    const ShapedUnit next = shape_access_unit(bytes(later), later.size(), stream, ParameterSets{});
    EXPECT_EQ(shaped_bytes(later, next), four({sps(0), pps(), idr()}));
}

TEST(RtspAccessUnit, ReaderTakesNumbersAcrossEmulationPrevention)
{
    // Written by the stream information's writer, which puts a 0x03 in
    // wherever two zero bytes would be followed by a byte of 0 to 3: runs of
    // zero bits around the numbers make plenty of them.
    const uint32_t numbers[] = {0, 1, 2, 3, 254, 65535, 65536, 0x7fffffff, 0xfffffffe};
    std::vector<uint8_t> payload;
    just::avbase::BitsBuffer buffer(payload);
    just::avbase::BitsOStream out(buffer);
    for (uint32_t number : numbers) {
        out.write_bits(24, 0);
        out.write_ue(number);
        out.write_bits(3, 5);
    }
    out.write_trailing_bits();
    const uint8_t prevention[] = {0, 0, 3};
    ASSERT_NE(std::search(payload.begin(), payload.end(), std::begin(prevention), std::end(prevention)), payload.end());

    RbspReader in(payload.data(), payload.data() + payload.size());
    for (uint32_t number : numbers) {
        EXPECT_EQ(in.bits(24), 0u);
        EXPECT_EQ(in.ue(), number);
        EXPECT_EQ(in.bits(3), 5u);
    }
    EXPECT_FALSE(in.failed());

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case broken[] = {
        {"a code cut off in its suffix", std::string("\x00\x01", 2)},
        {"no one bit at all", std::string(3, '\0')},
        {"32 leading zeros", std::string("\x00\x00\x03\x00\x00\x03\x00\xff", 8)},
        {"an emulation-prevention byte that ends the unit", std::string("\x00\x00\x03", 3)},
        {"nothing", ""},
    };
    for (const Case& c : broken) {
        SCOPED_TRACE(c.name);
        RbspReader reader(bytes(c.bytes), bytes(c.bytes) + c.bytes.size());
        EXPECT_EQ(reader.ue(), 0u);
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(reader.bits(1), 0u) << "every later read gives 0";
    }
}
