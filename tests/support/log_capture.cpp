/*
 * Captures log output by adding one in-memory sink to each named logger. Logging threads append
 * records under the sink's mutex, and the query methods work on a copy taken under that same
 * mutex. Destroying the capture detaches the sink and puts back the levels it changed.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <utility>

#include "common/log.hpp"

namespace corvale::test_support {

namespace {

// Loggers write from the daemon's and the tunnels' threads too.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogRecord> snapshot() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  protected:
    // base_sink calls this with mutex_ already held, so locking it here would deadlock. The
    // message only views its name and payload, so both are copied into strings that outlive the
    // call.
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
    // Each logger with the level to put back, when the capture set one.
    std::vector<
        std::pair<std::shared_ptr<spdlog::logger>, std::optional<spdlog::level::level_enum>>>
        loggers;

    // The old level is saved before set_level replaces it. Without a requested level nullopt is
    // stored, which tells the destructor to leave the logger's level alone.
    void attach(const std::string& target, std::optional<spdlog::level::level_enum> level) {
        auto logger = corvale::log::get(target);
        loggers.emplace_back(logger, level ? std::optional(logger->level()) : std::nullopt);
        logger->sinks().push_back(sink);
        if (level) logger->set_level(*level);
    }
};

LogCapture::LogCapture(const std::string& target) : impl_(std::make_shared<Impl>()) {
    impl_->attach(target, std::nullopt);
}

LogCapture::LogCapture(const std::vector<std::string>& targets, spdlog::level::level_enum level)
    : impl_(std::make_shared<Impl>()) {
    // The targets share one sink, so their records form a single list in order of arrival.
    for (const auto& t : targets) impl_->attach(t, level);
}

LogCapture::~LogCapture() {
    for (auto& [logger, level] : impl_->loggers) {
        // Sinks are compared by pointer, so only this capture's sink goes and the logger's others
        // stay.
        std::erase(logger->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(impl_->sink));
        if (level) logger->set_level(*level);
    }
}

std::vector<LogRecord> LogCapture::records() const {
    return impl_->sink->snapshot();
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& r : records())
        out += std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.text + "\n";
    return out;
}

// The text must match in full: "started" does not match a record reading "started tunnel", while
// has_prefix accepts it.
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

// Counts exact matches at any level and from any captured logger.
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

}  // namespace corvale::test_support
