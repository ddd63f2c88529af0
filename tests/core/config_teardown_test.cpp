// What tear-down may and may not write into the configuration directory.

#include <atomic>
#include <filesystem>
#include <functional>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "TempDir.h"
#include "Watchdog.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

namespace fs = std::filesystem;
using ZVF::AccountManager;
using zvf_test::TempDir;

namespace {

// Name of the file that the agent and AccountManager read and write inside the configuration
// directory.
const char* kConf = "ZelvoNetworkEngine.conf";

// A stored, signed-in user as an earlier run would have left it.
void store_signed_in_user(const TempDir& dir)
{
    // A bare AccountManager writes the document straight into the directory, with no agent
    // running.
    AccountManager am;
    am.set_config_dir(dir.str());
    // A user object plus last_monitor_machine; the restore test expects this account and DEV9
    // back.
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
    // A failing ASSERT here ends only this helper, not the test that called it.
    ASSERT_EQ(am.save_config(), 0);
}

// The calling thread acts as another user would towards files it does not
// own: root's override of file permissions is dropped from its effective
// capabilities (capabilities are per thread) until the end of scope.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride()
    {
        // Version 3 of the header pairs with two data structs, 64 capability bits in all. Both are
        // read into m_saved so the destructor can put them back.
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        syscall(SYS_capget, &m_header, m_saved);
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        // Both capabilities have numbers below 32, so their bits sit in the first struct. Only the
        // effective set is cleared; the permitted set still holds them, so the destructor's capset
        // can raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &m_header, reduced);
    }
    ~WithoutPermissionOverride() { syscall(SYS_capset, &m_header, m_saved); }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
};

// No further file can be opened by the process until the end of scope.
class OutOfFileDescriptors {
public:
    OutOfFileDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // dup(0) returns the lowest free descriptor. Closing it and lowering the soft limit to
        // that number leaves every allowed descriptor in use. Example: with 0 to 5 open, dup gives
        // 6 and the limit becomes 6, so the next open fails.
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit reduced = m_saved;
        reduced.rlim_cur = static_cast<rlim_t>(lowest_free);
        // Only the soft limit changes, which lets the destructor raise it back to the saved value.
        setrlimit(RLIMIT_NOFILE, &reduced);
    }
    ~OutOfFileDescriptors() { setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

class CwdGuard {
public:
    // The current directory is process-wide, so every thread sees the change until the guard is
    // destroyed.
    explicit CwdGuard(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

} // namespace

// With no configuration directory set, creating and destroying an agent must leave the current
// directory empty, so tear-down writes nothing into it.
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
    // The stored file's size is a multiple of 16, and only its owner may read or write it.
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
    // The login callback has already run once when start returns, so start restores the stored
    // session before it returns.
    EXPECT_EQ(logins.load(), 1);
    auto* am = g_zelvo_network_agent->m_account_manager;
    EXPECT_TRUE(am->is_user_login());
    EXPECT_EQ(am->get_monitor_machine(), "DEV9");
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);

    // A fresh AccountManager reads the file after destroy, showing that tear-down kept the session
    // rather than clearing it.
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
    // Byte-for-byte equal: destroy saves nothing over a file it never read, even after the country
    // code changed.
    EXPECT_EQ(zvf_test::read_file(dir.path() / kConf), before);
}

TEST(ConfigTeardown, CorruptFileRestoresNobodyAndSurvives)
{
    // An empty file and plain text both fail to load. Start still returns 0, nobody is signed in,
    // and the file is left exactly as it was.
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

TEST(ConfigTeardown, StoredFileThatCannotBeReadIsNeverReplaced)
{
    struct Case {
        const char* name;
        // Puts the obstacle in place; returns what undoes it, if anything.
        std::function<void(const fs::path& file)> prepare;
        bool start_without_descriptors;
    };
    // Each case stores a valid session and then blocks reading it: mode 0, a FIFO, a directory, or
    // no free descriptor while start runs.
    const std::vector<Case> cases = {
        {"owner-only file of another user", [](const fs::path& file) { chmod(file.c_str(), 0); }, false},
        {"FIFO in the file's place",
         [](const fs::path& file) {
             fs::remove(file);
             mkfifo(file.c_str(), 0600);
         },
         false},
        {"directory in the file's place",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         },
         false},
        {"no file descriptor left during start", [](const fs::path&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        store_signed_in_user(dir);
        const fs::path file = dir.path() / kConf;
        c.prepare(file);
        // symlink_status records the entry's own type, so a FIFO or directory put in place must
        // still be one afterwards.
        const auto type = fs::symlink_status(file).type();
        const std::string before = fs::is_regular_file(file) ? zvf_test::read_file(file) : std::string();

        // Opening a FIFO for reading blocks until a writer appears, so a start that tried it could
        // hang without the 20 s watchdog.
        zvf_test::Watchdog watchdog(std::chrono::seconds(20));
        {
            // Without the permission override even root cannot read the mode 0 file. The scope
            // covers the agent's whole life, from create to destroy.
            WithoutPermissionOverride as_another_user;
            std::atomic<int> logins{0};
            void* agent = zelvo_network_create_agent();
            ASSERT_EQ(zelvo_network_set_config_dir(agent, dir.str()), 0);
            ASSERT_EQ(zelvo_network_set_country_code(agent, "CN"), 0);
            ASSERT_EQ(zelvo_network_set_on_user_login_fn(agent, [&](int, bool) { ++logins; }), 0);
            // The descriptor limit holds only during start. The save triggered below and destroy
            // run with descriptors free, so the checks at the end show that those writes also left
            // the file alone.
            if (c.start_without_descriptors) {
                OutOfFileDescriptors exhausted;
                ASSERT_EQ(zelvo_network_start(agent), 0);
            } else {
                ASSERT_EQ(zelvo_network_start(agent), 0);
            }
            EXPECT_EQ(logins.load(), 0);
            // Changes that save the document must not replace the file either.
            ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, "DEV1"), 0);
            ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
        }
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        // Content is compared only for a regular file; for the other cases the type check alone
        // shows that nothing replaced the entry.
        if (type == fs::file_type::regular) {
            EXPECT_TRUE(zvf_test::read_file(file) == before) << "the stored session was replaced";
        }
    }
}

TEST(ConfigTeardown, DocumentThatIsNotAnObjectIsTreatedAsOneThatDoesNotParse)
{
    for (const nlohmann::json& stored : {nlohmann::json::array({1, 2}), nlohmann::json("text"), nlohmann::json(5)}) {
        SCOPED_TRACE(stored.dump());
        TempDir dir;
        {
            AccountManager am;
            am.set_config_dir(dir.str());
            // An array, a string and a number are each saved as the whole document.
            am.m_config = stored;
            ASSERT_EQ(am.save_config(), 0);
        }
        void* agent = zelvo_network_create_agent();
        ASSERT_EQ(zelvo_network_set_config_dir(agent, dir.str()), 0);
        ASSERT_EQ(zelvo_network_set_country_code(agent, "US"), 0);
        ASSERT_EQ(zelvo_network_start(agent), 0);
        // The host changes its region after start.
        EXPECT_EQ(zelvo_network_set_country_code(agent, "CN"), 0);
        auto* am = g_zelvo_network_agent->m_account_manager;
        // After the country change, the host follows it to the CN address.
        EXPECT_EQ(am->get_host(), "https://api.zelvoforge.cn/v1");
        // The document the agent holds is an object again and carries the new country_code, so a
        // stored document that is not an object is replaced rather than kept.
        EXPECT_TRUE(am->m_config.is_object());
        EXPECT_EQ(am->m_config["country_code"], "CN");
        ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
    }
}
