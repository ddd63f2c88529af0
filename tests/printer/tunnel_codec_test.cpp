// The tunnel's requests and how each sample the printer sends back finds
// the handler of its reply or notification.

#include <gtest/gtest.h>

#include "printer/TunnelMessages.h"

using nlohmann::json;
using ZVF::TunnelMessages;

namespace tunnel_codec_test {

struct Call {
    std::string handler;
    int result;
    json data;
    std::string payload;
};

class TunnelCodec : public ::testing::Test {
protected:
    std::mutex mutex;
    TunnelMessages messages;
    std::vector<Call> calls;

    TunnelMessages::Handler recorder(const std::string& name)
    {
        return [this, name](int result, const json& data, const char* payload, size_t size) {
            calls.push_back({name, result, data, payload ? std::string(payload, size) : std::string()});
        };
    }

    uint32_t request(const std::string& name, int cmdtype = 1, const json& req = nullptr)
    {
        std::string text;
        return messages.queue_request(cmdtype, req, recorder(name), text);
    }

    void sample(const std::string& bytes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        messages.dispatch(lock, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_TRUE(lock.owns_lock());
    }

    static std::string reply(int result, int64_t sequence)
    {
        return json{{"result", result}, {"sequence", sequence}, {"reply", {{"n", sequence}}}}.dump() + "\n\n";
    }
};

TEST_F(TunnelCodec, RequestsAreCompactSortedAndNumberedFromTheBase)
{
    std::string first;
    EXPECT_EQ(messages.queue_request(1, nullptr, nullptr, first), 0u);
    EXPECT_EQ(first, R"({"cmdtype":1,"req":null,"sequence":0})");
    std::string second;
    EXPECT_EQ(messages.queue_request(7, {{"z", 1}, {"a", "x y"}}, nullptr, second), 1u);
    EXPECT_EQ(second, R"({"cmdtype":7,"req":{"a":"x y","z":1},"sequence":1})");
    EXPECT_EQ(messages.m_outbox, (std::deque<std::string>{first, second}));
}

TEST_F(TunnelCodec, RepliesFindTheirRequestInAnyOrder)
{
    request("zero");
    request("one");
    request("two");

    // 1 answers first: its slot empties, the base stays.
    sample(reply(0, 1));
    EXPECT_EQ(messages.m_base_sequence, 0u);
    // 0 answers: both leave the front and the base moves past them.
    sample(reply(0, 0));
    EXPECT_EQ(messages.m_base_sequence, 2u);
    ASSERT_EQ(messages.m_pending.size(), 1u);

    // "More follow" keeps the slot: the same handler gets both.
    sample(reply(1, 2));
    sample(reply(0, 2));
    EXPECT_EQ(messages.m_base_sequence, 3u);

    // Late, repeated, negative or absurd sequences find no live slot.
    for (int64_t stale : {int64_t(0), int64_t(2), int64_t(3), int64_t(-1), int64_t(1) << 40})
        sample(reply(0, stale));

    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].handler, "one");
    EXPECT_EQ(calls[0].data, (json{{"n", 1}}));
    EXPECT_EQ(calls[1].handler, "zero");
    EXPECT_EQ(calls[2].handler, "two");
    EXPECT_EQ(calls[2].result, 1);
    EXPECT_EQ(calls[3].handler, "two");
    EXPECT_EQ(calls[3].result, 0);
    // The next request continues from the base.
    EXPECT_EQ(request("three"), 3u);
}

TEST_F(TunnelCodec, HeadersWithoutAResultAreNotificationsOrRepliesByType)
{
    for (int i = 0; i < 6; ++i)
        request("r" + std::to_string(i));
    messages.install_notify(256, recorder("message"));
    messages.install_notify(258, recorder("other"));
    EXPECT_FALSE(messages.install_notify(255, recorder("refused")));

    // Type 0 or below is a successful reply carrying "notify".
    sample(R"({"cmdtype":0,"sequence":5,"notify":"done"})"
           "\n\n");
    // A null result counts as none.
    sample(R"({"cmdtype":258,"result":null,"sequence":0,"notify":[1]})"
           "\n\nPAY");
    // A header without a blank line is all header; one value is read from
    // its start and what follows it is ignored.
    sample(R"({"cmdtype":256,"sequence":0,"notify":{"topic":"t"}} trailing text)");
    // Types without a handler, below 256, or far beyond the table are dropped.
    for (const char* type : {"257", "259", "100", "4294967296"})
        sample(std::string(R"({"sequence":0,"cmdtype":)") + type + "}\n\n");

    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].handler, "r5");
    EXPECT_EQ(calls[0].result, 0);
    EXPECT_EQ(calls[0].data, "done");
    EXPECT_EQ(calls[1].handler, "other");
    EXPECT_EQ(calls[1].data, json::array({1}));
    EXPECT_EQ(calls[1].payload, "PAY");
    EXPECT_EQ(calls[2].handler, "message");
    EXPECT_EQ(calls[2].payload, "");
}

TEST_F(TunnelCodec, MalformedSamplesChangeNothing)
{
    request("only");
    messages.install_notify(256, recorder("message"));
    const std::vector<std::string> malformed = {
        "",
        "\n\n",
        "not json\n\n",
        "[0,1]\n\n",
        R"({"result":0}
)" "\n",
        R"({"result":"0","sequence":0})",
        R"({"result":0,"sequence":"0"})",
        R"({"result":0.5,"sequence":0})",
        R"({"result":4294967296,"sequence":0})",
        R"({"result":0,"sequence":18446744073709551615})",
        R"({"sequence":0})",
        R"({"cmdtype":"256","sequence":0})",
        R"({"cmdtype":256})",
        "{\"result\":0,\"seq",
        std::string("{\"result\":0,\"sequence\":0\0}", 26),
    };
    for (const std::string& bytes : malformed)
        sample(bytes);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(messages.m_pending.size(), 1u);
    EXPECT_EQ(messages.m_base_sequence, 0u);
}

TEST_F(TunnelCodec, HandlersRunWithoutTheLockAndMayQueueMore)
{
    messages.install_notify(256, [this](int, const json&, const char*, size_t) {
        // Would deadlock if the dispatch still held the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        messages.queue_request(2, nullptr, nullptr, text);
    });
    sample(R"({"cmdtype":256,"sequence":0})");
    EXPECT_EQ(messages.m_pending.size(), 1u);
}

TEST_F(TunnelCodec, FailedRequestsHearTheReasonInOrderAndDiscardedOnesNothing)
{
    request("a");
    request("b");
    sample(reply(0, 1)); // b done; its empty slot waits behind a
    request("c");
    calls.clear();
    messages.fail_pending(3);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].handler, "a");
    EXPECT_EQ(calls[0].result, 3);
    EXPECT_TRUE(calls[0].data.is_null());
    EXPECT_EQ(calls[1].handler, "c");
    EXPECT_EQ(messages.m_base_sequence, 3u);

    request("d");
    calls.clear();
    messages.discard_pending();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(request("e"), 4u);
}

TEST_F(TunnelCodec, PrinterMessagesNeverReadPastTheirSample)
{
    struct Case {
        json data;
        std::string payload;
        bool delivered;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{{"topic", "device/D/report"}, {"size", 3}}, "abcX", true, "abc"},
        {{{"topic", "device/D/report"}, {"size", 0}}, "", true, ""},
        {{{"topic", "device/D/report"}, {"size", 4}}, "abc", false, ""},
        {{{"topic", "device/D/report"}, {"size", 9999}}, "abc", false, ""},
        {{{"topic", "device/D/report"}, {"size", -1}}, "abc", false, ""},
        {{{"topic", "device/D/report"}, {"size", "3"}}, "abc", false, ""},
        {{{"topic", "device/D/report"}, {"size", 1.5}}, "abc", false, ""},
        {{{"size", 3}}, "abc", false, ""},
        {{{"topic", 7}, {"size", 3}}, "abc", false, ""},
        {json(nullptr), "abc", false, ""},
    };
    for (const Case& c : cases) {
        // The payload in a buffer of its exact size, so that ASan sees any over-read.
        std::vector<char> exact(c.payload.begin(), c.payload.end());
        std::string topic, body;
        EXPECT_EQ(TunnelMessages::read_printer_message(c.data, exact.data(), exact.size(), topic, body), c.delivered)
            << c.data.dump();
        if (c.delivered) {
            EXPECT_EQ(body, c.body);
            EXPECT_EQ(topic, "device/D/report");
        }
    }
}

} // namespace tunnel_codec_test
