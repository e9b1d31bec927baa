/*
 * Hands out one spdlog logger per target from a process-wide registry and sets its level by
 * matching the target against a comma-separated filter. A Logger fetches its entry through get on
 * first use and keeps it. init stores a new filter and updates the loggers already made, so it may
 * run before or after them. One mutex guards the registry in both, and the loggers share one sink.
 */
#include "common/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace corvale::log {

namespace {

struct Registry {
    std::mutex mutex;
    std::string filter = "info";
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Built on the first call, so a logger used while another file's statics are still being
// initialised finds it ready.
Registry& registry() {
    static Registry r;
    return r;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    const std::string t = text::to_lower_ascii(text);
    if (t == "trace") return spdlog::level::trace;
    if (t == "debug") return spdlog::level::debug;
    if (t == "info") return spdlog::level::info;
    if (t == "warn" || t == "warning") return spdlog::level::warn;
    if (t == "error") return spdlog::level::err;
    if (t == "off") return spdlog::level::off;
    return std::nullopt;
}

// Blanks only: the filter is one line.
std::string_view trim(std::string_view s) {
    return text::trim(s, " \t");
}

// The name must equal the target or end where a "::" follows: "a::b" covers "a::b::c" but not
// "a::bc".
bool target_matches(std::string_view target, std::string_view name) {
    if (target == name) return true;
    return target.size() > name.size() && target.starts_with(name) &&
           target.substr(name.size()).starts_with("::");
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
    auto mode = spdlog::color_mode::automatic;
    if (const char* style = std::getenv("CORVALE_LOG_STYLE")) {
        std::string_view s = style;
        if (s == "always") mode = spdlog::color_mode::always;
        if (s == "never") mode = spdlog::color_mode::never;
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc));
    return sink;
}

}  // namespace

// For target "x::y", the filter "warn,x=debug,x::y=error" sets base to warn, then best to debug
// with length 1, then best to error with length 4, and error is returned.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
    // A bare level sets the default; "target=level" wins for that target and its children,
    // the longest matching target first. With no bare level only errors pass.
    spdlog::level::level_enum base = spdlog::level::err;
    std::optional<spdlog::level::level_enum> best;
    std::size_t best_len = 0;
    std::size_t start = 0;
    while (start <= filter.size()) {
        std::size_t comma = filter.find(',', start);
        std::string_view item = trim(filter.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = parse_level(item)) {
                    base = *l;
                } else if (target_matches(target, item) && item.size() >= best_len) {
                    // A bare word that is no level is taken as a target and lets everything from
                    // it through.
                    best = spdlog::level::trace;
                    best_len = item.size();
                }
            } else {
                auto name = trim(item.substr(0, eq));
                auto l = parse_level(trim(item.substr(eq + 1)));
                // An unknown level voids the item; between equal names the later one wins.
                if (l && target_matches(target, name) && name.size() >= best_len) {
                    best = *l;
                    best_len = name.size();
                }
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return best.value_or(base);
}

void init(std::string_view default_filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const char* env = std::getenv("CORVALE_LOG");
    // An empty variable counts as unset.
    r.filter = env && *env ? std::string(env) : std::string(default_filter);
    // The sink is made with the first logger: a command that logs nothing never pays for it.
    r.sink = r.loggers.empty() ? nullptr : make_sink();
    // Loggers are changed in place because callers already hold pointers to them.
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = {r.sink};
        logger->set_level(level_for(r.filter, name));
    }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    if (!r.sink) r.sink = make_sink();
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(level_for(r.filter, target));
    // Trace is the lowest level, so each message written is flushed at once.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

spdlog::logger* Logger::operator->() const {
    // Later uses skip the registry and its lock; if get throws, the flag stays unset and the next
    // use tries again.
    std::call_once(once_, [this] { logger_ = get(target_); });
    return logger_.get();
}

}  // namespace corvale::log
