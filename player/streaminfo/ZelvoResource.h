// The pictures built into the stream source, by name and as exported data.
#pragma once

#include <cstdint>

#define ZELVO_RESOURCE_EXPORT __attribute__((visibility("default")))

extern "C" {
// One H.264 key frame (SPS, PPS, IDR slice), 1280x720 at 25 frames per second.
ZELVO_RESOURCE_EXPORT extern const unsigned char camera_h264[];
ZELVO_RESOURCE_EXPORT extern const int32_t camera_h264_len;
// One baseline JPEG picture, 1280x720.
ZELVO_RESOURCE_EXPORT extern const unsigned char camera_jpg[];
ZELVO_RESOURCE_EXPORT extern const int32_t camera_jpg_len;
// A PEM RSA private key made for each build; nothing uses it.
ZELVO_RESOURCE_EXPORT extern const char private_pem[];
ZELVO_RESOURCE_EXPORT extern const int32_t private_pem_len;
}

struct ResourceData
{
    const unsigned char* data = nullptr;
    int32_t size = 0;
};

// "camera_h264" or "camera_jpg"; any other name gives no data and size 0.
ResourceData GetResource(const char* name);
