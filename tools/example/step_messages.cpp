/*
 * Registers three canned cloud replies: the message list, the user's print information and the
 * last test report. It then calls the three plug-in queries that read them, prints each result and
 * the requests the cloud saw, and checks that each answer arrived unchanged. The replies must be
 * registered before the calls, because each call is matched by method and path.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool read_messages(Example& ex)
{
    zvf_test::CloudServer& cloud = ex.world.cloud();
    const std::string messages =
        R"({"hits":[{"id":"m1","type":1,"content":"Your print \"Workshop bracket\" has finished"}],"total":1})";
    // dump() gives the exact string that the check below compares byte for byte, so the plug-in
    // must pass the body through untouched.
    const std::string print_info = nlohmann::json{{"devices",
                                                   {{{"dev_id", LocalWorld::kPrinterId},
                                                     {"dev_name", LocalWorld::kPrinterName},
                                                     {"online", true},
                                                     {"print_status", "IDLE"}}}}}
                                       .dump();
    const std::string report_url = "https://zelvoforge.com/reports/7";
    // The messages' query is part of the path (no "?"), as the cloud has it.
    cloud.reply("GET", "/v1/user-service/my/messages/type=1&after=0&limit=20", zvf_test::Reply::json(messages));
    cloud.reply("GET", "/v1/iot-service/api/user/print", zvf_test::Reply::json(print_info));
    cloud.reply("GET", "/v1/autotest-report-service/api/user_last_task",
                zvf_test::Reply::json(
                    nlohmann::json{{"task_id", 7}, {"print_flag", true}, {"report_url", report_url}}.dump()));

    say("  The user's first twenty messages of type 1:");
    // Starts at 0, so a call that never writes the status fails the 200 check.
    unsigned messages_status = 0;
    std::string messages_body;
    const int got_messages = ex.shown("zelvo_network_get_my_message(1, 0, 20, &status, &body)",
                                      EXPORT(zelvo_network_get_my_message)(ex.agent, 1, 0, 20, &messages_status,
                                                                           &messages_body));
    say("  status = " + std::to_string(messages_status) + ", body = " + printable(messages_body));

    say("  What the user's printers are doing:");
    unsigned info_status = 0;
    std::string info_body;
    const int got_info = ex.shown("zelvo_network_get_user_print_info(&status, &body)",
                                  EXPORT(zelvo_network_get_user_print_info)(ex.agent, &info_status, &info_body));
    say("  status = " + std::to_string(info_status) + ", body = " + printable(info_body));

    say("  Whether the user's last print left a test report:");
    // Sentinel values. Only task 7, printable true and the registered report URL pass the final
    // check.
    int task_id = -1;
    bool report_printable = false;
    std::string url;
    const int got_report =
        ex.shown("zelvo_network_check_user_report(&task_id, &printable, &report_url)",
                 EXPORT(zelvo_network_check_user_report)(ex.agent, &task_id, &report_printable, &url));
    say("  task_id = " + std::to_string(task_id) + ", printable = " + (report_printable ? "true" : "false") +
        ", report_url = " + url);
    // Shown before the checks, so the cloud's requests are printed even when a check fails.
    ex.show_cloud_requests();

    if (got_messages != 0 || messages_status != 200 || messages_body != messages)
        return ex.fail("the messages did not reach the host");
    if (got_info != 0 || info_status != 200 || info_body != print_info)
        return ex.fail("the print information did not reach the host");
    if (got_report != 0 || task_id != 7 || !report_printable || url != report_url)
        return ex.fail("the report did not reach the host");
    return true;
}

} // namespace zvf_example
