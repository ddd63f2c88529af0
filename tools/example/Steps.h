#pragma once

// The demonstration steps of the example host, in the order it runs them
// (the table is in example_host.cpp). Each is one file of this directory; a
// new capability of the plug-in adds its step here and a line to the table.
// A step returns false when the plug-in did not do what it shows.

#include "Example.h"

namespace zvf_example {

using StepFn = bool (*)(Example&);

struct Step {
    const char* title;
    StepFn run;
};

// Creates the agent and sets it up as a slicer does at start.
bool set_up(Example& ex);
// Hands the host's sign-in result to the plug-in; an authenticated query
// renews the access token first.
bool sign_in(Example& ex);
// Connects to the cloud broker.
bool connect_cloud(Example& ex);
// Subscribes to the printer and receives its report through the cloud.
bool receive_cloud_report(Example& ex);
// Sends the printer a command through the cloud.
bool send_cloud_command(Example& ex);
// Finds the printer on the local network.
bool discover_printer(Example& ex);
// Connects to the printer over the local network: report and command. The
// connection stays open for the LAN print.
bool use_lan_printer(Example& ex);
// LAN print jobs: uploads a plate to the printer's FTP server, sends the
// print command on the LAN connection, checks the printer's login with a
// small upload to its storage, and disconnects.
bool lan_print(Example& ex);
// Binds the printer to the signed-in user through its bind port and the cloud.
bool bind_printer(Example& ex);
// Print jobs: uploads a project and starts it through the cloud.
bool cloud_print(Example& ex);
// Presets: lists the user's presets, then stores, changes and deletes one.
bool sync_presets(Example& ex);
// Messages, print information and the last print's test report.
bool read_messages(Example& ex);
// Job queries: a task's model, its plate and the plate's slice information.
bool query_tasks(Example& ex);
// Model sharing: staff picks, the model's page, a rating with a photo, and
// publishing a project.
bool share_model(Example& ex);
// Usage tracking: a hundred events, stored encrypted and uploaded.
bool track_usage(Example& ex);
// Asks the cloud for the printer's camera URL (ex.camera_url).
bool ask_camera_url(Example& ex);
// Opens that URL with the stream source and reads the camera over P2P.
bool watch_p2p_camera(Example& ex);
// Takes the printer's reports through the message tunnel, with its fallback.
bool use_tunnel(Example& ex);
// Plays the stream source's built-in placeholder picture.
bool play_placeholder(Example& ex);
// Reads a printer's camera over the LAN TLS tunnel and sends it a request.
bool watch_lan_camera(Example& ex);
// Reads an RTSP camera through our RTSP module.
bool watch_rtsp_camera(Example& ex);
// A camera source that switches streams when another process rewrites its file.
bool switch_camera(Example& ex);
// Signs out: the session and the cloud connection end.
bool sign_out(Example& ex);
// Destroys the agent.
bool destroy(Example& ex);

} // namespace zvf_example
