// The IPv6 guard: while a tunnel is up, no IPv6 enters or leaves except on loopback.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "service/src/protection/nft.hpp"

namespace corvale::service {

extern const char* const kIpv6GuardRuleset;
inline constexpr std::string_view kIpv6GuardTable = "corvale_v6";

class Ipv6Guard {
  public:
    explicit Ipv6Guard(ToolRunner& tools) : table_{kIpv6GuardTable, tools} {}
    ~Ipv6Guard();

    boost::asio::awaitable<NftResult> enable();
    // As enable, but replacing a table that is there in one step: for a tunnel that comes back
    // while the guard holds.
    boost::asio::awaitable<NftResult> hold();
    boost::asio::awaitable<void> disable();
    bool enabled() const { return table_.added(); }
    void keep() { table_.keep(); }

  private:
    NftTable table_;
};

}  // namespace corvale::service
