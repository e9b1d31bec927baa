// The IPv6 guard: while a tunnel is up, no IPv6 enters or leaves except on loopback.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "service/src/kill_switch_linux.hpp"

namespace corvale::service {

extern const char* const kIpv6GuardRuleset;
inline constexpr std::string_view kIpv6GuardTable = "corvale_v6";

class Ipv6Guard {
  public:
    explicit Ipv6Guard(process::ToolRunner& tools) : table_{kIpv6GuardTable, tools} {}
    ~Ipv6Guard();

    std::expected<void, std::string> enable();
    void disable();
    bool enabled() const { return table_.added(); }

  private:
    NftTable table_;
};

}  // namespace corvale::service
