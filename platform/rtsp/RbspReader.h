#pragma once

// The few numbers the RTSP module reads inside H.264 units (parameter set
// ids, the start of a slice header, SEI message headers), read by the
// module itself so that it needs no other part of the system.

#include <cstddef>
#include <cstdint>

namespace zelvo_rtsp {

// Reads the payload of one NAL unit most significant bit first, skipping
// its emulation-prevention bytes (a 0x03 after two zero bytes). A read that
// runs past the end, or an exp-Golomb code longer than 32 bits, marks the
// reader failed; every later read then gives 0.
class RbspReader {
public:
    RbspReader(const uint8_t* begin, const uint8_t* end) : m_at(begin), m_end(begin != nullptr ? end : begin) {}

    // The next count bits (0 to 32).
    uint32_t bits(int count)
    {
        uint32_t value = 0;
        while (count > 0 && !m_failed) {
            if (m_left == 0 && !next_byte())
                return 0;
            const int take = count < m_left ? count : m_left;
            m_left -= take;
            value = (value << take) | ((m_byte >> m_left) & ((1u << take) - 1));
            count -= take;
        }
        return m_failed ? 0 : value;
    }

    // ue(v).
    uint32_t ue()
    {
        int zeros = 0;
        while (bits(1) == 0) {
            if (m_failed || ++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        const uint32_t suffix = bits(zeros);
        return m_failed ? 0 : static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
    }

    bool failed() const { return m_failed; }
    // True while whole bytes are left (at a byte boundary).
    bool more_bytes() const { return !m_failed && m_left == 0 && m_at != m_end; }

private:
    bool next_byte()
    {
        if (m_at == m_end) {
            m_failed = true;
            return false;
        }
        uint8_t byte = *m_at++;
        if (m_zeros >= 2 && byte == 0x03) {
            m_zeros = 0;
            if (m_at == m_end) {
                m_failed = true;
                return false;
            }
            byte = *m_at++;
        }
        m_zeros = byte == 0 ? m_zeros + 1 : 0;
        m_byte = byte;
        m_left = 8;
        return true;
    }

    const uint8_t* m_at;
    const uint8_t* m_end;
    uint32_t m_byte = 0;
    int m_left = 0; // bits of m_byte not yet read
    int m_zeros = 0; // zero bytes just read
    bool m_failed = false;
};

} // namespace zelvo_rtsp
