// Bit-level reading and writing of H.264 NAL unit payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace just {
namespace avbase {

// The payload bytes of one NAL unit. Reading takes the emulation-prevention
// bytes out (a 0x03 after two zero bytes); writing puts them in (before any
// byte of 0 to 3 that follows two zero bytes), so a payload never forms a
// start code inside the stream.
class BitsBuffer
{
public:
    BitsBuffer(const uint8_t* data, size_t size);
    explicit BitsBuffer(std::vector<uint8_t>& out);

    // The next payload byte, or -1 once the data has ended.
    int get();
    void put(uint8_t byte);

private:
    const uint8_t* pos_ = nullptr;
    const uint8_t* end_ = nullptr;
    std::vector<uint8_t>* out_ = nullptr;
    int zeros_ = 0;
};

// Most-significant-bit-first reader. Once a read runs past the end of the
// data (or the syntax is found broken, see stop()), that read returns what it
// had gathered and every later read returns 0, so a parser walking a cut or
// hostile unit always finishes.
class BitsIStream
{
public:
    static constexpr bool reading = true;

    explicit BitsIStream(BitsBuffer& in) : in_(in) {}

    uint32_t read_bits(int count);  // 0 to 32 bits
    uint32_t read_ue();             // ue(v)
    int32_t read_se();              // se(v)
    bool ended() const { return ended_; }
    // Treats the rest of the data as missing.
    void stop() { ended_ = true; }

    // The element kinds of the syntax tables, for the records' serialize().
    template <class T> void u(int bits, T& value) { value = static_cast<T>(read_bits(bits)); }
    template <class T> void ue(T& value) { value = static_cast<T>(read_ue()); }
    template <class T> void se(T& value) { value = static_cast<T>(read_se()); }
    // A count that sizes a list of the syntax: beyond its range the data is
    // taken as broken and the rest reads as 0.
    bool within(uint32_t count, uint32_t max)
    {
        if (count <= max)
            return true;
        stop();
        return false;
    }

private:
    BitsBuffer& in_;
    uint32_t byte_ = 0;
    int left_ = 0;  // bits of byte_ not yet read
    bool ended_ = false;
};

// Most-significant-bit-first writer, the reader's counterpart.
class BitsOStream
{
public:
    static constexpr bool reading = false;

    explicit BitsOStream(BitsBuffer& out) : out_(out) {}

    void write_bits(int count, uint32_t value);
    void write_ue(uint32_t value);
    void write_se(int32_t value);
    // rbsp_trailing_bits: a 1 bit, then zero bits up to the byte boundary.
    void write_trailing_bits();

    template <class T> void u(int bits, T& value) { write_bits(bits, static_cast<uint32_t>(value)); }
    template <class T> void ue(T& value) { write_ue(static_cast<uint32_t>(value)); }
    template <class T> void se(T& value) { write_se(static_cast<int32_t>(value)); }
    bool within(uint32_t count, uint32_t max) { return count <= max; }

private:
    BitsBuffer& out_;
    uint32_t byte_ = 0;
    int used_ = 0;
};

}  // namespace avbase
}  // namespace just
