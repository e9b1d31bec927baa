// The one way rulesets reach nftables, and a table of ours added and removed as a whole.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvale::process {
class ToolRunner;
}

namespace corvale::service {

// Feeds a ruleset to `nft -f -`.
std::expected<void, std::string> run_nft(process::ToolRunner& tools, const std::string& ruleset);

// One inet table of ours, added from a whole ruleset and deleted by name.
class NftTable {
  public:
    NftTable(std::string_view name, process::ToolRunner& tools)
        : tools_(tools), delete_command_("delete table inet " + std::string(name) + "\n") {}
    NftTable(const NftTable&) = delete;
    NftTable& operator=(const NftTable&) = delete;

    std::expected<void, std::string> add(const std::string& ruleset);
    // Puts `ruleset` in place of the table, if there is one, in one nft transaction: traffic
    // never sees a moment without it. On failure the old table stays.
    std::expected<void, std::string> replace(const std::string& ruleset);
    // Leaves the table in the kernel when this object goes (a restart keeps protection).
    void keep() { added_ = false; }
    // Deletes the table whether this object added it or not (a crashed run may have); true when
    // it had.
    bool remove();
    bool added() const { return added_; }

  private:
    process::ToolRunner& tools_;
    std::string delete_command_;
    bool added_ = false;
};

}  // namespace corvale::service
