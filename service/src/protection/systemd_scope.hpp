// Excluded programs under systemd: a scope in corvale.slice, made and filled through systemd's
// D-Bus API, so that systemd keeps owning the control-group tree and the service needs no write
// access to it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/src/base/paths.hpp"

namespace corvale::service {

inline constexpr std::string_view kExcludedSlice = "corvale.slice";
inline constexpr std::string_view kExcludedScope = "corvale-excluded.scope";
// The programs that alone use the tunnel: a slice of their own inside corvale.slice, so that
// nft can hold a group that lives as long as the connection (a scope goes with its last process).
inline constexpr std::string_view kIncludedSlice = "corvale-included.slice";
inline constexpr std::string_view kIncludedScope = "corvale-included.scope";

// A scope and the slice it lives in.
struct ScopeUnits {
    std::string_view slice = kExcludedSlice;
    std::string_view scope = kExcludedScope;
    std::string_view description = "Programs outside the Corvale tunnel";
};
inline constexpr ScopeUnits kIncludedUnits{kIncludedSlice, kIncludedScope,
                                           "The only programs in the Corvale tunnel"};

bool systemd_running(const SystemdAccess& access);

// The control-group path a unit has as systemd names it ("/corvale.slice"), or why not.
class SystemdScopes {
  public:
    explicit SystemdScopes(SystemdAccess access, ScopeUnits units = {})
        : access_(std::move(access)), units_(units) {}

    const SystemdAccess& access() const { return access_; }
    const ScopeUnits& units() const { return units_; }
    // Starts the slice (a no-op when it runs) and returns its control group.
    std::expected<std::string, std::string> start_slice() const;
    // The slice's control group while it runs, without starting it.
    std::optional<std::string> slice_group() const;
    // Puts the process into the scope: attached when the scope runs, else the scope is started
    // with it (a scope cannot exist empty and goes when its last process ends).
    std::expected<void, std::string> place(pid_t pid) const;

  private:
    SystemdAccess access_;
    ScopeUnits units_;
};

}  // namespace corvale::service
