// The placeholder source.

#include "ZelvoTunnelLogo.h"

#include <cstring>

#include "ZelvoResource.h"

namespace zelvo_logo_source {

constexpr int32_t kCreditPerDelivery = 40;
constexpr int32_t kCreditPerWait = 100;
constexpr uint64_t kFrameInterval = 400000; // 40 ms in 100-ns units: 25 frames per second
constexpr size_t kPrefixLength = 5;         // "logo/"

} // namespace zelvo_logo_source

std::unique_ptr<ZelvoTunnel> ZelvoTunnelLogo::make()
{
    return std::unique_ptr<ZelvoTunnel>(new ZelvoTunnelLogo());
}

const std::string& ZelvoTunnelLogo::picture_name()
{
    // Taken once: a close after a video stream empties the query list, and a
    // stream started again must still find its picture.
    if (!m_named) {
        const char* path = this->path();
        const size_t prefix = zelvo_logo_source::kPrefixLength;
        m_name = path != nullptr && std::strlen(path) >= prefix ? path + prefix : "";
        m_named = true;
    }
    return m_name;
}

int ZelvoTunnelLogo::open()
{
    m_credit = zelvo_logo_source::kCreditPerDelivery;
    if (GetResource(picture_name().c_str()).data == nullptr)
        log(2, "[ZelvoTunnelLogo::open] no built-in picture of that name: samples stay empty");
    return 0;
}

int ZelvoTunnelLogo::read(__Zelvo_Sample* sample)
{
    if (m_credit < zelvo_logo_source::kCreditPerDelivery) {
        m_credit += zelvo_logo_source::kCreditPerWait;
        return 2;
    }
    m_credit -= zelvo_logo_source::kCreditPerDelivery;

    if (m_copied >= 0) {
        // The read buffer still holds the picture: it is only replaced when a
        // picture does not fit, which happens before the first copy.
        m_clock += zelvo_logo_source::kFrameInterval;
    } else {
        // First delivery, also for a stream started without video, whose
        // first read would otherwise hand out a buffer nothing was copied to.
        const ResourceData picture = GetResource(picture_name().c_str());
        if (picture.size > sample->size)
            return 3;
        if (picture.size > 0)
            std::memcpy(const_cast<unsigned char*>(sample->buffer), picture.data, static_cast<size_t>(picture.size));
        m_copied = picture.size;
        m_clock = 0;
    }
    // Every field is set, whatever record the caller passes: the clock
    // belongs to the source, not to the caller's last record.
    sample->itrack = 0;
    sample->size = m_copied;
    sample->flags = 1;
    sample->decode_time = m_clock;
    return 0;
}

int ZelvoTunnelLogo::write(const __Zelvo_Sample*)
{
    return 0;
}

void ZelvoTunnelLogo::close()
{
    ZelvoTunnel::close();
    // The common close frees the read buffer; a new start copies anew.
    m_copied = -1;
}
