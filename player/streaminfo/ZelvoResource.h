// The pictures built into the stream source, by name and as exported data.
#pragma once

#include <cstdint>

// Declares the exported data: camera_h264, camera_jpg, private_pem and their
// lengths.
#include "zelvo_source.h"

struct ResourceData
{
    const unsigned char* data = nullptr;
    int32_t size = 0;
};

// "camera_h264" or "camera_jpg"; any other name gives no data and size 0.
ResourceData GetResource(const char* name);
