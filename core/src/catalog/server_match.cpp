/*
 * Turns what a user typed into one catalog server and a ranked list of alternatives. match_server
 * works in stages, first ids, then country codes, then names, and the first stage that settles the
 * question ends the search, even when it settles it with a refusal. Query and catalog names both
 * pass through fold_name, so they are compared in the same folded form. The code and name stages
 * collect pointers into the caller's vector; make_match sorts them and copies the servers out, so
 * a result does not depend on the catalog staying alive. prefer_free can later rearrange such a
 * result without a new search.
 */
#include "core/src/catalog/server_match.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"

namespace corvale::core {

namespace {

// Base letters of U+00C0 to U+017F; "*" keeps the character (× and ÷), upper-case entries stand
// for two letters (see kDigraphs).
constexpr std::string_view kLatin =
    // U+00C0
    "aaaaaaAceeeeiiiiDnooooo*ouuuuyTS"
    // U+00E0
    "aaaaaaAceeeeiiiiDnooooo*ouuuuyTy"
    // U+0100
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiJJjjkkklllllll"
    // U+0140
    "lllnnnnnnnnnooooooOOrrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";

// The table needs exactly one entry per code point, 192 in all, because fold_name indexes it with
// c - 0xC0 after nothing more than a range test. A letter dropped from one row would shift every
// entry after it; this catches a wrong length, but not two entries swapped.
static_assert(kLatin.size() == 0x180 - 0xC0);

// Expands an upper-case entry of kLatin: ß is stored as 'S' and comes out as "ss". 'D' is the one
// mark that yields a single letter. A mark without a case gives an empty view, so a new upper-case
// entry in the table needs a case here or its character vanishes from folded names.
std::string_view digraph(char mark) {
    switch (mark) {
        case 'A':
            return "ae";
        case 'D':
            return "d";
        case 'T':
            return "th";
        case 'S':
            return "ss";
        case 'J':
            return "ij";
        case 'O':
            return "oe";
    }
    return {};
}

// One code point from UTF-8; nothing for a byte that does not start a valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s, std::size_t i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below,
    // hence the cast.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) return std::pair{char32_t{b}, std::size_t{1}};
    // The leading one bits of the first byte give the length, the remaining bits the top of the
    // code point. For "ü", the bytes C3 BC: 0xC3 & 0x1F is 3, and the loop makes (3 << 6) | 0x3C =
    // 0xFC.
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text has to be refused before the loop reads s[i + k].
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    return std::pair{cp, n};
}

// Characters in place of pointers: a table of pointers is relocated at every start of the
// program, a page at a time, whether a command looks at it or not.
struct CountryEntry {
    // Two letters and the terminating zero, which the conversion to string_view in country_names
    // relies on.
    char code[3];
    // Holds up to 79 bytes and the terminator. The limit counts bytes, so an accented letter takes
    // two; a longer list does not compile.
    char names[80];  // separated by "|"
};

// Codes must be lower case, since country_names lowers only its argument. The lookup is linear, so
// the sorting is for readers. match_server compares a server's whole folded country with the names
// in a row, so a spelling the catalog uses but the row lacks leaves that server out of the country
// code stage; an extra alias after "|" brings it in.
constexpr CountryEntry kCountries[] = {
    {"ad", "Andorra"},
    {"ae", "United Arab Emirates|UAE"},
    {"af", "Afghanistan"},
    {"ag", "Antigua and Barbuda"},
    {"ai", "Anguilla"},
    {"al", "Albania"},
    {"am", "Armenia"},
    {"ao", "Angola"},
    {"aq", "Antarctica"},
    {"ar", "Argentina"},
    {"as", "American Samoa"},
    {"at", "Austria"},
    {"au", "Australia"},
    {"aw", "Aruba"},
    {"ax", "Åland Islands"},
    {"az", "Azerbaijan"},
    {"ba", "Bosnia and Herzegovina|Bosnia Herzegovina|Bosnia"},
    {"bb", "Barbados"},
    {"bd", "Bangladesh"},
    {"be", "Belgium"},
    {"bf", "Burkina Faso"},
    {"bg", "Bulgaria"},
    {"bh", "Bahrain"},
    {"bi", "Burundi"},
    {"bj", "Benin"},
    {"bl", "Saint Barthélemy"},
    {"bm", "Bermuda"},
    {"bn", "Brunei|Brunei Darussalam"},
    {"bo", "Bolivia"},
    {"bq", "Caribbean Netherlands|Bonaire"},
    {"br", "Brazil"},
    {"bs", "Bahamas|The Bahamas"},
    {"bt", "Bhutan"},
    {"bv", "Bouvet Island"},
    {"bw", "Botswana"},
    {"by", "Belarus"},
    {"bz", "Belize"},
    {"ca", "Canada"},
    {"cc", "Cocos Islands|Cocos (Keeling) Islands"},
    {"cd", "DR Congo|Democratic Republic of the Congo|Congo-Kinshasa"},
    {"cf", "Central African Republic"},
    {"cg", "Congo|Republic of the Congo|Congo-Brazzaville"},
    {"ch", "Switzerland"},
    {"ci", "Côte d'Ivoire|Ivory Coast"},
    {"ck", "Cook Islands"},
    {"cl", "Chile"},
    {"cm", "Cameroon"},
    {"cn", "China"},
    {"co", "Colombia"},
    {"cr", "Costa Rica"},
    {"cu", "Cuba"},
    {"cv", "Cape Verde|Cabo Verde"},
    {"cw", "Curaçao"},
    {"cx", "Christmas Island"},
    {"cy", "Cyprus"},
    {"cz", "Czechia|Czech Republic"},
    {"de", "Germany"},
    {"dj", "Djibouti"},
    {"dk", "Denmark"},
    {"dm", "Dominica"},
    {"do", "Dominican Republic"},
    {"dz", "Algeria"},
    {"ec", "Ecuador"},
    {"ee", "Estonia"},
    {"eg", "Egypt"},
    {"eh", "Western Sahara"},
    {"er", "Eritrea"},
    {"es", "Spain"},
    {"et", "Ethiopia"},
    {"fi", "Finland"},
    {"fj", "Fiji"},
    {"fk", "Falkland Islands"},
    {"fm", "Micronesia"},
    {"fo", "Faroe Islands"},
    {"fr", "France"},
    {"ga", "Gabon"},
    {"gb", "United Kingdom|UK|Great Britain|Britain|England|Scotland|Wales|Northern Ireland"},
    {"gd", "Grenada"},
    {"ge", "Georgia"},
    {"gf", "French Guiana"},
    {"gg", "Guernsey"},
    {"gh", "Ghana"},
    {"gi", "Gibraltar"},
    {"gl", "Greenland"},
    {"gm", "Gambia|The Gambia"},
    {"gn", "Guinea"},
    {"gp", "Guadeloupe"},
    {"gq", "Equatorial Guinea"},
    {"gr", "Greece"},
    {"gs", "South Georgia and the South Sandwich Islands"},
    {"gt", "Guatemala"},
    {"gu", "Guam"},
    {"gw", "Guinea-Bissau"},
    {"gy", "Guyana"},
    {"hk", "Hong Kong"},
    {"hm", "Heard Island and McDonald Islands"},
    {"hn", "Honduras"},
    {"hr", "Croatia"},
    {"ht", "Haiti"},
    {"hu", "Hungary"},
    {"id", "Indonesia"},
    {"ie", "Ireland"},
    {"il", "Israel"},
    {"im", "Isle of Man"},
    {"in", "India"},
    {"io", "British Indian Ocean Territory"},
    {"iq", "Iraq"},
    {"ir", "Iran"},
    {"is", "Iceland"},
    {"it", "Italy"},
    {"je", "Jersey"},
    {"jm", "Jamaica"},
    {"jo", "Jordan"},
    {"jp", "Japan"},
    {"ke", "Kenya"},
    {"kg", "Kyrgyzstan"},
    {"kh", "Cambodia"},
    {"ki", "Kiribati"},
    {"km", "Comoros"},
    {"kn", "Saint Kitts and Nevis"},
    {"kp", "North Korea"},
    {"kr", "South Korea|Korea|Republic of Korea"},
    {"kw", "Kuwait"},
    {"ky", "Cayman Islands"},
    {"kz", "Kazakhstan"},
    {"la", "Laos"},
    {"lb", "Lebanon"},
    {"lc", "Saint Lucia"},
    {"li", "Liechtenstein"},
    {"lk", "Sri Lanka"},
    {"lr", "Liberia"},
    {"ls", "Lesotho"},
    {"lt", "Lithuania"},
    {"lu", "Luxembourg"},
    {"lv", "Latvia"},
    {"ly", "Libya"},
    {"ma", "Morocco"},
    {"mc", "Monaco"},
    {"md", "Moldova"},
    {"me", "Montenegro"},
    {"mf", "Saint Martin"},
    {"mg", "Madagascar"},
    {"mh", "Marshall Islands"},
    {"mk", "North Macedonia|Macedonia"},
    {"ml", "Mali"},
    {"mm", "Myanmar|Burma"},
    {"mn", "Mongolia"},
    {"mo", "Macao|Macau"},
    {"mp", "Northern Mariana Islands"},
    {"mq", "Martinique"},
    {"mr", "Mauritania"},
    {"ms", "Montserrat"},
    {"mt", "Malta"},
    {"mu", "Mauritius"},
    {"mv", "Maldives"},
    {"mw", "Malawi"},
    {"mx", "Mexico"},
    {"my", "Malaysia"},
    {"mz", "Mozambique"},
    {"na", "Namibia"},
    {"nc", "New Caledonia"},
    {"ne", "Niger"},
    {"nf", "Norfolk Island"},
    {"ng", "Nigeria"},
    {"ni", "Nicaragua"},
    {"nl", "Netherlands|The Netherlands|Holland"},
    {"no", "Norway"},
    {"np", "Nepal"},
    {"nr", "Nauru"},
    {"nu", "Niue"},
    {"nz", "New Zealand"},
    {"om", "Oman"},
    {"pa", "Panama"},
    {"pe", "Peru"},
    {"pf", "French Polynesia"},
    {"pg", "Papua New Guinea"},
    {"ph", "Philippines"},
    {"pk", "Pakistan"},
    {"pl", "Poland"},
    {"pm", "Saint Pierre and Miquelon"},
    {"pn", "Pitcairn Islands|Pitcairn"},
    {"pr", "Puerto Rico"},
    {"ps", "Palestine"},
    {"pt", "Portugal"},
    {"pw", "Palau"},
    {"py", "Paraguay"},
    {"qa", "Qatar"},
    {"re", "Réunion"},
    {"ro", "Romania"},
    {"rs", "Serbia"},
    {"ru", "Russia|Russian Federation"},
    {"rw", "Rwanda"},
    {"sa", "Saudi Arabia"},
    {"sb", "Solomon Islands"},
    {"sc", "Seychelles"},
    {"sd", "Sudan"},
    {"se", "Sweden"},
    {"sg", "Singapore"},
    {"sh", "Saint Helena"},
    {"si", "Slovenia"},
    {"sj", "Svalbard and Jan Mayen"},
    {"sk", "Slovakia"},
    {"sl", "Sierra Leone"},
    {"sm", "San Marino"},
    {"sn", "Senegal"},
    {"so", "Somalia"},
    {"sr", "Suriname"},
    {"ss", "South Sudan"},
    {"st", "São Tomé and Príncipe"},
    {"sv", "El Salvador"},
    {"sx", "Sint Maarten"},
    {"sy", "Syria"},
    {"sz", "Eswatini|Swaziland"},
    {"tc", "Turks and Caicos Islands"},
    {"td", "Chad"},
    {"tf", "French Southern Territories"},
    {"tg", "Togo"},
    {"th", "Thailand"},
    {"tj", "Tajikistan"},
    {"tk", "Tokelau"},
    {"tl", "Timor-Leste|East Timor"},
    {"tm", "Turkmenistan"},
    {"tn", "Tunisia"},
    {"to", "Tonga"},
    {"tr", "Türkiye|Turkey"},
    {"tt", "Trinidad and Tobago"},
    {"tv", "Tuvalu"},
    {"tw", "Taiwan"},
    {"tz", "Tanzania"},
    {"ua", "Ukraine"},
    {"ug", "Uganda"},
    {"um", "United States Minor Outlying Islands"},
    {"us", "United States|USA|United States of America|US"},
    {"uy", "Uruguay"},
    {"uz", "Uzbekistan"},
    {"va", "Vatican City|Holy See"},
    {"vc", "Saint Vincent and the Grenadines"},
    {"ve", "Venezuela"},
    {"vg", "British Virgin Islands"},
    {"vi", "U.S. Virgin Islands|US Virgin Islands"},
    {"vn", "Vietnam|Viet Nam"},
    {"vu", "Vanuatu"},
    {"wf", "Wallis and Futuna"},
    {"ws", "Samoa"},
    {"xk", "Kosovo"},
    {"ye", "Yemen"},
    {"yt", "Mayotte"},
    {"za", "South Africa"},
    {"zm", "Zambia"},
    {"zw", "Zimbabwe"},
};

// Declared from best to worst: match_server picks the better rank with std::min and compares ranks
// with < and >, so the order matters and None has to stay last.
enum class Rank { Equal, Prefix, Contains, None };

// Expects both arguments already folded and q not empty; an empty q would be found at position 0
// of any name and rank as a prefix. In "hong kong", "ong" is first found at 1, behind an "h", and
// so ranks as Contains.
Rank name_rank(const std::string& folded, const std::string& q) {
    if (folded == q) return Rank::Equal;
    const auto at = folded.find(q);
    if (at == std::string::npos) return Rank::None;
    // The start of any word counts as a prefix: "york" is the start of "New York".
    if (at == 0 || folded[at - 1] == ' ' || folded[at - 1] == '-') return Rank::Prefix;
    return Rank::Contains;
}

// Servers with an address first, then free ones; catalog order otherwise.
void order_candidates(std::vector<const Server*>& candidates) {
    // The comparison calls two servers equal when they agree on both points, and only a stable
    // sort then keeps them in catalog order. The address is weighed before the plan: a premium
    // server with an address goes ahead of a free one without.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Server* a, const Server* b) {
        const bool ai = a->ip.has_value(), bi = b->ip.has_value();
        if (ai != bi) return ai;
        return !a->premium && b->premium;
    });
}

// The list must not be empty, because front() is dereferenced; both callers test that first.
ServerMatch make_match(std::vector<const Server*> candidates, MatchedBy by) {
    order_candidates(candidates);
    ServerMatch m{*candidates.front(), {}, by};
    for (std::size_t i = 1; i < candidates.size(); ++i) m.others.push_back(*candidates[i]);
    return m;
}

}  // namespace

std::string fold_name(std::string_view text) {
    std::string out;
    // The result is never longer than the input, as each sequence is replaced by at most as many
    // bytes as it had ("ß" is two bytes, "ss" as well), so one reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto cp = decode(text, i);
        // An invalid byte is copied as it is and skipped alone, so the loop advances on any input
        // and decoding resumes at the very next byte.
        if (!cp) {
            out += text[i++];
            continue;
        }
        const auto [c, n] = *cp;
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (c >= 0x300 && c <= 0x36F) {
            // combining accent: dropped with the accent it adds
        } else if (c >= 0xC0 && c <= 0x17F && kLatin[c - 0xC0] != '*') {
            // "ü" is U+00FC, index 60, which holds "u". Typed as "u" with the combining mark
            // U+0308 it also ends as "u", because the branch above drops the mark, so both
            // spellings match.
            const char base = kLatin[c - 0xC0];
            if (base >= 'A' && base <= 'Z')
                out += digraph(base);
            else
                out += base;
        } else if (c >= 0x218 && c <= 0x21B) {
            out += c < 0x21A ? 's' : 't';  // Romanian comma-below letters
        } else {
            // Copies the original bytes of the whole sequence. Other scripts keep their case here,
            // and × and ÷ arrive here through the "*" entries.
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::vector<std::string_view> country_names(std::string_view code) {
    std::string c = text::to_lower_ascii(code);
    // The table lists the country under "gb" only, so the alias has to be replaced before the
    // search.
    if (c == "uk") c = "gb";  // what people type for the United Kingdom
    std::vector<std::string_view> out;
    for (const auto& entry : kCountries) {
        if (std::string_view(entry.code) != c) continue;
        for (auto name : text::split(std::string_view(entry.names), '|')) out.push_back(name);
        break;
    }
    return out;
}

std::expected<ServerMatch, NoServerMatch> match_server(const std::vector<Server>& servers,
                                                       std::string_view query,
                                                       TunnelProtocol protocol) {
    const std::string q = fold_name(text::trim_ascii(query));
    // Tested after folding because a query of nothing but combining accents also folds to nothing.
    // An empty q would match every server by name.
    if (q.empty()) return std::unexpected(NoServerMatch{NoServerMatch::Reason::EmptyQuery, {}, {}});

    // Ids are lowered but not folded, so an accent in an id still counts. An id whose server lacks
    // the protocol does not end the search; the query goes on to the later stages.
    const std::string id_query = text::to_lower_ascii(text::trim_ascii(query));
    for (const auto& s : servers)
        if (s.supports(protocol) && text::to_lower_ascii(s.id) == id_query)
            return ServerMatch{s, {}, MatchedBy::Id};

    // Codes come before names because short codes mislead as text: "de" is the start of "denmark"
    // and does not occur in "germany" at all.
    if (const auto names = country_names(q); !names.empty() && q.size() == 2) {
        std::vector<std::string> folded;
        for (auto n : names) folded.push_back(fold_name(n));
        // Collected without regard to the protocol, so that a listed country lacking it can be
        // told from a country the catalog does not have. Names must be equal as a whole; otherwise
        // "ne" for Niger would also take in Nigeria.
        std::vector<const Server*> in_country;
        for (const auto& s : servers)
            if (std::find(folded.begin(), folded.end(), fold_name(s.country)) != folded.end())
                in_country.push_back(&s);
        // When the catalog lists no server of that country, the two letters are still tried as
        // part of a name below.
        if (!in_country.empty()) {
            std::vector<const Server*> candidates;
            for (const auto* s : in_country)
                if (s->supports(protocol)) candidates.push_back(s);
            if (!candidates.empty())
                return make_match(std::move(candidates), MatchedBy::CountryCode);
            // Refuses here instead of going on to the names, where "de" could end in a Danish
            // server the user did not ask for. The country is spelled as on its first listed
            // server.
            NoServerMatch none{
                NoServerMatch::Reason::CountryWithoutKind, in_country.front()->country, {}};
            // Each protocol is added at most once, however many servers offer it, in the order of
            // kAllTunnelProtocols.
            for (auto p : kAllTunnelProtocols)
                if (std::any_of(in_country.begin(), in_country.end(),
                                [p](const Server* s) { return s->supports(p); }))
                    none.offered.push_back(p);
            return std::unexpected(std::move(none));
        }
    }

    // One pass keeps only servers of the best rank seen so far. For "paris", a city "Paris North"
    // is taken first as Prefix; a later "Paris" is Equal, clears the list and stands alone, and
    // further Prefix hits are skipped.
    Rank best = Rank::None;
    std::vector<const Server*> candidates;
    for (const auto& s : servers) {
        if (!s.supports(protocol)) continue;
        // The smaller value is the better rank, so a server counts by whichever of country and
        // city fits better.
        const Rank r =
            std::min(name_rank(fold_name(s.country), q), name_rank(fold_name(s.city), q));
        if (r == Rank::None || r > best) continue;
        if (r < best) {
            best = r;
            candidates.clear();
        }
        candidates.push_back(&s);
    }
    // A default NoServerMatch carries Reason::Nothing.
    if (candidates.empty()) return std::unexpected(NoServerMatch{});
    return make_match(std::move(candidates), MatchedBy::Name);
}

bool prefer_free(ServerMatch& match) {
    if (!match.chosen.premium) return true;
    // The others are ordered best first, so the first free one is also the best free one. When
    // there is none, match is left unchanged.
    auto free = std::find_if(match.others.begin(), match.others.end(),
                             [](const Server& s) { return !s.premium; });
    if (free == match.others.end()) return false;
    // The order of these steps matters: the free server is moved out before its slot is erased,
    // and the old choice is saved to the front of the others before it is overwritten. Chosen P1
    // with others P2, F1, F2 becomes chosen F1 with others P1, P2, F2.
    Server chosen = std::move(*free);
    match.others.erase(free);
    match.others.insert(match.others.begin(), std::move(match.chosen));
    match.chosen = std::move(chosen);
    return true;
}

}  // namespace corvale::core
