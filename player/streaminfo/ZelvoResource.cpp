#include "ZelvoResource.h"

#include <map>
#include <string>

ResourceData GetResource(const char* name)
{
    // Never destroyed: a reader may still look a picture up while the
    // process ends.
    static const auto* resources = new const std::map<std::string, ResourceData>{
        {"camera_h264", {camera_h264, camera_h264_len}},
        {"camera_jpg", {camera_jpg, camera_jpg_len}},
    };
    if (!name)
        return {};
    const auto it = resources->find(name);
    return it == resources->end() ? ResourceData{} : it->second;
}
