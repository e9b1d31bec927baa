// Finding the server a user means: an exact id, then an ISO country code, then country and city
// names compared without case and accents.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/catalog/protocol.hpp"
#include "core/src/catalog/records.hpp"

namespace corvale::core {

// Lower case without accents: "Zürich" and "ZURICH" both read "zurich". Letters outside the
// Latin alphabets are kept as they are; combining marks are dropped.
std::string fold_name(std::string_view text);

// The English names a two-letter ISO 3166-1 code goes by, the first one the usual one; empty when
// the code is not known. Case does not matter.
std::vector<std::string_view> country_names(std::string_view code);

enum class MatchedBy { Id, CountryCode, Name };

struct ServerMatch {
    Server chosen;
    std::vector<Server> others;  // the other candidates, best first
    MatchedBy by = MatchedBy::Name;
};

struct NoServerMatch {
    enum class Reason {
        EmptyQuery,
        Nothing,             // nothing matches with the protocol
        CountryWithoutKind,  // the country code names a listed country none of whose servers
                             // offers the protocol
    };
    Reason reason = Reason::Nothing;
    std::string country;  // for CountryWithoutKind: the country as the catalog writes it
    std::vector<TunnelProtocol> offered;  // what that country's servers offer
};

// Candidates are the servers that offer the protocol. An id equal to the query (any case) wins
// outright. A known country code selects that country's servers when the catalog lists the
// country. Otherwise names: a country or city equal to the query beats one that starts with it,
// which beats one that contains it. Among candidates of the same rank, servers with an address
// come first, then free ones, otherwise catalog order.
std::expected<ServerMatch, NoServerMatch> match_server(const std::vector<Server>& servers,
                                                       std::string_view query,
                                                       TunnelProtocol protocol);

// With an account that cannot use premium servers: the first free candidate becomes the chosen
// one (the rest stay named). False when every candidate is premium.
bool prefer_free(ServerMatch& match);

}  // namespace corvale::core
