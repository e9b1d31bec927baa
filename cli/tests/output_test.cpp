/*
 * Pins the exact text and JSON that the output functions produce. Records are built in place,
 * passed to a formatter and compared as whole strings or lists, so a change in wording, spacing or
 * key order shows up as a failure. Where key order does not matter, the JSON is parsed first.
 * Times are passed in rather than read from the clock, and InUtc fixes the time zone for the test
 * that prints local time. srv builds the catalog entries shared by the table, JSON and connect
 * tests.
 */
#include "cli/src/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvale::cli {
namespace {

TEST(Output, Bytes) {
    // Pairs on both sides of each unit's limit. The values just below a limit keep the smaller
    // unit although they round up to 1024.0. The last is 5 GB plus a hundredth, which shows the
    // second decimal GB has and the other units lack.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {5368709120ULL + 10737418, "5.01 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(Output, LockdownLines) {
    ipc::VpnServiceStatus blocked;
    // The attempt number is printed only in this state, so both fields are set.
    blocked.state = ipc::VpnState::Reconnecting;
    blocked.reconnect_attempt = 2;
    blocked.lockdown_blocking = true;
    EXPECT_EQ(
        status_lines(blocked),
        (std::vector<std::string>{
            "Tunnel:   Reconnecting (attempt 2)",
            "Blocked: lockdown is on (corvale lockdown off to allow traffic without the VPN)"}));
    blocked.settings_error = "the settings file cannot be used (not JSON); lockdown stays on";
    // The settings error follows the lockdown line, so it is the last entry now.
    EXPECT_EQ(status_lines(blocked).back(),
              "Settings: the settings file cannot be used (not JSON); lockdown stays on");
    // Only the one field is looked for, which leaves the rest of the document free to grow.
    EXPECT_THAT(status_json(blocked), ::testing::HasSubstr(R"("lockdown_blocking":true)"));
}

// Local times in these tests read as UTC.
struct InUtc {
    // Changes the zone of the whole process and does not put it back, so later tests in the same
    // run see UTC too. tzset is needed because localtime_r is not required to read TZ again by
    // itself.
    InUtc() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST(Output, Rfc3339AndDurations) {
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
    // This and the next two are one instant written three ways: with a fraction that is dropped,
    // an hour ahead of UTC, and an hour and a half behind it, where 09:07:22 plus 1:30 is again
    // 10:37:22.
    EXPECT_EQ(parse_rfc3339("2026-12-14T10:37:22.055654382+00:00"), 1797244642);
    EXPECT_EQ(parse_rfc3339("2026-12-14T11:37:22+01:00"), 1797244642);
    EXPECT_EQ(parse_rfc3339("2026-12-14T09:07:22-01:30"), 1797244642);
    // Among them are a date alone, a time without a zone, month 13, a point without digits, text
    // after the zone and an offset without its colon. Each would otherwise give a plausible but
    // wrong time.
    for (const char* bad :
         {"", "2026-12-14", "2026-12-14T10:37:22", "2026-13-14T10:37:22Z", "2026-12-14T10:37:22.Z",
          "2026-12-14T10:37:22Zjunk", "2026-12-14T10:37:22+0100"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // A negative length reads as zero.
    EXPECT_EQ(format_duration(-5), "0 s");
    EXPECT_EQ(format_duration(59), "59 s");
    // The smaller unit is padded to two digits; the larger one is not.
    EXPECT_EQ(format_duration(65), "1 min 05 s");
    // The 59 seconds are cut off, not rounded up to a fifth minute.
    EXPECT_EQ(format_duration(3 * 3600 + 4 * 60 + 59), "3 h 04 min");
    EXPECT_EQ(format_duration(2 * 86400 + 3 * 3600), "2 d 03 h");
}

TEST(Output, StatusLines) {
    // Must come before the first status_lines call with a start time, since the "since" part is
    // printed in local time.
    InUtc utc;
    // This is 3605 seconds after the start used below, so the uptime reads "1 h 00 min" and the
    // five seconds disappear.
    const std::time_t now = *parse_rfc3339("2026-01-02T04:04:10Z");
    // No record gives a lower-case word of its own, while a default record goes through state_name
    // and gets the capital.
    EXPECT_EQ(status_lines(std::nullopt), std::vector<std::string>{"Tunnel:   disconnected"});
    ipc::VpnServiceStatus bare;
    EXPECT_EQ(status_lines(bare), std::vector<std::string>{"Tunnel:   Disconnected"});

    // The values are given by position: state, protocol, start, error, bytes in, bytes out, DNS
    // servers and so on. A field added in the middle of the record would shift those after it.
    ipc::VpnServiceStatus full{ipc::VpnState::Connected,
                               ipc::VpnProtocol::OpenVpn,
                               "2026-01-02T03:04:05.123+00:00",
                               "late",
                               1536,
                               512,
                               {},
                               std::nullopt,
                               false,
                               std::nullopt};
    // "Since" repeats the daemon's text untouched, fraction and offset included; only the uptime
    // line parses it.
    EXPECT_EQ(status_lines(full, now),
              (std::vector<std::string>{"Tunnel:   Connected", "Protocol: OpenVpn",
                                        "Since:    2026-01-02T03:04:05.123+00:00",
                                        "Traffic:  ↓ 1.5 KB  ↑ 512 B", "Error:    late",
                                        "Uptime:   1 h 00 min (since 2026-01-02 03:04:05 UTC)"}));
    full.bytes_out.reset();  // one counter alone prints no traffic line
    // Six lines before, five without the traffic line.
    EXPECT_EQ(status_lines(full, now).size(), 5u);
    full.connected_since = "soon";  // a start that does not read as a time: no uptime
    // The unreadable start is still shown on its "Since" line; only the uptime derived from it
    // goes away.
    EXPECT_EQ(status_lines(full, now).back(), "Error:    late");

    // The tunnel's DNS servers come last, and only while connected.
    ipc::VpnServiceStatus dns{ipc::VpnState::Connected,
                              ipc::VpnProtocol::WireGuard,
                              "2026-01-02T03:04:05+00:00",
                              std::nullopt,
                              1,
                              2,
                              {"10.0.0.1", "10.0.0.2"},
                              std::nullopt,
                              false,
                              std::nullopt};
    EXPECT_EQ(
        status_lines(dns, now),
        (std::vector<std::string>{"Tunnel:   Connected", "Protocol: WireGuard",
                                  "Since:    2026-01-02T03:04:05+00:00", "Traffic:  ↓ 1 B  ↑ 2 B",
                                  "Uptime:   1 h 00 min (since 2026-01-02 03:04:05 UTC)",
                                  "DNS:      10.0.0.1, 10.0.0.2"}));
    dns.state = ipc::VpnState::Error;  // no uptime and no DNS unless connected
    // The start time and the servers are still in the record here; the state alone suppresses both
    // lines.
    EXPECT_EQ(status_lines(dns, now).back(), "Traffic:  ↓ 1 B  ↑ 2 B");

    // The server the connect named, after the error line; its parts as the catalog has them.
    struct Named {
        ipc::ServerLabel label;
        const char* line;
    } named[] = {
        {{"ch-1", "Switzerland", "Zürich"}, "Server:   Switzerland, Zürich (ch-1)"},
        {{"ch-1", "Switzerland", ""}, "Server:   Switzerland (ch-1)"},
        {{"ch-1", "", ""}, "Server:   ch-1"},
    };
    // The state is still Error from above, with no error message, so the lines before are Tunnel,
    // Protocol, Since and Traffic, and the server is at index 4.
    for (const auto& n : named) {
        dns.server = n.label;
        EXPECT_EQ(status_lines(dns, now).at(4), n.line);
    }

    // Reconnecting names the attempt and, on the error line, the cause.
    ipc::VpnServiceStatus again;
    // No start time is set, so neither a "Since" nor an "Uptime" line appears between the others.
    again.state = ipc::VpnState::Reconnecting;
    again.protocol = ipc::VpnProtocol::WireGuard;
    again.error_message = "WireGuard tunnel went down: interface corvale0 is gone";
    again.reconnect_attempt = 3;
    EXPECT_EQ(status_lines(again),
              (std::vector<std::string>{"Tunnel:   Reconnecting (attempt 3)", "Protocol: WireGuard",
                                        "Error:    WireGuard tunnel went down: interface corvale0 "
                                        "is gone"}));
}

// Each letter in protos switches on one protocol: w for wg, x for xray, s for shadowsocks, o for
// ovpn. Fields not named here keep their defaults, which the JSON tests see as null or false.
core::Server srv(std::string id, std::string country, std::string city, bool premium,
                 std::string protos) {
    core::Server s;
    s.id = std::move(id);
    s.country = std::move(country);
    s.city = std::move(city);
    s.premium = premium;
    // Only the presence of a letter counts, so "wo" and "ow" mean the same.
    s.wg = protos.find('w') != std::string::npos;
    s.xray = protos.find('x') != std::string::npos;
    s.shadowsocks = protos.find('s') != std::string::npos;
    s.ovpn = protos.find('o') != std::string::npos;
    return s;
}

TEST(Output, ServerTable) {
    // Given out of order on purpose. "germany" in lower case must end up after "Switzerland", and
    // fr-2 stands before fr-1, which have the same country and city.
    const std::vector<core::Server> catalog = {
        srv("de-2", "germany", "Berlin", false, "w"),
        srv("ch-1", "Switzerland", "Zürich", true, "wxso"),
        srv("fr-2", "France", "Paris", false, "s"),
        srv("fr-1", "France", "Paris", false, "wo"),
        srv("xx-1", "Bosnia Herzegovina X", "Sarajevo", false, ""),
    };
    // Columns widen to the longest listed value (counted in characters).
    const std::vector<std::string> all = {
        "COUNTRY              CITY             PROTOCOLS       TIER     ID",
        "Bosnia Herzegovina X Sarajevo                         free     xx-1",
        "France               Paris            ss              free     fr-2",
        "France               Paris            wg,ovpn         free     fr-1",
        "Switzerland          Zürich           wg,xray,ss,ovpn premium  ch-1",
        "germany              Berlin           wg              free     de-2",
    };
    // Rows follow the country with capitals before small letters, and the two Paris servers keep
    // their catalog order instead of being sorted by id. The country column grows from 16 to 20
    // for the Bosnian entry; "Zürich" is padded as six characters although it takes seven bytes.
    EXPECT_EQ(server_table(catalog, std::nullopt), all);
    // Only what is listed counts.
    EXPECT_EQ(server_table(catalog, core::TunnelProtocol::Shadowsocks),
              (std::vector<std::string>{
                  "COUNTRY          CITY             PROTOCOLS       TIER     ID",
                  "France           Paris            ss              free     fr-2",
                  "Switzerland      Zürich           wg,xray,ss,ovpn premium  ch-1"}));
    // With no servers the header is still printed, at the smallest widths: 16, 16, 13 and 8.
    EXPECT_EQ(
        server_table({}, core::TunnelProtocol::Xray),
        std::vector<std::string>{"COUNTRY          CITY             PROTOCOLS     TIER     ID"});
    // Past 24 characters a value pushes the rest of its own line instead of widening the column.
    const auto wide = server_table(
        {srv("a-1", std::string(30, 'A'), "X", false, "w"), srv("b-1", "B", "Y", false, "w")},
        std::nullopt);
    // The name of 30 characters is not cut; one space follows and the rest of the line moves
    // right.
    EXPECT_EQ(wide[1], std::string(30, 'A') + " X                wg            free     a-1");
    // The column stops growing at 24, plus one space between columns: "B" and 24 blanks fill those
    // 25 places.
    EXPECT_EQ(wide[2], "B" + std::string(24, ' ') + "Y                wg            free     b-1");
}

TEST(Output, ConnectLines) {
    core::Server s;
    s.id = "ch-zrh-1";
    s.country = "Switzerland";
    s.city = "Zürich";
    s.premium = true;
    // The tier is always stated, and the protocol has its display name here, not the short form of
    // the table.
    EXPECT_EQ(connecting_line(s, core::TunnelProtocol::Shadowsocks),
              "Connecting to Switzerland (Zürich) [id ch-zrh-1, premium] via Shadowsocks...");
    s.premium = false;
    EXPECT_EQ(connecting_line(s, core::TunnelProtocol::WireGuard),
              "Connecting to Switzerland (Zürich) [id ch-zrh-1, free] via WireGuard...");

    using O = core::FollowUp::Outcome;
    // Each outcome is given to both line functions, since they share the result type but word it
    // differently. A refusal without a reason must still say something, hence "unknown error".
    const struct {
        core::FollowUp outcome;
        const char* bypass;
        const char* kill_switch;
    } cases[] = {
        {{O::Done, std::nullopt},
         "Bypass route kept outside the tunnel: 192.0.2.55",
         "Kill switch enabled ✔"},
        {{O::Refused, "no such device"},
         "Bypass route failed: no such device",
         "Kill switch failed: no such device"},
        {{O::Refused, std::nullopt},
         "Bypass route failed: unknown error",
         "Kill switch failed: unknown error"},
        {{O::NoGateway, std::nullopt}, "Bypass route skipped: default gateway not found", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bypass_line(c.outcome, "192.0.2.55"), c.bypass);
        // The missing gateway concerns the bypass route alone, so that row has a null pointer and
        // the kill switch is not asked.
        if (c.kill_switch) {
            EXPECT_EQ(kill_switch_line(c.outcome), c.kill_switch);
        }
    }
}

TEST(Output, AccountLines) {
    core::AccountInfo acct;
    core::SubscriptionInfo sub;
    // An expiry date is set while premium is not, to show that a free plan hides it.
    sub.expiration = "2030-01-01";
    EXPECT_EQ(account_lines(acct, sub),
              (std::vector<std::string>{"Email:    ?", "Plan:     Free"}));
    // With premium on, the same date appears, and the type serves as the period as long as no
    // subscription period is set.
    acct.email = "a@b.c";
    sub.premium = true;
    sub.type = "monthly";
    EXPECT_EQ(account_lines(acct, sub),
              (std::vector<std::string>{"Email:    a@b.c", "Plan:     Premium",
                                        "Expires:  2030-01-01", "Period:   monthly"}));
    // The subscription period takes precedence over the type, which is still "monthly".
    sub.subscription_period = "yearly";
    // Without a date the line is left out instead of printed with a placeholder.
    sub.expiration.reset();
    EXPECT_EQ(
        account_lines(acct, sub),
        (std::vector<std::string>{"Email:    a@b.c", "Plan:     Premium", "Period:   yearly"}));
}

TEST(OutputJson, Status) {
    EXPECT_EQ(status_json_not_running(), R"({"daemon":"not running"})");
    EXPECT_EQ(status_json_not_answering(5), R"({"daemon":"not answering","waited_seconds":5})");
    EXPECT_EQ(not_answering_line(5), "Daemon:   not answering (busy or stuck for 5 s)");
    ipc::VpnServiceStatus up;
    up.state = ipc::VpnState::Connected;
    up.connected_since = "2026-01-02T03:04:05Z";
    // One minute separates the start from now, hence 60. The uptime is added after the daemon's
    // fields, so it must be the last one.
    EXPECT_THAT(status_json(up, *parse_rfc3339("2026-01-02T03:05:05Z")),
                ::testing::EndsWith(R"("connected_since":"2026-01-02T03:04:05Z",)"
                                    R"("error_message":null,"uptime_seconds":60})"));
    // A reply without status (a refused token) reads as disconnected, like the text form.
    EXPECT_EQ(status_json(std::nullopt),
              R"({"daemon":"running","state":"disconnected","protocol":null,)"
              R"("connected_since":null,"error_message":null})");
    // Has a start time but is in the Error state, so no uptime may show up in the document. The
    // quotes in the message test the escaping.
    const ipc::VpnServiceStatus full{ipc::VpnState::Error,
                                     ipc::VpnProtocol::WireGuard,
                                     "2026-01-02T03:04:05.123+00:00",
                                     "tunnel \"corvale0\" gone",
                                     1536,
                                     512,
                                     {},
                                     std::nullopt,
                                     false,
                                     std::nullopt};
    // The protocol is in lower case here, unlike the "WireGuard" of the text form, because this is
    // the daemon's encoding.
    EXPECT_EQ(status_json(full),
              R"({"daemon":"running","state":"error","protocol":"wireguard",)"
              R"("connected_since":"2026-01-02T03:04:05.123+00:00",)"
              R"("error_message":"tunnel \"corvale0\" gone","bytes_in":1536,"bytes_out":512})");

    // Whatever the daemon's reply carries for the status shows up, fields added later included.
    for (const auto& s : {ipc::VpnServiceStatus{}, full}) {
        auto wire = nlohmann::json::parse(
            ipc::encode_response_body(ipc::ServiceResponse::with_status(s)))["status"];
        wire["daemon"] = "running";
        const std::string text = status_json(s);
        // Compared after parsing, so key order plays no part in this check.
        EXPECT_EQ(nlohmann::json::parse(text), wire);
        // Scripts may read the output line by line, so the document has to stay on one.
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\n")));
    }
}

TEST(OutputJson, ServersInTableOrderWithCacheKeys) {
    // Gets an address and a number on top of what srv sets, to show these fields both filled and
    // null.
    auto de = srv("de-2", "germany", "Berlin", false, "ws");
    de.ip = "192.0.2.1";
    de.vps_id = 7;
    const std::vector<core::Server> catalog = {de, srv("fr-2", "France", "Paris", true, "s"),
                                               srv("fr-1", "France", "Paris", false, "wo")};
    // The filter drops fr-1, which has no shadowsocks, and France comes before "germany" as in the
    // table. Unset fields are written as null rather than left out.
    EXPECT_EQ(servers_json(catalog, core::TunnelProtocol::Shadowsocks),
              R"([{"id":"fr-2","country":"France","city":"Paris","ip":null,"premium":true,)"
              R"("ovpn":false,"wg":false,"xray":false,"shadowsocks":true,"new":false,"flag":null,)"
              R"("server_type":null,"vps_id":null},)"
              R"({"id":"de-2","country":"germany","city":"Berlin","ip":"192.0.2.1",)"
              R"("premium":false,"ovpn":false,"wg":true,"xray":false,"shadowsocks":true,)"
              R"("new":false,"flag":null,"server_type":null,"vps_id":7}])");
    // The same records the cache keeps, in the order of the table.
    auto back = core::parse_server_array(servers_json(catalog, std::nullopt));
    // Must hold before the result is dereferenced in the next check.
    ASSERT_TRUE(back.has_value());
    // Whole records are compared, so a field lost in writing or reading fails here. The order is
    // that of the table, not of the catalog.
    EXPECT_EQ(*back, (std::vector<core::Server>{catalog[1], catalog[2], catalog[0]}));
    // An empty catalog is still a valid array, which a script can loop over.
    EXPECT_EQ(servers_json({}, std::nullopt), "[]");
}

TEST(OutputJson, Account) {
    // The optionals mirror the backend's answer, where any of these may be missing.
    struct Case {
        std::optional<std::string> email;
        std::optional<bool> premium;
        std::optional<std::string> expiration, period, type;
        const char* json;
    };
    // An unknown email is written as null and an unknown premium as false, while the expiry and
    // the period are left out when missing. Where both are given, the period "yearly" wins over
    // the type "monthly", as in the text form.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"email":null,"premium":false})"},
        // A free plan shows no expiry even when the backend sends one, as the text form.
        {"a@b.c", false, "2031-01-01", "yearly", std::nullopt,
         R"({"email":"a@b.c","premium":false})"},
        {"a@b.c", true, "2030-06-30", "yearly", "monthly",
         R"({"email":"a@b.c","premium":true,"expires":"2030-06-30","period":"yearly"})"},
        {"a@b.c", true, std::nullopt, std::nullopt, "monthly",
         R"({"email":"a@b.c","premium":true,"period":"monthly"})"},
        {"\"q\"@b.c", true, std::nullopt, std::nullopt, std::nullopt,
         R"({"email":"\"q\"@b.c","premium":true})"},
    };
    for (const auto& c : cases) {
        core::AccountInfo account;
        account.email = c.email;
        core::SubscriptionInfo sub;
        sub.premium = c.premium;
        sub.expiration = c.expiration;
        sub.subscription_period = c.period;
        sub.type = c.type;
        // The exact string is compared, so key order is fixed as well.
        EXPECT_EQ(account_json(account, sub), c.json);
    }
}

TEST(Output, WrapWords) {
    // "one two" takes 7 of the 9 places and "three" does not fit after it; "three four" would need
    // 10, so it is split too.
    EXPECT_EQ(wrap_words("one two three four", 9), "one two\nthree\nfour");
    // A word longer than the width gets a line of its own and is never cut.
    EXPECT_EQ(wrap_words("a verylongword b", 4), "a\nverylongword\nb");
    // A line break already in the text stays, even though the words would fit on one line.
    EXPECT_EQ(wrap_words("keep\nbreaks here", 20), "keep\nbreaks here");
    // "é é" is three characters but five bytes; counting bytes would break after the first letter.
    EXPECT_EQ(wrap_words("é é é", 3), "é é\né");  // characters, not bytes
    EXPECT_EQ(wrap_words("", 10), "");
}

TEST(Output, DidYouMean) {
    // A fixed list, so the guesses do not change when the real command line gains a command.
    const std::vector<std::string> commands = {"login",   "logout",        "status",
                                               "servers", "connect",       "disconnect",
                                               "account", "killswitch-off"};
    // The rows cover a missing letter, two swapped letters, a difference in case only and an
    // unfinished word. Three letters are enough to count as the start of a command, two are not:
    // "con" gives a guess and "co" does not. A word far from every command gets none, since a
    // wrong guess is worse than silence.
    const std::pair<const char*, const char*> cases[] = {
        {"conect", "connect"},
        {"stauts", "status"},
        {"SERVERS", "servers"},
        {"disc", "disconnect"},
        {"logot", "logout"},
        {"acount", "account"},
        {"killswitch", "killswitch-off"},
        {"frobnicate", ""},
        {"x", ""},
        {"con", "connect"},  // the start of a command
        {"co", ""},
    };
    for (const auto& [word, want] : cases) {
        // The result is optional; having no guess is a normal answer.
        auto guess = did_you_mean(word, commands);
        EXPECT_EQ(guess.value_or(""), want) << word;
    }
}

TEST(Output, EmailShape) {
    // Dots and a plus in the local part and several domain levels are accepted, down to one-letter
    // labels.
    for (const char* ok : {"you@example.com", "a.b+c@mail.example.co.uk", "x@y.z"})
        EXPECT_TRUE(looks_like_email(ok)) << ok;
    // These miss a part, have more than one @, contain a space, or have a domain with no dot or
    // with one at its start, at its end or doubled.
    for (const char* bad :
         {"not-an-email", "@example.com", "you@", "you@example", "you@@ex.com", "a@b@c.com",
          "you@.com", "you@ex..com", "you @ex.com", "you@ex.com.", ""})
        EXPECT_FALSE(looks_like_email(bad)) << bad;
}

TEST(Output, DisconnectNotes) {
    // A default record is disconnected, so down needs no further setup.
    ipc::VpnServiceStatus down, up, blocked;
    up.state = ipc::VpnState::Connected;
    blocked.lockdown_blocking = true;
    // The first argument is the status before the disconnect and the second the one after it. An
    // ordinary disconnect needs no note.
    EXPECT_EQ(disconnect_notes(up, down), std::vector<std::string>{});
    EXPECT_EQ(disconnect_notes(down, down), std::vector<std::string>{"No tunnel was up."});
    // The tunnel was up, so the only thing worth telling is that lockdown still blocks traffic
    // afterwards.
    EXPECT_EQ(disconnect_notes(up, blocked),
              std::vector<std::string>{"Traffic stays blocked: lockdown is on (corvale lockdown "
                                       "off to allow traffic without the VPN)"});
    // When neither status is known, nothing is claimed about the tunnel.
    EXPECT_EQ(disconnect_notes(std::nullopt, std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(disconnect_json(down, blocked),
              R"({"disconnected":true,"tunnel_was_up":false,"lockdown_blocking":true})");
    // An unknown earlier status is reported as null, not false, so a script can tell it from a
    // tunnel that was down. The lockdown field falls back to false.
    EXPECT_EQ(disconnect_json(std::nullopt, std::nullopt),
              R"({"disconnected":true,"tunnel_was_up":null,"lockdown_blocking":false})");
}

TEST(OutputJson, ConnectLoginSettings) {
    core::ConnectReport report;
    report.connected = true;
    report.server = srv("fr-1", "France", "Paris", false, "w");
    // Only the id of this server reaches the document, although the full record is passed in.
    report.also_matching = {srv("fr-2", "France", "Lyon", true, "w")};
    report.bypass = core::FollowUp{core::FollowUp::Outcome::NoGateway, std::nullopt};
    report.kill_switch = core::FollowUp{core::FollowUp::Outcome::Refused, "bad address"};
    // Parsed before the checks, so they do not depend on key order or spacing.
    const auto j = nlohmann::json::parse(
        connect_json(report, core::TunnelProtocol::WireGuard, std::string("192.0.2.1")));
    EXPECT_EQ(j["connected"], true);
    EXPECT_EQ(j["server"]["id"], "fr-1");
    EXPECT_EQ(j["server"]["city"], "Paris");
    EXPECT_EQ(j["protocol"], "wireguard");
    EXPECT_EQ(j["also_matching"], nlohmann::json::array({"fr-2"}));
    // A missing gateway is "skipped", not "failed", and gets a fixed reason because the outcome
    // carries none. The address is the one passed as the third argument.
    EXPECT_EQ(j["bypass"], (nlohmann::json{{"result", "skipped"},
                                           {"error", "default gateway not found"},
                                           {"address", "192.0.2.1"}}));
    EXPECT_EQ(j["kill_switch"], (nlohmann::json{{"result", "failed"}, {"error", "bad address"}}));
    // A follow-up that was not asked for has no key at all, which sets it apart from one that was
    // skipped.
    report.bypass.reset();
    // A default FollowUp means done without an error, so only the result is left to print.
    report.kill_switch = core::FollowUp{};
    const auto done = nlohmann::json::parse(
        connect_json(report, core::TunnelProtocol::Shadowsocks, std::nullopt));
    EXPECT_FALSE(done.contains("bypass"));
    EXPECT_EQ(done["kill_switch"], (nlohmann::json{{"result", "enabled"}}));
    EXPECT_EQ(done["protocol"], "shadowsocks");

    EXPECT_EQ(login_json("a@b.c"), R"({"email":"a@b.c","logged_in":true})");
    ipc::DaemonSettings settings;
    settings.lockdown = true;
    // The three settings not touched above show their defaults; the local network is allowed
    // unless turned off.
    EXPECT_EQ(settings_json(settings),
              R"({"lockdown":true,"auto_connect":false,"allow_lan":true,"kill_switch":false})");
    // The error key is added at the end, and only when there is an error.
    settings.settings_error = "unreadable";
    EXPECT_EQ(
        settings_json(settings),
        R"({"lockdown":true,"auto_connect":false,"allow_lan":true,"kill_switch":false,"settings_error":"unreadable"})");
    EXPECT_EQ(excluded_pid_json(42), R"({"excluded":42,"new_connections_only":true})");
    EXPECT_EQ(excluded_list_json({}), R"({"excluded":[]})");
    // Entries keep the order they were given in, and a process without a name is still listed by
    // its pid.
    EXPECT_EQ(excluded_list_json({{7, "curl"}, {9, ""}}),
              R"({"excluded":[{"pid":7,"name":"curl"},{"pid":9,"name":""}]})");
}

TEST(Output, AlsoMatching) {
    std::vector<core::Server> others;
    // Only the first server is premium, so both tiers appear in the lines below.
    for (int i = 1; i <= 5; ++i)
        others.push_back(srv("fr-" + std::to_string(i), "France", "Paris", i == 1, "w"));
    EXPECT_EQ(also_matching_line({others[0]}),
              "Also matching: France (Paris) [id fr-1, premium] — connect by id to choose one");
    // With a limit of 2, two of the five are spelled out and the other three are only counted.
    EXPECT_EQ(also_matching_line(others, 2),
              "Also matching: France (Paris) [id fr-1, premium], France (Paris) [id fr-2, free] "
              "and 3 more — connect by id to choose one");
}

}  // namespace
}  // namespace corvale::cli
