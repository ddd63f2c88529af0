#pragma once

// The shape the stream source expects of an H.264 access unit: Annex-B with
// four-byte start codes, no access unit delimiter in front, and key frames
// that begin with the sequence and picture parameter sets. RTP cameras send
// the parameter sets in-band with every key frame, with the first one only,
// or only in the session description; this puts them where they belong.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo_rtsp {

struct NalUnit {
    size_t start;  // first byte of its start code
    size_t header; // its NAL header byte
    size_t end;    // one past its last byte (trailing zeros belong to the next start code)
};

// The unit's type: the low five bits of its header.
inline int nal_type(const uint8_t* data, const NalUnit& unit)
{
    return data[unit.header] & 0x1f;
}

// The NAL units of an Annex-B byte string, in order; bytes before the first
// start code belong to no unit. Units without any byte are left out.
std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size);

// What one RTP payload of an H.264 stream tells of the access units it
// belongs to. libavformat hands the payloads out in Annex-B form: one unit,
// several (aggregated), or a fragment of one, where only a unit's first
// fragment begins with a start code.
struct PayloadStart {
    // Its first unit begins an access unit when the one being received
    // already holds a slice: a delimiter, a parameter set, an SEI, or the
    // first slice of a picture (first_mb_in_slice 0).
    bool begins_unit = false;
    // It holds a slice, or the first fragment of one.
    bool has_slice = false;
};
PayloadStart read_payload(const uint8_t* data, size_t size);

// The latest sequence and picture parameter sets of a stream, kept by their
// ids: H.264 allows 32 of the one and 256 of the other, while a camera may
// send any number of units, and a new unit replaces the one of its id.
// Real sets are tens of bytes; a unit larger than kMaxSetBytes is no set,
// or a few of them would make every key frame that gets them huge.
class ParameterSets {
public:
    static constexpr size_t kMaxSps = 32;
    static constexpr size_t kMaxPps = 256;
    static constexpr size_t kMaxSetBytes = 4096;

    // Takes the parameter sets of an Annex-B byte string. A unit whose ids
    // cannot be read or lie beyond H.264's range is no set. Returns how many
    // sets it dropped for their size.
    size_t learn(const uint8_t* data, size_t size, const std::vector<NalUnit>& units);
    // The unit of a set (from its NAL header byte on), null when unknown.
    const std::string* sps(uint32_t id) const;
    const std::string* pps(uint32_t id) const;
    // The id of the sequence set that a known picture set names.
    uint32_t sps_of_pps(uint32_t id) const { return id < kMaxPps ? m_sps_of_pps[id] : 0; }

private:
    // An empty text: no set of that id.
    std::array<std::string, kMaxSps> m_sps;
    std::array<std::string, kMaxPps> m_pps;
    std::array<uint8_t, kMaxPps> m_sps_of_pps{};
};

// Where the shaped access unit lies: inside the input (offset, size) when
// it already has the shape, else in rebuilt.
struct ShapedUnit {
    size_t offset = 0;
    size_t size = 0;
    bool is_rebuilt = false;
    std::vector<uint8_t> rebuilt;
    // A key frame: decoding may start here (an IDR picture, or one that an
    // SEI marks as a recovery point).
    bool key = false;
    // Parameter sets of the unit dropped for their size.
    size_t dropped_sets = 0;
};

// Shapes one access unit. The stream's parameter sets are learned from it
// first. A key frame that lacks its sets gets those its slices name (the
// picture sets of their slice headers and the sequence sets these name),
// each the latest one of its id, or failing that the one of the session
// description (fallback, Annex-B), and no other sets. A key frame for which
// none are known keeps its other units, without the delimiter.
ShapedUnit shape_access_unit(const uint8_t* data, size_t size, ParameterSets& stream, const ParameterSets& fallback);

} // namespace zelvo_rtsp
