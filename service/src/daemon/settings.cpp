/*
 * Turns the user's settings into a single JSON object on disk and back, refusing on the way in
 * whatever does not match exactly. Loading runs read_private_file, then parse_settings, which
 * hands its address list to check_api_addresses; saving encodes and writes without any checks.
 * Errors travel up as text until read_effective_settings, which turns them into a state that keeps
 * lockdown on. No state is shared between calls.
 */
#include "service/src/daemon/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/ipv4.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace {

using nlohmann::json;
// Any other number is refused on load, which leaves lockdown on, so raising this also means
// teaching parse_settings to accept files with the old one.
constexpr unsigned kSettingsVersion = 1;
// 65536 bytes; a full list of 32 addresses needs under 600.
constexpr std::size_t kSettingsLimit = 64u << 10;

}  // namespace

// Does not check the addresses: a list with 33 entries or a repeat is written as it stands and
// then refused by parse_settings on the next load.
std::string encode_settings(const Settings& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = kSettingsVersion;
    j["lockdown"] = s.lockdown;
    j["auto_connect"] = s.auto_connect;
    j["api_addresses"] = s.api_addresses;
    j["allow_lan"] = s.allow_lan;
    j["kill_switch"] = s.kill_switch;
    return j.dump();
}

std::expected<std::vector<std::string>, std::string> check_api_addresses(
    const std::vector<std::string>& addresses) {
    // Counted before repeats are dropped, so 33 copies of one address fail too.
    if (addresses.size() > kMaxApiAddresses)
        return std::unexpected(fmt::format("more than {} API addresses", kMaxApiAddresses));
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        auto ip = parse_ipv4(a);
        // Formatting the parsed address must give back the same text, which leaves one spelling
        // per address and lets the repeat check below compare strings. The error text replaces
        // invalid UTF-8, since dump() would otherwise throw on it.
        if (!ip || format_ipv4(*ip) != a)
            return std::unexpected(
                fmt::format("not an IPv4 address: {}",
                            json(a).dump(-1, ' ', false, json::error_handler_t::replace)));
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
    // A key written twice could mean either value: refused.
    std::set<std::string> seen;
    bool repeated = false;
    json root = json::parse(
        text,
        [&](int depth, json::parse_event_t event, json& parsed) {
            // Depth 1 is the root object's own keys. The parsed object keeps just one value per
            // key, so a repeat can be seen only here, during parsing.
            if (event == json::parse_event_t::key && depth == 1 &&
                !seen.insert(parsed.get<std::string>()).second)
                repeated = true;
            return true;
        },
        false);
    if (root.is_discarded()) return std::unexpected("not JSON");
    if (repeated) return std::unexpected("a key is repeated");
    if (!root.is_object()) return std::unexpected("not an object");
    for (const auto& [key, _] : root.items()) {
        if (key != "version" && key != "lockdown" && key != "auto_connect" &&
            key != "api_addresses" && key != "allow_lan" && key != "kill_switch")
            return std::unexpected(fmt::format("unknown key {}", json(key).dump()));
    }
    auto version = root.find("version");
    // 1 passes; -1, 1.0 and "1" do not.
    if (version == root.end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() != kSettingsVersion)
        return std::unexpected("unknown version");
    Settings s;
    // Both keys are required, unlike allow_lan and kill_switch below.
    for (auto [key, field] :
         {std::pair{"lockdown", &s.lockdown}, std::pair{"auto_connect", &s.auto_connect}}) {
        auto v = root.find(key);
        if (v == root.end() || !v->is_boolean())
            return std::unexpected(fmt::format("{} is not true or false", key));
        *field = v->get<bool>();
    }
    // Files written before the setting existed lack it: today's behaviour, the local network
    // allowed.
    if (auto lan = root.find("allow_lan"); lan != root.end()) {
        if (!lan->is_boolean()) return std::unexpected("allow_lan is not true or false");
        s.allow_lan = lan->get<bool>();
    }
    if (auto ks = root.find("kill_switch"); ks != root.end()) {
        if (!ks->is_boolean()) return std::unexpected("kill_switch is not true or false");
        s.kill_switch = ks->get<bool>();
    }
    auto list = root.find("api_addresses");
    if (list == root.end() || !list->is_array())
        return std::unexpected("api_addresses is not a list");
    std::vector<std::string> addresses;
    for (const auto& a : *list) {
        if (!a.is_string()) return std::unexpected("api_addresses holds a non-string");
        addresses.push_back(a.get<std::string>());
    }
    auto checked = check_api_addresses(addresses);
    if (!checked) return std::unexpected(checked.error());
    // check_api_addresses drops repeats silently, so a shorter result reveals them: the same
    // address twice gives 1 against 2.
    if (checked->size() != addresses.size()) return std::unexpected("api_addresses repeats one");
    s.api_addresses = std::move(*checked);
    return s;
}

std::expected<std::optional<Settings>, std::string> load_settings(const std::string& path) {
    auto text = read_private_file(path, kSettingsLimit);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Settings>{};
    auto parsed = parse_settings(**text);
    if (!parsed) return std::unexpected(parsed.error());
    return std::optional<Settings>{std::move(*parsed)};
}

std::expected<void, std::string> save_settings(const std::string& path, const Settings& settings) {
    return write_file_atomic(path, encode_settings(settings), 0600);
}

// On failure the returned settings are plain defaults with lockdown false; it is the error that
// makes EffectiveSettings::lockdown() true, so callers must ask that method, not the field. A
// missing file is no error and leaves lockdown off.
EffectiveSettings read_effective_settings(const std::string& path) {
    auto loaded = load_settings(path);
    if (!loaded)
        return {Settings{}, "the settings file " + path + " cannot be used (" + loaded.error() +
                                "); lockdown stays on"};
    return {loaded->value_or(Settings{}), std::nullopt};
}

}  // namespace corvale::service
