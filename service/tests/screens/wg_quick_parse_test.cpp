// The WireGuard screen against the installed wg-quick: its own parse_options, run by bash in a
// UTF-8 locale over every configuration the screen accepts, must leave no hook, Table or
// SaveConfig behind, and no Address or DNS word that bash treats as a file pattern. No interface
// is touched: only the parsing function runs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/wireguard_config.hpp"
#include "tests/support/files.hpp"

namespace corvale::readers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWgQuick = "/usr/bin/wg-quick";

// Reads each case with wg-quick's own function after clearing what an earlier case left. `die`
// ends the run (the output then comes up short); read_bool records what it was given instead of
// dying on a value that is not a boolean. readlink and stat only check the file's path and mode
// before the reading starts; answering them here spares starting two programs per case.
// Unquoted expansions see either no globbing at all or nullglob in an empty directory: a word
// that differs between the two is a pattern that wg-quick would expand wherever it runs.
constexpr const char* kDriver = R"(shopt -s extglob
die() { echo "parse_options died: $*" >&2; exit 3; }
read_bool() { printf -v "$1" '%s' "read_bool:$2"; }
readlink() { printf '%s\n' "${@: -1}"; }
stat() { echo 0600; }
source "$1" || exit 9
mode=$2
shift 2
if [[ $mode == noglob ]]; then set -f; else shopt -s nullglob; fi
cd "$EMPTY_DIR" || exit 9
for f in "$@"; do
    unset CONFIG_FILE INTERFACE ADDRESSES MTU DNS DNS_SEARCH TABLE PRE_UP POST_UP PRE_DOWN \
        POST_DOWN SAVE_CONFIG WG_CONFIG
    parse_options "$f"
    for v in PRE_UP POST_UP PRE_DOWN POST_DOWN TABLE SAVE_CONFIG ADDRESSES DNS DNS_SEARCH; do
        declare -n a=$v
        printf '%s\0%s\0' "$v" "${#a[@]}"
        (( ${#a[@]} )) && printf '%s\0' "${a[@]}"
    done
    printf 'END\0'
done
)";

using Parse = std::map<std::string, std::vector<std::string>>;

using test_support::read_file;
using test_support::write_file;

// The function body as the installed script has it, from its opening line to the first "}" line.
std::string extract_parse_options(const std::string& script) {
    auto begin = script.find("\nparse_options() {\n");
    if (begin == std::string::npos) return {};
    auto end = script.find("\n}\n", begin + 1);
    if (end == std::string::npos) return {};
    return script.substr(begin + 1, end + 3 - (begin + 1));
}

class WgQuickParser {
  public:
    explicit WgQuickParser(const std::string& function) {
        fs::create_directory(dir_ + "/empty");
        write_file(dir_ + "/parse_options.sh", function);
        write_file(dir_ + "/driver.sh", kDriver);
    }

    // Both readings of every configuration: without globbing and with nullglob.
    std::pair<std::vector<Parse>, std::vector<Parse>> parse(
        const std::vector<std::string>& configs) {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < configs.size(); ++i) {
            // wg-quick takes the interface name from the file name.
            std::string case_dir = dir_ + "/case" + std::to_string(i);
            fs::create_directory(case_dir);
            files.push_back(case_dir + "/corvale0.conf");
            write_file(files.back(), configs[i]);
        }
        return {run("noglob", files), run("nullglob", files)};
    }

  private:
    std::vector<Parse> run(const std::string& mode, const std::vector<std::string>& files) {
        std::vector<std::string> args{"-i",
                                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                      "LC_ALL=C.UTF-8",
                                      "EMPTY_DIR=" + dir_ + "/empty",
                                      "bash",
                                      "--norc",
                                      "--noprofile",
                                      dir_ + "/driver.sh",
                                      dir_ + "/parse_options.sh",
                                      mode};
        args.insert(args.end(), files.begin(), files.end());
        auto result = process::run("env", args);
        EXPECT_TRUE(result && result->success()) << (result ? result->err : result.error().message);
        if (!result) return {};
        std::vector<std::string> tokens;
        std::string_view out = result->out;
        while (!out.empty()) {
            auto nul = out.find('\0');
            tokens.emplace_back(out.substr(0, nul));
            if (nul == std::string_view::npos) break;
            out.remove_prefix(nul + 1);
        }
        std::vector<Parse> parses;
        Parse current;
        for (std::size_t i = 0; i < tokens.size();) {
            if (tokens[i] == "END") {
                parses.push_back(std::move(current));
                current.clear();
                ++i;
            } else {
                auto& values = current[tokens[i]];
                std::size_t n = i + 1 < tokens.size() ? std::stoul(tokens[i + 1]) : 0;
                if (i + 2 + n > tokens.size()) {
                    ADD_FAILURE() << "driver output cut short";
                    break;
                }
                values.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i + 2),
                              tokens.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
                i += 2 + n;
            }
        }
        EXPECT_EQ(parses.size(), files.size()) << "driver output out of step";
        return parses;
    }

    test_support::TempDir temp_;
    std::string dir_ = temp_.path;
};

// Lines where bash and a naive reader part ways: white space bash's [[:space:]] takes or leaves,
// comment cuts, case folding beyond ASCII, bytes `read` drops, unquoted expansions.
const std::vector<std::string> kTrickyLines = {
    "PostUp = echo x",
    "\u3000PostUp = x",
    "\u2000Table = 1234",
    "\u00a0PreUp = x",
    "\u2007PreDown = x",
    "\u202fPostDown = x",
    "\u1680SaveConfig = true",
    "\u205fpostup\u2028= x",
    "\xc2\x85PostUp = x",
    "PostUp#=x",
    "PostUp # a comment",
    "#PostUp = x",
    ";PostUp = x",
    " ;PostUp = x",
    std::string("Post\0Up = x", 11),
    std::string("\0PostUp = x", 11),
    "PostUp\r = x",
    "\vPreUp\f= x",
    "\x1bPostUp = x",
    "POSTUP = x",
    "SaveConf\u0130g = true",
    "saveconfig=",
    "Table",
    "= Table",
    "PostUp",
    "Address = 10.0.0.2/32, *",
    "Address = 10.0.0.2/32,?",
    "Address = +(a)",
    "Address = @(x|y)",
    "Address = [a]",
    "Address = 10.0.0.2 # *",
    "Address = 10.0.0.2/32\u3000*",
    "DNS = 1.1.1.1, /etc/*",
    "DNS = ~root",
    "DNS = $(id)",
    "DNS = {a,b}",
    "Address = 10.0.0.2/32, fd00::2/128",
    "DNS = 10.2.0.1, corp.example",
    "MTU = 1420",
    "\tAddress\t=\t10.0.0.2/32\t",
    "Address = 10.0.0.2/32\r",
};

// Random configurations from the same ingredients. A "tame" line (known key, harmless value)
// still gets odd letter case, white space bash may or may not trim, and hook text in comments;
// the wild ones mix in everything, so the screen passes a share of tricky texts and refuses the
// rest.
std::vector<std::string> random_configs(std::size_t count) {
    std::mt19937 rng(20240611);
    auto pick = [&](const std::vector<std::string>& list) -> const std::string& {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
    };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };

    // Trimmed by bash's [[:space:]] in a UTF-8 locale; then white space it keeps or the screen
    // refuses, and bytes that are no white space at all.
    const std::vector<std::string> trimmed = {" ",      "\t",     "\r",     "\u3000", "\u2000",
                                              "\u200a", "\u1680", "\u2028", "\u2029", "\u205f"};
    const std::vector<std::string> odd = {"\v",     "\f",     "\u00a0", "\u202f",
                                          "\u2007", "\u0085", "\ufeff", std::string(1, '\0'),
                                          "\x01",   "\x1b",   "\x7f",   "\u0130"};
    const std::vector<std::string> hooks = {"PreUp",    "PostUp", "PreDown",
                                            "PostDown", "Table",  "SaveConfig"};
    const std::vector<std::string> known = {
        "Address",    "DNS",        "MTU",    "Endpoint",  "PrivateKey",
        "AllowedIPs", "ListenPort", "FwMark", "PublicKey", "PersistentKeepalive"};
    const std::vector<std::string> tame_values = {"",
                                                  "10.0.0.2/32",
                                                  "1.1.1.1, 8.8.8.8",
                                                  "fd00::1/128",
                                                  "corp.example",
                                                  "a b",
                                                  "off",
                                                  "203.0.113.5:51820",
                                                  "10.0.0.2/32,fd00::2/128",
                                                  "x"};
    const std::vector<std::string> wild_values = {
        "*",    "?", "[a-z]", "+(a)", "@(x)", "!(y)", "/etc/*", "$(id)",
        "`id`", "~", "{a,b}", "true", "; c",  "a\\b", "\"q\"",  "'q'"};

    auto spacing = [&](bool tame) {
        std::string s;
        for (int n = std::uniform_int_distribution<int>(0, 2)(rng); n > 0; --n)
            s += tame || chance(0.7) ? pick(trimmed) : pick(odd);
        return s;
    };
    auto mixed_case = [&](std::string k) {
        for (char& c : k) {
            if (chance(0.25)) {
                auto u = static_cast<unsigned char>(c);
                c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
            }
        }
        return k;
    };
    auto line = [&]() {
        const bool tame = chance(0.75);
        std::string l = spacing(tame);
        if (chance(0.08)) return l + pick({"#", ";"}) + pick(hooks) + " = x";
        std::string key = mixed_case(tame || chance(0.5) ? pick(known) : pick(hooks));
        if (!tame && chance(0.3)) {
            auto at = std::uniform_int_distribution<std::size_t>(0, key.size())(rng);
            key.insert(at, chance(0.5) ? pick(odd) : pick({"#", " ", "="}));
        }
        l += key + spacing(tame);
        if (tame || chance(0.8)) l += chance(0.95) ? "=" : "==";
        l += spacing(tame) + (tame ? pick(tame_values) : pick(wild_values));
        if (chance(0.15)) l += " #" + mixed_case(pick(hooks)) + " = " + pick(wild_values);
        return l + spacing(tame);
    };

    const std::vector<std::string> odd_heads = {"[interface]", " [Interface]", "[Interface]\u3000",
                                                "[Peer]"};
    std::vector<std::string> configs;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string eol = chance(0.2) ? "\r\n" : "\n";
        std::vector<std::string> lines{chance(0.9) ? std::string("[Interface]") : pick(odd_heads)};
        for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n)
            lines.push_back(line());
        if (chance(0.3)) lines.insert(lines.end(), {"[Peer]", line()});
        std::string config;
        for (const auto& l : lines) config += l + eol;
        if (chance(0.2)) config.erase(config.size() - eol.size());  // no final line end
        configs.push_back(std::move(config));
    }
    return configs;
}

TEST(WgQuickParse, AcceptedConfigurationsRunNothingAndExpandNothing) {
    if (!fs::exists(kWgQuick)) GTEST_SKIP() << kWgQuick << " is not installed";
    const std::string function = extract_parse_options(read_file(kWgQuick));
    ASSERT_FALSE(function.empty()) << "no parse_options() in " << kWgQuick;

    // Controls first: the harness must see hooks and patterns when they are there.
    const std::string head = "[Interface]\n";
    std::vector<std::string> configs = {head + "PostUp = echo x\n",
                                        head + "Address = 10.0.0.2, *\n",
                                        head + "\u3000SaveConfig = true\n"};
    const std::size_t controls = configs.size();
    for (const auto& line : kTrickyLines) {
        std::string config = head + line + "\n";
        if (!read_wireguard_config(config).error) configs.push_back(config);
    }
    const std::size_t from_table = configs.size() - controls;
    std::size_t random_accepted = 0;
    // Each function call costs bash a few forks, so accepted random texts are read in batches of
    // ten. The screen judges line by line: the joined text is accepted just the same, and a
    // failure names the whole batch.
    std::string batch;
    std::size_t in_batch = 0;
    for (auto& config : random_configs(600)) {
        if (read_wireguard_config(config).error) continue;
        ++random_accepted;
        batch += config;
        if (!batch.ends_with('\n')) batch += '\n';
        if (++in_batch == 10) {
            configs.push_back(std::exchange(batch, {}));
            in_batch = 0;
        }
    }
    if (!batch.empty()) configs.push_back(batch);
    // The screen refuses most random texts; enough must pass for this to test anything.
    ASSERT_GE(random_accepted, 100u);
    for (std::size_t i = controls + from_table; i < configs.size(); ++i)
        ASSERT_EQ(read_wireguard_config(configs[i]).error, std::nullopt) << configs[i];

    std::printf("wg-quick reads %zu accepted random and %zu accepted table configurations\n",
                random_accepted, from_table);

    WgQuickParser parser(function);
    auto [plain, globbed] = parser.parse(configs);
    ASSERT_EQ(plain.size(), configs.size());
    ASSERT_EQ(globbed.size(), configs.size());

    EXPECT_EQ(plain[0]["POST_UP"], std::vector<std::string>{"echo x"});
    EXPECT_NE(plain[1]["ADDRESSES"], globbed[1]["ADDRESSES"]);
    EXPECT_EQ(plain[2]["SAVE_CONFIG"], std::vector<std::string>{"read_bool:true"});

    for (std::size_t i = controls; i < configs.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(configs[i]));
        for (const char* hook :
             {"PRE_UP", "POST_UP", "PRE_DOWN", "POST_DOWN", "TABLE", "SAVE_CONFIG"})
            EXPECT_EQ(plain[i][hook], std::vector<std::string>{}) << hook;
        for (const char* list : {"ADDRESSES", "DNS", "DNS_SEARCH"})
            EXPECT_EQ(plain[i][list], globbed[i][list]) << list << " has a file pattern";
    }
}

}  // namespace
}  // namespace corvale::readers
