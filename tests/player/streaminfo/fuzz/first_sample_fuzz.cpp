// Any bytes as a stream's first sample, as the stream information sees it.
// The format data must lie inside the sample.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "StreamFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StreamFormat format;
    derive_stream_format(data, size, &format);
    if (format.format_size < 0 || static_cast<size_t>(format.format_size) > size)
        abort();
    if (format.format_size > 0 && format.format_buffer != data)
        abort();
    return 0;
}
