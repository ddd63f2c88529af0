#include "H264AccessUnit.h"

#include "RbspReader.h"

#include <algorithm>
#include <iterator>

namespace zelvo_rtsp {

namespace au_detail {

constexpr int kSliceFirst = 1;
constexpr int kPartitionA = 2;
constexpr int kSliceLast = 5;
constexpr int kIdrSlice = 5;
constexpr int kSei = 6;
constexpr int kSps = 7;
constexpr int kPps = 8;
constexpr int kDelimiter = 9;
// Units of the extensions (a prefix unit, a subset sequence parameter set,
// reserved ones) that may also begin an access unit.
constexpr int kPrefixFirst = 14;
constexpr int kPrefixLast = 18;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

bool is_slice(int type)
{
    return type >= kSliceFirst && type <= kSliceLast;
}

void append_unit(std::vector<uint8_t>& out, const uint8_t* begin, const uint8_t* end)
{
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), begin, end);
}

void append_unit(std::vector<uint8_t>& out, const std::string& unit)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(unit.data());
    append_unit(out, bytes, bytes + unit.size());
}

// The picture parameter set a slice names (begin: its NAL header byte), or
// UINT32_MAX when its header ends before that.
uint32_t pps_of_slice(const uint8_t* begin, const uint8_t* end)
{
    RbspReader bits(begin + 1, end);
    bits.ue(); // first_mb_in_slice
    bits.ue(); // slice_type
    const uint32_t id = bits.ue();
    return bits.failed() ? UINT32_MAX : id;
}

// Puts in front of a key frame the sets its slices name, each the stream's
// latest of its id, else the session description's: the sequence sets,
// then the picture sets, each once.
void append_named_sets(std::vector<uint8_t>& out, const uint8_t* data, const std::vector<NalUnit>& units,
                       const ParameterSets& stream, const ParameterSets& fallback)
{
    std::vector<const std::string*> picture_sets;
    std::vector<const std::string*> sequence_sets;
    std::array<bool, ParameterSets::kMaxPps> pps_seen{};
    std::array<bool, ParameterSets::kMaxSps> sps_seen{};
    for (const NalUnit& unit : units) {
        const int type = nal_type(data, unit);
        if (type != kSliceFirst && type != kPartitionA && type != kIdrSlice)
            continue;
        const uint32_t id = pps_of_slice(data + unit.header, data + unit.end);
        if (id >= ParameterSets::kMaxPps || pps_seen[id])
            continue;
        pps_seen[id] = true;
        const ParameterSets* from = stream.pps(id) != nullptr ? &stream : &fallback;
        if (from->pps(id) == nullptr)
            continue;
        picture_sets.push_back(from->pps(id));
        const uint32_t sps = from->sps_of_pps(id);
        if (sps_seen[sps])
            continue;
        sps_seen[sps] = true;
        const std::string* sequence_set = stream.sps(sps) != nullptr ? stream.sps(sps) : fallback.sps(sps);
        if (sequence_set != nullptr)
            sequence_sets.push_back(sequence_set);
    }
    for (const std::string* unit : sequence_sets)
        append_unit(out, *unit);
    for (const std::string* unit : picture_sets)
        append_unit(out, *unit);
}

// One number of an SEI message header: bytes of 255 add up until the last.
uint32_t sei_number(RbspReader& bits)
{
    uint32_t value = 0;
    for (uint32_t byte = 255; byte == 255 && !bits.failed(); value += byte)
        byte = bits.bits(8);
    return value;
}

// True when an SEI unit (begin: its NAL header byte) holds a recovery point:
// decoding may start at its picture, as at an IDR picture.
bool has_recovery_point(const uint8_t* begin, const uint8_t* end)
{
    constexpr uint32_t kRecoveryPoint = 6;
    RbspReader bits(begin + 1, end);
    while (bits.more_bytes()) {
        const uint32_t type = sei_number(bits);
        const uint32_t size = sei_number(bits);
        if (bits.failed())
            return false;
        if (type == kRecoveryPoint)
            return true;
        for (uint32_t i = 0; i < size && !bits.failed(); ++i)
            bits.bits(8);
    }
    return false;
}

bool starts_decoding(const uint8_t* data, const std::vector<NalUnit>& units)
{
    return std::any_of(units.begin(), units.end(), [data](const NalUnit& unit) {
        const int type = nal_type(data, unit);
        return type == kIdrSlice || (type == kSei && has_recovery_point(data + unit.header, data + unit.end));
    });
}

} // namespace au_detail

using namespace au_detail;

namespace {

// Calls fn(unit) for each unit of an Annex-B byte string that has a byte,
// in order, until fn answers false. Units are found in place: this runs for
// every RTP payload.
template <typename Fn>
void for_each_unit(const uint8_t* data, size_t size, Fn&& fn)
{
    if (data == nullptr)
        return;
    bool pending_unit = false;
    NalUnit pending{};
    size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            ++i;
            continue;
        }
        size_t start = i;
        const size_t floor = pending_unit ? pending.header : 0;
        while (start > floor && data[start - 1] == 0)
            --start;
        if (pending_unit) {
            pending.end = start;
            if (pending.end > pending.header && !fn(pending))
                return;
        }
        pending = NalUnit{start, i + 3, size};
        pending_unit = true;
        i += 3;
    }
    if (pending_unit && pending.end > pending.header)
        fn(pending);
}

} // namespace

std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size)
{
    std::vector<NalUnit> units;
    for_each_unit(data, size, [&](const NalUnit& unit) {
        units.push_back(unit);
        return true;
    });
    return units;
}

PayloadStart read_payload(const uint8_t* data, size_t size)
{
    PayloadStart start;
    if (data == nullptr || size < 4 || data[0] != 0 || data[1] != 0 || (data[2] != 1 && (data[2] != 0 || data[3] != 1)))
        return start; // a later fragment of a unit
    bool first = true;
    for_each_unit(data, size, [&](const NalUnit& unit) {
        const int type = nal_type(data, unit);
        start.has_slice = start.has_slice || is_slice(type);
        if (first) {
            first = false;
            if (type == kSliceFirst || type == kPartitionA || type == kIdrSlice) {
                RbspReader bits(data + unit.header + 1, data + unit.end);
                const uint32_t first_mb = bits.ue();
                start.begins_unit = !bits.failed() && first_mb == 0;
            } else {
                // In H.264 these units, after a picture's last slice, begin
                // the next access unit.
                start.begins_unit = type == kDelimiter || type == kSps || type == kPps || type == kSei ||
                                    (type >= kPrefixFirst && type <= kPrefixLast);
            }
        }
        return !start.has_slice;
    });
    return start;
}

size_t ParameterSets::learn(const uint8_t* data, size_t /*size*/, const std::vector<NalUnit>& units)
{
    size_t dropped = 0;
    for (const NalUnit& unit : units) {
        const int type = nal_type(data, unit);
        if (type != kSps && type != kPps)
            continue;
        const uint8_t* begin = data + unit.header;
        const uint8_t* end = data + unit.end;
        if (unit.end - unit.header > kMaxSetBytes) {
            ++dropped;
            continue;
        }
        // In-band copies in front of every slice of a key frame fill the
        // same slot, and so does a new set of a known id.
        RbspReader bits(begin + 1, end);
        if (type == kSps) {
            bits.bits(24); // profile, constraint flags, level
            const uint32_t id = bits.ue();
            if (!bits.failed() && id < kMaxSps)
                m_sps[id].assign(begin, end);
        } else {
            const uint32_t id = bits.ue();
            const uint32_t sps = bits.ue();
            if (!bits.failed() && id < kMaxPps && sps < kMaxSps) {
                m_pps[id].assign(begin, end);
                m_sps_of_pps[id] = static_cast<uint8_t>(sps);
            }
        }
    }
    return dropped;
}

const std::string* ParameterSets::sps(uint32_t id) const
{
    return id < kMaxSps && !m_sps[id].empty() ? &m_sps[id] : nullptr;
}

const std::string* ParameterSets::pps(uint32_t id) const
{
    return id < kMaxPps && !m_pps[id].empty() ? &m_pps[id] : nullptr;
}

ShapedUnit shape_access_unit(const uint8_t* data, size_t size, ParameterSets& stream, const ParameterSets& fallback)
{
    ShapedUnit shaped;
    const std::vector<NalUnit> units = split_annexb(data, size);
    if (units.empty()) {
        shaped.size = size; // not Annex-B: passed on as it came
        return shaped;
    }
    shaped.dropped_sets = stream.learn(data, size, units);
    const bool key = shaped.key = starts_decoding(data, units);

    size_t first = 0;
    while (first < units.size() && nal_type(data, units[first]) == kDelimiter)
        ++first;
    if (first == units.size())
        return shaped; // delimiters only: nothing to deliver

    bool has_shape = units[first].header - units[first].start == 4;
    if (key) {
        bool sps_first = nal_type(data, units[first]) == kSps;
        bool pps_before_slice = false;
        for (size_t i = first + 1; i < units.size(); ++i) {
            const int type = nal_type(data, units[i]);
            if (type == kPps)
                pps_before_slice = true;
            if (is_slice(type) || type == kDelimiter)
                break;
        }
        has_shape = has_shape && sps_first && pps_before_slice;
    }
    if (has_shape) {
        shaped.offset = units[first].start;
        shaped.size = size - shaped.offset;
        return shaped;
    }

    shaped.is_rebuilt = true;
    std::vector<uint8_t>& out = shaped.rebuilt;
    out.reserve(size + 256);
    if (key)
        append_named_sets(out, data, units, stream, fallback);
    for (size_t i = first; i < units.size(); ++i) {
        const int type = nal_type(data, units[i]);
        if (type == kDelimiter)
            continue;
        // The key frame's own sets, when it names them, are in front
        // already (learned first); those it does not name stay out.
        if (key && (type == kSps || type == kPps))
            continue;
        append_unit(out, data + units[i].header, data + units[i].end);
    }
    shaped.size = out.size();
    return shaped;
}

} // namespace zelvo_rtsp
