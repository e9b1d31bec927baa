/*
 * Runs a Python HTTPS backend as a child process that all tests of one program share. The first
 * call to Backend::get starts it and waits until it has written its ports and certificate
 * authority to a file; the global test environment stops it at the end. Changes of state and reads
 * of the request log go through control, which posts to listener 0. test_settings makes the
 * library under test trust the same authority.
 */
#include "core/tests/backend_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>

#include "common/process.hpp"
#include "tests/support/wait.hpp"

namespace corvale::test {

namespace {

// Lets TearDown skip a backend that no test used; calling get there would otherwise start one just
// to stop it.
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
    // If start throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        backend.start();
        g_started = true;
    });
    return backend;
}

void Backend::start() {
    // The process id keeps test programs that run at the same time apart.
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
    // The ports are known only once this file exists, so nothing may connect earlier. On a timeout
    // the error includes the backend's own error output.
    auto ready = workdir_ / "ready.json";
    if (!test_support::wait_for([&] { return std::filesystem::exists(ready); },
                                std::chrono::seconds(30)))
        throw std::runtime_error("test backend did not start: " +
                                 read_file(workdir_ / "backend.err"));
    auto info = json::parse(read_file(ready));
    ports_ = info["ports"].get<std::vector<int>>();
    closed_port_ = info["closed_port"].get<int>();
    ca_ = info["ca"].get<std::string>();
    auto client = core::http::Client::create({std::chrono::milliseconds(10000), ca_});
    client_ = std::make_unique<core::http::Client>(std::move(*client));
}

void Backend::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child and makes sure it has exited before its directory is removed.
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
    // Each call fetches the whole log anew, so a result doesn't grow with later requests.
    for (const auto& r : log())
        if (r["path"] == path) out.push_back(r);
    return out;
}

LogCapture::LogCapture()
    : test_support::LogCapture({"corvale_core::api_manager", "corvale_core::vpn::manager",
                                "corvale_core::vpn::cert_cache"},
                               spdlog::level::debug) {}

// The short timeouts keep tests with silent or dropped connections quick.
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

}  // namespace corvale::test
