/*
 * Checks the sharing calls against SharingCloud and PrintCloud: staff picks that arrive through an
 * asynchronous callback, a signed-in model page URL, a rating photo sent to the storage the cloud
 * names, the rating itself, and a project publish. Every call runs and is shown first, and the
 * checks follow at the end in the same order. A failure therefore reports the first mismatch while
 * all the requests are still printed.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool share_model(Example& ex)
{
    using zvf_test::SharingCloud;
    SharingCloud& sharing = ex.world.sharing_cloud();
    zvf_test::PrintCloud& print = ex.world.print_cloud();
    const std::filesystem::path files = ex.world.dir() / "sharing";
    std::filesystem::create_directories(files);
    const std::string model = "M1";
    const int design = 123;
    // Ties model M1 to design 123. The design id shows up again in the expected publish jump URL.
    sharing.design(model, design);
    ex.show_cloud_requests();

    say("  The platform's staff picks; the answer comes later, on another thread:");
    HostEvents& host = ex.host;
    // The callback may run on another thread. It writes only through host.record and copies the
    // body into the record, and the wait below observes the record.
    const int asked = ex.shown("zelvo_network_get_design_staffpick(0, 20, callback)",
                               EXPORT(zelvo_network_get_design_staffpick)(ex.agent, 0, 20, [&host](std::string body) {
                                   say("    callback: staff picks " + printable(body));
                                   host.record([&](Received& r) { r.staff_picks.push_back(body); });
                               }));
    // The step waits only when the request returned 0. Otherwise picked is false and the first
    // check fails.
    const bool picked = asked == 0 && ex.host.wait([](const Received& r) { return !r.staff_picks.empty(); });

    say("  The model's page on the platform, opened signed in through a one-time ticket:");
    std::string detail;
    // Called directly instead of through shown, so the return code and the URL can be shown
    // together on one line, with the URL as the shown value.
    const int got_detail = EXPORT(zelvo_network_get_model_mall_detail_url)(ex.agent, &detail, model);
    ex.shown("zelvo_network_get_model_mall_detail_url(&url, \"" + model + "\") -> " + std::to_string(got_detail) +
                 ", url",
             detail);

    say("  The user rates a printed model with a photo: the photo goes to the storage that the cloud names,");
    say("  signed with the storage's temporary key; the rating names the photo's public URL.");
    std::string config;
    unsigned config_status = 0;
    std::string config_body;
    const int configured = ex.shown(std::string("zelvo_network_get_oss_config(config, \"") + LocalWorld::kCountry +
                                        "\", status, body)",
                                    EXPORT(zelvo_network_get_oss_config)(ex.agent, config, LocalWorld::kCountry,
                                                                         config_status, config_body));
    // The configuration holds the storage's secret: only its size is shown.
    say("  config: " + std::to_string(config.size()) + " bytes (not shown: it holds the storage's key)");
    // picture starts as the local file path. The check below expects the upload call to replace it
    // with the storage's public address, kCdn followed by the stored path.
    std::string picture = write_project_file(files / "photo.jpg", 3000);
    unsigned put_status = 0;
    std::string put_body;
    const int put = EXPORT(zelvo_network_put_rating_picture_oss)(ex.agent, config, picture, model, 1, put_status,
                                                                 put_body);
    ex.shown("zelvo_network_put_rating_picture_oss(config, \"photo.jpg\", \"" + model + "\", 1, status, body) -> " +
                 std::to_string(put) + ", picture",
             picture);
    const std::vector<SharingCloud::StoredPicture> stored = sharing.stored();
    for (const auto& p : stored)
        say("  storage took " + p.path + " (" + p.scheme + " signature, " + p.content_type + ", " +
            std::to_string(p.size) + " bytes, MD5 " + p.body_md5 + ")");
    unsigned rating_status = 0;
    std::string rating_body;
    // The rating passes picture after the upload, so it names the photo's public address and not
    // the local file.
    const int rated = ex.shown("zelvo_network_put_model_mall_rating(" + std::to_string(SharingCloud::kTaskId) +
                                   ", 5, \"Great print\", {picture}, status, body)",
                               EXPORT(zelvo_network_put_model_mall_rating)(ex.agent, SharingCloud::kTaskId, 5,
                                                                           "Great print", {picture}, rating_status,
                                                                           rating_body));
    say("  status = " + std::to_string(rating_status) + ", body = " + printable(rating_body));
    ex.show_cloud_requests();

    say("  The user publishes a project (1 MiB) of the model: the plug-in stores it and names the page to open.");
    ZVF::PublishParams params;
    params.project_name = "Benchy";
    // 1 << 20 is 1,048,576 bytes, the 1 MiB that the message above gives.
    params.project_3mf_path = write_project_file(files / "benchy.3mf", 1 << 20);
    params.profile_name = "0.2mm";
    params.model_id = model;
    std::string jump;
    const int published =
        ex.shown("zelvo_network_start_publish({\"Benchy\", \"benchy.3mf\", \"0.2mm\", \"" + model +
                     "\"}, update, cancel, &jump_url)",
                 EXPORT(zelvo_network_start_publish)(ex.agent, params, shown_updates(), [] { return false; }, &jump));
    say("  jump_url = " + jump);
    ex.show_cloud_requests();

    // front() is reached only when picked is true. That holds only after the wait saw a non-empty
    // list, because || stops early.
    if (!picked || ex.host.received().staff_picks.front() != SharingCloud::kStaffPicks)
        return ex.fail("the staff picks did not reach the host");
    const std::string page = "https://share.zelvoforge.com/en/models/" + model;
    // The expected URL is the sign-in ticket address with the model page percent-encoded as its
    // "to" parameter, followed by the cloud's ticket.
    if (got_detail != 0 || detail != "https://share.zelvoforge.com/api/sign-in/ticket?to=" +
                                          std::string("https%3A%2F%2Fshare.zelvoforge.com%2Fen%2Fmodels%2F") + model +
                                          "&ticket=" + SharingCloud::kTicket)
        return ex.fail("the model's page is not " + page + " behind a ticket");
    // Exactly one stored picture is expected. The failure message adds the upload's reply body
    // and, if there is one, the storage's last refusal.
    if (configured != 0 || put != 0 || stored.size() != 1 ||
        picture != std::string(SharingCloud::kCdn) + stored[0].path)
        return ex.fail("the photo was not stored: " + printable(put_body) + " " +
                       (sharing.refusals().empty() ? "" : sharing.refusals().back()));
    if (rated != 0)
        return ex.fail("the rating was not taken");
    // Built from the ids PrintCloud holds and the design registered above, so it matches only if
    // the publish went through PrintCloud for model M1.
    const std::string expected_jump = "https://www.zelvoforge.com/my/profiles/" + print.profile_id +
                                      "/publish?project_id=" + print.project_id +
                                      "&design_id=" + std::to_string(design);
    if (published != 0 || jump != expected_jump)
        return ex.fail("the project was not published with its page " + expected_jump);
    // Checked last, so any upload the storage refused fails the step, even when every earlier
    // result matched.
    if (!sharing.refusals().empty())
        return ex.fail("the storage refused an upload: " + sharing.refusals().front());
    return true;
}

} // namespace zvf_example
