#pragma once

// What a host sees of the plug-in's log lines besides the log file: the
// process's standard output, and a sink of its own that it adds to every
// registered logger (spdlog::apply_all), as a host that collects every
// line of the process does. Made once the plug-in logs to its file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "TempDir.h"

namespace zvf_test {

class HostLogView {
public:
    HostLogView() : m_sink(std::make_shared<TextSink>())
    {
        std::fflush(stdout);
        m_saved_stdout = dup(1);
        const int fd = open((m_dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
        spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().push_back(m_sink); });
    }
    ~HostLogView() { end(); }
    HostLogView(const HostLogView&) = delete;
    HostLogView& operator=(const HostLogView&) = delete;

    // Stops watching: the sink leaves the loggers, standard output comes
    // back, and what it received is written there as well, so that a test's
    // failure messages of the meantime are not lost.
    void end()
    {
        if (m_saved_stdout < 0)
            return;
        spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
            auto& sinks = logger->sinks();
            for (auto it = sinks.begin(); it != sinks.end();)
                it = *it == m_sink ? sinks.erase(it) : it + 1;
        });
        std::fflush(stdout);
        dup2(m_saved_stdout, 1);
        close(m_saved_stdout);
        m_saved_stdout = -1;
        m_console = read_file(m_dir.path() / "stdout");
        std::fputs(m_console.c_str(), stdout);
        std::fflush(stdout);
    }

    // What standard output received, once the view has ended.
    std::string console()
    {
        end();
        return m_console;
    }
    // The lines the host's sink received, one per line.
    std::string sink() const { return m_sink->text(); }

private:
    class TextSink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return m_text;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            m_text.append(msg.payload.data(), msg.payload.size()).push_back('\n');
        }
        void flush_() override {}

    private:
        std::string m_text;
    };

    TempDir m_dir;
    std::shared_ptr<TextSink> m_sink;
    int m_saved_stdout = -1;
    std::string m_console;
};

} // namespace zvf_test
