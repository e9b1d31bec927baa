/*
 * Runs one table through level_for, which picks an spdlog level for a target out of a
 * comma-separated filter. A bare level is the default, a target=level entry also covers names
 * below that target, and the more specific of two matching entries wins.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace corvale::log {
namespace {

// A filter without a default leaves unmatched targets at err. In "bogus=7,info" the unknown level
// 7 voids its entry, so even the target bogus gets info.
TEST(LogFilter, LevelsByTarget) {
    using spdlog::level::level_enum;
    struct Case {
        const char* filter;
        const char* target;
        level_enum level;
    } cases[] = {
        {"info", "corvale_service", level_enum::info},
        {"warn,corvale_core::api_manager=debug", "corvale_core::api_manager", level_enum::debug},
        {"warn,corvale_core::api_manager=debug", "corvale_core::vpn::manager", level_enum::warn},
        {"warn,corvale_core=trace,corvale_core::vpn=error", "corvale_core::vpn::manager",
         level_enum::err},
        {"corvale_service=debug", "corvale_service::pipe_server", level_enum::debug},
        {"corvale_service=debug", "corvale_core", level_enum::err},
        {"WARN", "x", level_enum::warn},
        {"off", "x", level_enum::off},
        {"bogus=7,info", "bogus", level_enum::info},
    };
    for (const auto& c : cases)
        EXPECT_EQ(level_for(c.filter, c.target), c.level) << c.filter << " / " << c.target;
}

}  // namespace
}  // namespace corvale::log
