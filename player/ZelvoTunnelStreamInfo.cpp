// What a first sample tells of its stream: the stream-information parsers'
// part of get_stream_info.

#include "StreamFormat.h"
#include "ZelvoTunnel.h"

void ZelvoTunnel::describe_first_sample(const __Zelvo_Sample& first, __Zelvo_StreamInfo* info)
{
    // Fields the sample cannot tell keep what the caller put there.
    StreamFormat format;
    format.sub_type = info->sub_type;
    format.width = info->width;
    format.height = info->height;
    format.frame_rate = info->frame_rate;
    format.format_type = info->format_type;
    format.format_size = info->format_size;
    format.format_buffer = info->format_buffer;
    const size_t size = first.buffer != nullptr && first.size > 0 ? static_cast<size_t>(first.size) : 0;
    derive_stream_format(first.buffer, size, &format);
    info->sub_type = format.sub_type;
    info->width = format.width;
    info->height = format.height;
    info->frame_rate = format.frame_rate;
    info->format_type = format.format_type;
    info->format_size = format.format_size;
    info->format_buffer = format.format_buffer;
}
