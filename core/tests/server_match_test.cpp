#include "core/src/catalog/server_match.hpp"

#include <gtest/gtest.h>

namespace corvale::core {
namespace {

Server server(std::string id, std::string country, std::string city, bool with_ip, bool premium,
              std::string protocols = "wg") {
    Server s;
    s.id = std::move(id);
    s.country = std::move(country);
    s.city = std::move(city);
    if (with_ip) s.ip = "192.0.2." + std::to_string(s.id.size());
    s.premium = premium;
    s.wg = protocols.find("wg") != std::string::npos;
    s.shadowsocks = protocols.find("ss") != std::string::npos;
    s.xray = protocols.find("xray") != std::string::npos;
    return s;
}

TEST(FoldName, CaseAndAccentsGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zürich", "zurich"},
        {"ZÜRICH", "zurich"},
        {"Zu\xcc\x88rich", "zurich"},  // u + combining diaeresis
        {"São Paulo", "sao paulo"},
        {"Kraków", "krakow"},
        {"Łódź", "lodz"},
        {"Straße", "strasse"},
        {"Bucureşti", "bucuresti"},
        {"Bucure\xc8\x99ti", "bucuresti"},  // s with comma below
        {"Ærøskøbing", "aeroskobing"},
        {"İstanbul", "istanbul"},
        {"Москва", "Москва"},  // other alphabets stay as they are
        {"a\xff"
         "b",
         "a\xff"
         "b"},  // a byte that is not UTF-8 stays
        {"1 × 2", "1 × 2"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(fold_name(in), want) << in;
}

TEST(CountryNames, Codes) {
    EXPECT_EQ(country_names("DE").front(), "Germany");
    EXPECT_EQ(country_names("ch").front(), "Switzerland");
    EXPECT_EQ(country_names("uk").front(), "United Kingdom");
    EXPECT_EQ(country_names("gb"), country_names("uk"));
    EXPECT_TRUE(country_names("zz").empty());
    EXPECT_TRUE(country_names("deu").empty());
}

TEST(MatchServer, Table) {
    const std::vector<Server> catalog = {
        server("de-fra-1", "Germany", "Frankfurt", true, false, "wg,ss"),
        server("fr-10", "France", "Paris", true, true, "wg,ss"),
        server("py-1", "Paraguay", "Asunción", true, false),
        server("fr-1", "France", "Lyon", false, false),
        server("fr-2", "France", "Paris", true, false),
        server("ch-1", "Switzerland", "Zürich", true, true, "wg,xray"),
        server("us-1", "United States", "New York", true, false),
        server("gb-1", "United Kingdom", "London", true, false),
        server("nl-1", "Netherlands", "Amsterdam", true, false, "xray"),
        server("au-1", "Australia", "Sydney", true, false),
    };
    struct Case {
        std::string query;
        TunnelProtocol protocol;
        std::string chosen;  // "" for no match
        std::vector<std::string> others;
        MatchedBy by = MatchedBy::Name;
    };
    using P = TunnelProtocol;
    const Case cases[] = {
        // An exact id in any case wins outright, even where names match too.
        {"FR-1", P::WireGuard, "fr-1", {}, MatchedBy::Id},
        {" fr-2 ", P::WireGuard, "fr-2", {}, MatchedBy::Id},
        // fr-10 is no id match for "fr-1": "fr" goes on as a code.
        {"fr", P::WireGuard, "fr-2", {"fr-10", "fr-1"}, MatchedBy::CountryCode},
        // France by its code, not Frankfurt by a substring.
        {"fr", P::Shadowsocks, "fr-10", {}, MatchedBy::CountryCode},
        {"DE", P::WireGuard, "de-fra-1", {}, MatchedBy::CountryCode},
        {"uk", P::WireGuard, "gb-1", {}, MatchedBy::CountryCode},
        {"us", P::WireGuard, "us-1", {}, MatchedBy::CountryCode},
        {"au", P::WireGuard, "au-1", {}, MatchedBy::CountryCode},
        // A listed country without the protocol: no match, not a substring elsewhere.
        {"py", P::Xray, "", {}},
        // The code of a country the catalog does not list (Spain) is read as a name.
        {"es", P::WireGuard, "us-1", {}},
        // Names without case or accents.
        {"zurich", P::WireGuard, "ch-1", {}},
        {"ZÜRICH", P::Xray, "ch-1", {}},
        {"asuncion", P::WireGuard, "py-1", {}},
        {"germany", P::WireGuard, "de-fra-1", {}},
        // An equal name beats a prefix, a prefix (of any word) beats a substring.
        {"paris", P::WireGuard, "fr-2", {"fr-10"}},
        {"par", P::WireGuard, "py-1", {"fr-2", "fr-10"}},
        {"york", P::WireGuard, "us-1", {}},
        {"ance", P::WireGuard, "fr-2", {"fr-10", "fr-1"}},
        // Nothing with the protocol.
        {"lyon", P::Xray, "", {}},
        {"nowhere", P::WireGuard, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto m = match_server(catalog, c.query, c.protocol);
        if (c.chosen.empty()) {
            ASSERT_FALSE(m);
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(m->chosen.id, c.chosen);
        std::vector<std::string> others;
        for (const auto& s : m->others) others.push_back(s.id);
        EXPECT_EQ(others, c.others);
        EXPECT_EQ(m->by, c.by);
    }
}

TEST(MatchServer, WhyNothingMatched) {
    const std::vector<Server> catalog = {
        server("fr-1", "France", "Paris", true, false, "wg,xray"),
        server("de-1", "Germany", "Frankfurt", true, false, "ss"),
    };
    for (const char* q : {"", "   "}) {
        auto m = match_server(catalog, q, TunnelProtocol::WireGuard);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().reason, NoServerMatch::Reason::EmptyQuery);
    }
    // France is listed but offers no Shadowsocks: say so rather than pick Frankfurt.
    auto m = match_server(catalog, "fr", TunnelProtocol::Shadowsocks);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().reason, NoServerMatch::Reason::CountryWithoutKind);
    EXPECT_EQ(m.error().country, "France");
    EXPECT_EQ(m.error().offered,
              (std::vector<TunnelProtocol>{TunnelProtocol::WireGuard, TunnelProtocol::Xray}));
    m = match_server(catalog, "berlin", TunnelProtocol::Shadowsocks);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().reason, NoServerMatch::Reason::Nothing);
}

TEST(MatchServer, PreferFree) {
    const std::vector<Server> catalog = {
        server("ch-1", "Switzerland", "Zürich", true, true),
        server("ch-2", "Switzerland", "Geneva", false, false),
        server("ch-3", "Switzerland", "Bern", true, true),
    };
    auto m = match_server(catalog, "ch", TunnelProtocol::WireGuard);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->chosen.id, "ch-1");  // an address counts before the plan
    ASSERT_TRUE(prefer_free(*m));
    EXPECT_EQ(m->chosen.id, "ch-2");
    ASSERT_EQ(m->others.size(), 2u);
    EXPECT_EQ(m->others[0].id, "ch-1");
    EXPECT_EQ(m->others[1].id, "ch-3");

    auto premium_only = match_server(catalog, "zurich", TunnelProtocol::WireGuard);
    ASSERT_TRUE(premium_only);
    EXPECT_FALSE(prefer_free(*premium_only));
    EXPECT_EQ(premium_only->chosen.id, "ch-1");
}

}  // namespace
}  // namespace corvale::core
