/*
 * Feeds rulesets to the nft program and keeps in `added_` whether this object has a table in
 * place. It turns true only after nft reports success, and remove clears it whatever nft says. A
 * failed add or replace leaves it as it was.
 */
#include "service/src/protection/nft.hpp"

#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/tools.hpp"

namespace corvale::service {

boost::asio::awaitable<NftResult> run_nft(ToolRunner& tools, std::string ruleset) {
    // "-f -" makes nft read the script from standard input, so no temporary file is needed.
    std::vector<std::string> argv{"-f", "-"};
    auto r = co_await tools.run("nft", std::move(argv), process::RunOptions::feed(ruleset));
    if (!r) {
        switch (r.error().stage) {
            case process::RunStage::Start:
                co_return std::unexpected("Failed to run nft (is nftables installed?): " +
                                          r.error().message);
            case process::RunStage::Write:
                co_return std::unexpected("Failed to write nft script: " + r.error().message);
            case process::RunStage::Wait:
                co_return std::unexpected("nft did not finish: " + r.error().message);
        }
    }
    // nft ran to its end but may have refused the script; its error output gives the reason.
    if (!r->success()) co_return std::unexpected("nft failed: " + text::output_text(r->err));
    co_return NftResult{};
}

boost::asio::awaitable<NftResult> NftTable::replace(std::string ruleset) {
    // "table" adds the table when missing, so the delete always has something to delete; the
    // file is one transaction.
    const std::string name = delete_command_.substr(std::string_view("delete table inet ").size());
    // All parts go in one script: if nft refuses the new ruleset, the delete is undone with it and
    // the old table stays.
    if (auto r = co_await run_nft(tools_, "table inet " + name + delete_command_ + ruleset); !r)
        co_return r;
    added_ = true;
    co_return NftResult{};
}

boost::asio::awaitable<NftResult> NftTable::add(std::string ruleset) {
    if (auto r = co_await run_nft(tools_, std::move(ruleset)); !r) co_return r;
    added_ = true;
    co_return NftResult{};
}

boost::asio::awaitable<bool> NftTable::remove() {
    (void)co_await run_nft(tools_, delete_command_);
    // The result of nft is ignored, as there may be no table to delete. The caller gets the former
    // flag, so a second remove returns false and is not logged as a removal.
    co_return std::exchange(added_, false);
}

}  // namespace corvale::service
