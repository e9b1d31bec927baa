// The one way rulesets reach nftables, and a table of ours added and removed as a whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace corvale::service {

class ToolRunner;
using NftResult = std::expected<void, std::string>;

// Feeds a ruleset to `nft -f -`.
boost::asio::awaitable<NftResult> run_nft(ToolRunner& tools, std::string ruleset);

// One inet table of ours, added from a whole ruleset and deleted by name.
class NftTable {
  public:
    NftTable(std::string_view name, ToolRunner& tools)
        : tools_(tools), delete_command_("delete table inet " + std::string(name) + "\n") {}
    NftTable(const NftTable&) = delete;
    NftTable& operator=(const NftTable&) = delete;

    boost::asio::awaitable<NftResult> add(std::string ruleset);
    // Puts `ruleset` in place of the table, if there is one, in one nft transaction: traffic
    // never sees a moment without it. On failure the old table stays.
    boost::asio::awaitable<NftResult> replace(std::string ruleset);
    // Leaves the table in the kernel when this object goes (a restart keeps protection).
    void keep() { added_ = false; }
    // Deletes the table whether this object added it or not (a crashed run may have); true when
    // it had.
    boost::asio::awaitable<bool> remove();
    bool added() const { return added_; }

  private:
    ToolRunner& tools_;
    std::string delete_command_;
    bool added_ = false;
};

}  // namespace corvale::service
