#pragma once

// The records print jobs and task queries work on. They hold texts as the
// cloud sends them. The references `project`, `profile` and `task` never
// own: the record referred to must outlive the one that refers to it. A
// profile and a task own their slice records, a task its subtasks.
// `ZVF::PrintParams` and `ZVF::ZVFModelTask` cross the plug-in interface and
// live in zelvo_networking.h.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zelvo_networking.h"

namespace ZVF {

class ZVFProject;
class ZVFProfile;
class ZVFTask;

// One filament of a plate.
struct FilamentInfo {
    int32_t id = -1; // zero-based slot; -1 until a query reads one
    std::string type;
    std::string color;
    float used_m = 0;
    float used_g = 0;
};

// The slicing result of one plate.
class ZVFSliceInfo {
public:
    explicit ZVFSliceInfo(ZVFProfile* profile);

    std::vector<FilamentInfo> filaments;
    std::string index;
    std::string name;
    std::string thumbnail_dir;
    std::string thumbnail_name;
    std::string thumbnail_url;
    std::string gcode_dir;
    std::string gcode_name;
    std::string gcode_url;
    std::string weight;
    int32_t prediction = 0;
    ZVFProfile* profile = nullptr;
};

using SliceInfoMap = std::map<std::string, std::unique_ptr<ZVFSliceInfo>>;

// A cloud project of a print or publish job.
class ZVFProject {
public:
    explicit ZVFProject(std::string name);

    // Empties every field but `content`.
    void reset();

    std::string project_id;
    std::string model_id;
    std::string status;
    std::string create_time;
    std::string url;
    std::string md5;
    std::string name;
    boost::filesystem::path file_path;
    std::string content;
};

// A print profile of a project and its upload slot.
class ZVFProfile {
public:
    explicit ZVFProfile(ZVFProject* project);
    ZVFProfile(const ZVFProfile&) = delete;
    ZVFProfile& operator=(const ZVFProfile&) = delete;

    // The slice record of a plate index text, none when absent.
    ZVFSliceInfo* get_slice_info(std::string key);

    std::string profile_id;
    std::string name = "N/A";
    std::string content;
    std::string project_id;
    std::string model_id;
    std::string upload_url;
    std::string upload_ticket;
    std::string file_url;
    std::string file_md5;
    std::string file_name;
    ZVFProject* project = nullptr;
    SliceInfoMap slice_infos;
};

// One print job as the cloud task service sees it.
class ZVFSubTask {
public:
    explicit ZVFSubTask(ZVFTask* task);

    // "CREATED" 0, "READY" 1, "RUNNING" 2, "PAUSE" 3, "FAILED" 4,
    // "FINISHED" 5, anything else 0.
    static int parse_status(std::string status);
    // The task service's numbers: 1 running (2), 2 finished (5), 3 failed
    // (4), anything else 6.
    static int parse_user_service_task_status(int status);

    // Reads "info" of a subtask content: 0, or -1 (logged) when the text is
    // not JSON or "info" is missing, null or of a wrong type inside.
    int parse_content_json(std::string content);

    std::string task_id;
    std::string project_id;
    std::string profile_id;
    int32_t ori_profile_id = 0;
    std::string ori_model_id;
    std::string title;
    std::string mode;
    std::string plate_gcode_path;
    std::string create_time;
    std::string update_time;
    std::string bed_type = "auto";
    bool bed_leveling = false;
    bool flow_cali = false;
    bool vibration_cali = false;
    bool layer_inspect = true;
    bool timelapse = false;
    bool use_ftu = false;
    std::string ftu_mapping;
    std::string ftu_detail_mapping;
    std::string prediction;
    std::string weight;
    std::string plate_index;
    std::string dev_id;
    ZVFTask* task = nullptr;
    std::string parent_task_id;
};

// A cloud task with its subtasks.
class ZVFTask {
public:
    explicit ZVFTask(ZVFProfile* profile);
    ZVFTask(const ZVFTask&) = delete;
    ZVFTask& operator=(const ZVFTask&) = delete;

    // Replaces the subtasks with those of the content's "subtasks"; a text
    // that is not JSON keeps them. Always 0.
    int parse_content_json(std::string content);

    std::string task_id;
    std::string name;
    std::string create_time;
    std::string update_time;
    int32_t active = 0;
    ZVFProfile* profile = nullptr;
    std::string project_id;
    std::string profile_id;
    std::vector<std::unique_ptr<ZVFSubTask>> subtasks;
    SliceInfoMap slice_infos;
};

} // namespace ZVF
