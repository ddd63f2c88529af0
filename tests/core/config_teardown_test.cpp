// What tear-down may and may not write into the configuration directory.

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "TempDir.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

namespace fs = std::filesystem;
using ZVF::AccountManager;
using zvf_test::TempDir;

namespace {

const char* kConf = "ZelvoNetworkEngine.conf";

// A stored, signed-in user as an earlier run would have left it.
void store_signed_in_user(const TempDir& dir)
{
    AccountManager am;
    am.set_config_dir(dir.str());
    am.m_config = {{"user",
                    {{"account", "a@b.c"},
                     {"token", "T"},
                     {"expires_in", 4102444800},
                     {"refresh_token", "R"},
                     {"refresh_expires_in", 4102444800},
                     {"user_id", "42"},
                     {"login_status", 0},
                     {"autotest_token", ""},
                     {"name", "Ann"},
                     {"avatar", ""}}},
                   {"last_monitor_machine", "DEV9"}};
    ASSERT_EQ(am.save_config(), 0);
}

class CwdGuard {
public:
    explicit CwdGuard(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

} // namespace

TEST(ConfigTeardown, IdleAgentWritesNothingIntoTheCurrentDirectory)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    void* agent = zelvo_network_create_agent();
    ASSERT_EQ(zelvo_network_set_country_code(agent, "US"), 0);
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ConfigTeardown, StoredSessionIsRestoredAndKept)
{
    TempDir dir;
    store_signed_in_user(dir);
    const auto stored_size = fs::file_size(dir.path() / kConf);
    EXPECT_EQ(stored_size % 16, 0u);
    EXPECT_EQ(fs::status(dir.path() / kConf).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    std::atomic<int> logins{0};
    void* agent = zelvo_network_create_agent();
    ASSERT_EQ(zelvo_network_set_config_dir(agent, dir.str()), 0);
    ASSERT_EQ(zelvo_network_set_on_user_login_fn(agent,
                                                 [&](int code, bool in) {
                                                     EXPECT_EQ(code, 0);
                                                     EXPECT_TRUE(in);
                                                     ++logins;
                                                 }),
              0);
    ASSERT_EQ(zelvo_network_start(agent), 0);
    EXPECT_EQ(logins.load(), 1);
    auto* am = g_zelvo_network_agent->m_account_manager;
    EXPECT_TRUE(am->is_user_login());
    EXPECT_EQ(am->get_monitor_machine(), "DEV9");
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);

    AccountManager reread;
    reread.set_config_dir(dir.str());
    ASSERT_EQ(reread.load_config(), 0);
    EXPECT_EQ(reread.m_config["user"]["account"], "a@b.c");
}

TEST(ConfigTeardown, UnreadStoredFileIsNeverOverwritten)
{
    TempDir dir;
    store_signed_in_user(dir);
    const std::string before = zvf_test::read_file(dir.path() / kConf);

    // Set-up aborted before start: the file was never read.
    void* agent = zelvo_network_create_agent();
    ASSERT_EQ(zelvo_network_set_config_dir(agent, dir.str()), 0);
    ASSERT_EQ(zelvo_network_set_country_code(agent, "CN"), 0);
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
    EXPECT_EQ(zvf_test::read_file(dir.path() / kConf), before);
}

TEST(ConfigTeardown, CorruptFileRestoresNobodyAndSurvives)
{
    for (const std::string& content : {std::string(), std::string("not encrypted json at all")}) {
        TempDir dir;
        zvf_test::write_file(dir.path() / kConf, content);
        std::atomic<int> logins{0};
        void* agent = zelvo_network_create_agent();
        ASSERT_EQ(zelvo_network_set_config_dir(agent, dir.str()), 0);
        ASSERT_EQ(zelvo_network_set_on_user_login_fn(agent, [&](int, bool) { ++logins; }), 0);
        EXPECT_EQ(zelvo_network_start(agent), 0);
        EXPECT_EQ(logins.load(), 0);
        EXPECT_FALSE(g_zelvo_network_agent->m_account_manager->is_user_login());
        ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
        EXPECT_EQ(zvf_test::read_file(dir.path() / kConf), content);
    }
}
