// The IPv6 guard: while a tunnel is up, no IPv6 enters or leaves except on loopback.
#pragma once

#include <expected>
#include <string>

namespace corvale::service {

extern const char* const kIpv6GuardRuleset;
inline constexpr const char* kIpv6GuardDelete = "delete table inet corvale_v6\n";

class Ipv6Guard {
  public:
    Ipv6Guard() = default;
    Ipv6Guard(const Ipv6Guard&) = delete;
    Ipv6Guard& operator=(const Ipv6Guard&) = delete;
    ~Ipv6Guard();

    std::expected<void, std::string> enable();
    void disable();
    bool enabled() const { return enabled_; }

  private:
    bool enabled_ = false;
};

}  // namespace corvale::service
