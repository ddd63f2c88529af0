/*
 * Moves H.264 NAL payloads between bytes and bits. BitsBuffer hands bytes in or out, removing or
 * inserting emulation-prevention bytes. BitsIStream and BitsOStream pack those bytes most
 * significant bit first and build the ue and se codes from single bits. Each stream keeps a
 * reference to its buffer, so the buffer must outlive it.
 */
#include "BitsStream.h"

namespace just {
namespace avbase {

BitsBuffer::BitsBuffer(const uint8_t* data, size_t size) : pos_(data), end_(data ? data + size : data) {}

BitsBuffer::BitsBuffer(std::vector<uint8_t>& out) : out_(&out) {}

int BitsBuffer::get()
{
    if (pos_ == end_)
        return -1;
    uint8_t byte = *pos_++;
    // zeros_ counts the zero bytes just returned. A 0x03 after two of them is skipped and the
    // count restarts, so 00 00 03 01 yields 00 00 01.
    if (zeros_ >= 2 && byte == 0x03) {
        zeros_ = 0;
        if (pos_ == end_)
            return -1;
        byte = *pos_++;
    }
    zeros_ = byte == 0 ? zeros_ + 1 : 0;
    return byte;
}

void BitsBuffer::put(uint8_t byte)
{
    if (!out_)
        return;
    // The escape resets the count, so 00 00 00 is written as 00 00 03 00.
    if (zeros_ >= 2 && byte <= 0x03) {
        out_->push_back(0x03);
        zeros_ = 0;
    }
    out_->push_back(byte);
    zeros_ = byte == 0 ? zeros_ + 1 : 0;
}

uint32_t BitsIStream::read_bits(int count)
{
    if (ended_ || count <= 0)
        return 0;
    uint32_t value = 0;
    for (int i = 0; i < count && i < 32; ++i) {
        if (left_ == 0) {
            const int next = in_.get();
            if (next < 0) {
                ended_ = true;
                return value;
            }
            byte_ = static_cast<uint32_t>(next);
            left_ = 8;
        }
        --left_;
        value = (value << 1) | ((byte_ >> left_) & 1u);
    }
    return value;
}

uint32_t BitsIStream::read_ue()
{
    // A code has at most 31 leading zeros in a 32-bit value; a longer run, or
    // one that meets the end of the data, is broken input.
    int zeros = 0;
    while (read_bits(1) == 0) {
        if (ended_)
            return 0;
        if (++zeros > 31) {
            stop();
            return 0;
        }
    }
    const uint32_t suffix = read_bits(zeros);
    if (ended_)
        return 0;
    // Example: bits 00101 give two zeros and suffix 1, so 4 - 1 + 1 = 4.
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
}

int32_t BitsIStream::read_se()
{
    const uint64_t code = read_ue();
    // Codes 1, 2, 3, 4 give 1, -1, 2, -2. The 64-bit math keeps code 0xFFFFFFFF from overflowing.
    const int64_t magnitude = static_cast<int64_t>((code + 1) / 2);
    return static_cast<int32_t>(code & 1 ? magnitude : -magnitude);
}

void BitsOStream::write_bits(int count, uint32_t value)
{
    for (int i = count - 1; i >= 0; --i) {
        byte_ = (byte_ << 1) | ((i < 32 ? value >> i : 0) & 1u);
        if (++used_ == 8) {
            out_.put(static_cast<uint8_t>(byte_));
            byte_ = 0;
            used_ = 0;
        }
    }
}

void BitsOStream::write_ue(uint32_t value)
{
    const uint64_t coded = uint64_t{value} + 1;
    int bits = 0;
    // bits ends one less than the bit length of value + 1: value 4 gives coded 101 and bits 2,
    // written as 00 1 01.
    while ((coded >> bits) > 1)
        ++bits;
    write_bits(bits, 0);
    write_bits(1, 1);
    write_bits(bits, static_cast<uint32_t>(coded));
}

void BitsOStream::write_se(int32_t value)
{
    const int64_t v = value;
    write_ue(static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

void BitsOStream::write_trailing_bits()
{
    write_bits(1, 1);
    while (used_ != 0)
        write_bits(1, 0);
}

}  // namespace avbase
}  // namespace just
