#include "core/tests/backend_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "common/process.hpp"

namespace corvale::test {

namespace {

bool g_started = false;

class BackendEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        if (g_started) Backend::get().stop();
    }
};

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new BackendEnvironment);

}  // namespace

Backend& Backend::get() {
    static Backend backend;
    static std::once_flag once;
    std::call_once(once, [] {
        backend.start();
        g_started = true;
    });
    return backend;
}

void Backend::start() {
    workdir_ = std::filesystem::temp_directory_path() /
               ("corvale-core-backend-" + std::to_string(getpid()));
    std::filesystem::remove_all(workdir_);
    std::filesystem::create_directories(workdir_);
    std::vector<std::string> args = {CORVALE_TEST_BACKEND, "--workdir", workdir_.string(),
                                     "--domains",          "5",         "--exit-with-parent"};
    auto child = process::spawn(
        "python3", args, process::Stdio::null(),
        process::Stdio::file((workdir_ / "backend.log").string(), O_WRONLY | O_CREAT | O_TRUNC),
        process::Stdio::file((workdir_ / "backend.err").string(), O_WRONLY | O_CREAT | O_TRUNC));
    if (!child) throw std::runtime_error("cannot start the test backend: " + child.error());
    pid_ = child->pid();
    auto ready = workdir_ / "ready.json";
    for (int i = 0; i < 300 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!std::filesystem::exists(ready))
        throw std::runtime_error("test backend did not start: " +
                                 read_text(workdir_ / "backend.err"));
    auto info = json::parse(read_text(ready));
    ports_ = info["ports"].get<std::vector<int>>();
    closed_port_ = info["closed_port"].get<int>();
    ca_ = info["ca"].get<std::string>();
    auto client = core::http::Client::create({std::chrono::milliseconds(10000), ca_});
    client_ = std::make_unique<core::http::Client>(std::move(*client));
}

void Backend::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
}

std::string Backend::url(int index) const {
    return "https://127.0.0.1:" + std::to_string(ports_.at(index));
}
std::string Backend::refused_url() const {
    return "https://127.0.0.1:" + std::to_string(closed_port_);
}

json Backend::control(const std::string& name, const json& body) const {
    core::http::Request req;
    req.method = "POST";
    req.url = url(0) + "/_control/" + name;
    req.headers.push_back({"content-type", "application/json"});
    req.body = body.dump();
    auto res = client_->send(req);
    if (!res) throw std::runtime_error("backend control failed: " + res.error().message);
    return json::parse(res->body);
}

std::vector<json> Backend::requests(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : log())
        if (r["path"] == path) out.push_back(r);
    return out;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvale-core-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

namespace {

const char* const kTargets[] = {"corvale_core::api_manager", "corvale_core::vpn::manager",
                                "corvale_core::vpn::cert_cache"};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogRecord> snapshot() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogRecord> records_;
};

}  // namespace

struct LogCapture::Impl {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
    for (const char* t : kTargets) {
        auto logger = corvale::log::get(t);
        impl_->loggers.emplace_back(logger, logger->level());
        logger->sinks().push_back(impl_->sink);
        logger->set_level(spdlog::level::info);
    }
}

LogCapture::~LogCapture() {
    for (auto& [logger, level] : impl_->loggers) {
        auto& sinks = logger->sinks();
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(impl_->sink));
        logger->set_level(level);
    }
}

std::vector<LogRecord> LogCapture::records() const {
    return impl_->sink->snapshot();
}

bool LogCapture::has(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& r : records())
        if (r.level == level && r.text == text) return true;
    return false;
}

bool LogCapture::has_prefix(spdlog::level::level_enum level, const std::string& prefix) const {
    for (const auto& r : records())
        if (r.level == level && r.text.starts_with(prefix)) return true;
    return false;
}

std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : records())
        if (r.text == text) ++n;
    return n;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& r : records())
        out += std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.target + ": " +
               r.text + "\n";
    return out;
}

core::ApiSettings test_settings(std::vector<std::string> domains,
                                const std::filesystem::path& dir) {
    core::ApiSettings s;
    s.domains = std::move(domains);
    s.ca_file = Backend::get().ca();
    s.domain_cache_file = dir / "com.corvale.app" / "domain_config.json";
    s.timeouts.request = std::chrono::milliseconds(3000);
    s.timeouts.health_check = std::chrono::milliseconds(700);
    s.timeouts.source_fetch = std::chrono::milliseconds(1500);
    s.timeouts.website_probe = std::chrono::milliseconds(700);
    return s;
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace corvale::test
