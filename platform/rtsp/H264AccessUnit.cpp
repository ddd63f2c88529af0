#include "H264AccessUnit.h"

#include <iterator>

namespace zelvo_rtsp {

namespace au_detail {

constexpr int kSliceFirst = 1;
constexpr int kSliceLast = 5;
constexpr int kSps = 7;
constexpr int kPps = 8;
constexpr int kDelimiter = 9;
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

} // namespace au_detail

using namespace au_detail;

std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size)
{
    std::vector<NalUnit> units;
    if (data == nullptr)
        return units;
    size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            ++i;
            continue;
        }
        size_t start = i;
        const size_t floor = units.empty() ? 0 : units.back().header;
        while (start > floor && data[start - 1] == 0)
            --start;
        if (!units.empty())
            units.back().end = start;
        units.push_back(NalUnit{start, i + 3, size});
        i += 3;
    }
    std::vector<NalUnit> kept;
    kept.reserve(units.size());
    for (const NalUnit& unit : units) {
        if (unit.end > unit.header)
            kept.push_back(unit);
    }
    return kept;
}

void ParameterSets::learn(const uint8_t* data, size_t /*size*/, const std::vector<NalUnit>& units)
{
    std::vector<std::string> sps;
    std::vector<std::string> pps;
    for (const NalUnit& unit : units) {
        const int type = nal_type(data, unit);
        if (type != kSps && type != kPps)
            continue;
        std::string bytes(reinterpret_cast<const char*>(data + unit.header), unit.end - unit.header);
        std::vector<std::string>& list = type == kSps ? sps : pps;
        // In-band copies in front of every slice of a key frame are one set.
        bool known = false;
        for (const std::string& seen : list)
            known = known || seen == bytes;
        if (!known)
            list.push_back(std::move(bytes));
    }
    if (!sps.empty())
        m_sps = std::move(sps);
    if (!pps.empty())
        m_pps = std::move(pps);
}

void ParameterSets::append_to(std::vector<uint8_t>& out) const
{
    for (const auto* list : {&m_sps, &m_pps}) {
        for (const std::string& unit : *list) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(unit.data());
            append_unit(out, bytes, bytes + unit.size());
        }
    }
}

ShapedUnit shape_access_unit(const uint8_t* data, size_t size, bool key, ParameterSets& stream,
                             const ParameterSets& fallback)
{
    ShapedUnit shaped;
    const std::vector<NalUnit> units = split_annexb(data, size);
    if (units.empty()) {
        shaped.size = size; // not Annex-B: passed on as it came
        return shaped;
    }
    stream.learn(data, size, units);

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
    const ParameterSets* sets = stream.complete() ? &stream : fallback.complete() ? &fallback : nullptr;
    if (key && sets != nullptr)
        sets->append_to(out);
    for (size_t i = first; i < units.size(); ++i) {
        const int type = nal_type(data, units[i]);
        if (type == kDelimiter)
            continue;
        // The key frame's own parameter sets are already in front.
        if (key && sets != nullptr && (type == kSps || type == kPps))
            continue;
        append_unit(out, data + units[i].header, data + units[i].end);
    }
    shaped.size = out.size();
    return shaped;
}

} // namespace zelvo_rtsp
