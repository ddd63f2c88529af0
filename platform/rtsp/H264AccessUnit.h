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
class ParameterSets {
public:
    static constexpr size_t kMaxSps = 32;
    static constexpr size_t kMaxPps = 256;

    // Takes the parameter sets of an Annex-B byte string. A unit whose id
    // cannot be read or lies beyond H.264's range is no set.
    void learn(const uint8_t* data, size_t size, const std::vector<NalUnit>& units);
    bool complete() const;
    // Every sequence parameter set, then every picture one, each in the
    // order of its id behind a four-byte start code.
    void append_to(std::vector<uint8_t>& out) const;

private:
    // An empty text: no set of that id.
    std::array<std::string, kMaxSps> m_sps;
    std::array<std::string, kMaxPps> m_pps;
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
};

// Shapes one access unit. The stream's parameter sets are learned from it
// first; a key frame that lacks them gets the latest ones, or failing those
// the ones of the session description (fallback, Annex-B). A key frame for
// which none are known keeps its units, without the delimiter.
ShapedUnit shape_access_unit(const uint8_t* data, size_t size, ParameterSets& stream, const ParameterSets& fallback);

} // namespace zelvo_rtsp
