#include "service/src/protection/nft.hpp"

#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"

namespace corvale::service {

std::expected<void, std::string> run_nft(process::ToolRunner& tools, const std::string& ruleset) {
    std::vector<std::string> args{"-f", "-"};
    auto r = tools.run("nft", args, process::RunOptions::feed(ruleset));
    if (!r) {
        switch (r.error().stage) {
            case process::RunStage::Start:
                return std::unexpected("Failed to run nft (is nftables installed?): " +
                                       r.error().message);
            case process::RunStage::Write:
                return std::unexpected("Failed to write nft script: " + r.error().message);
            case process::RunStage::Wait:
                return std::unexpected("nft did not finish: " + r.error().message);
        }
    }
    if (!r->success()) return std::unexpected("nft failed: " + text::output_text(r->err));
    return {};
}

std::expected<void, std::string> NftTable::replace(const std::string& ruleset) {
    // "table" adds the table when missing, so the delete always has something to delete; the
    // file is one transaction.
    const std::string name = delete_command_.substr(std::string_view("delete table inet ").size());
    if (auto r = run_nft(tools_, "table inet " + name + delete_command_ + ruleset); !r) return r;
    added_ = true;
    return {};
}

std::expected<void, std::string> NftTable::add(const std::string& ruleset) {
    if (auto r = run_nft(tools_, ruleset); !r) return r;
    added_ = true;
    return {};
}

bool NftTable::remove() {
    (void)run_nft(tools_, delete_command_);
    return std::exchange(added_, false);
}

}  // namespace corvale::service
