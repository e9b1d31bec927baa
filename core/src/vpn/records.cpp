/*
 * Turns server lists, VPN configs and cached configs from JSON text into records, and writes
 * server lists and cached configs back. Both catalog entry points go through read_catalog, which
 * feeds parser events to a CatalogReader and then asks it once for the result; depth counters tell
 * the reader whether a value is a list element, a record field or something to pass over. The
 * smaller config records are read through json_decode. The two serializers write the same keys
 * that parse_server_array and parse_cached_config read. select_config_item picks the one item of a
 * response that suits a protocol.
 */
#include "core/src/vpn/records.hpp"

#include <array>
#include <limits>

#include "common/text.hpp"
#include "core/src/http.hpp"
#include "core/src/json_decode.hpp"

namespace corvale::core {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Catalog bodies run to thousands of servers, so they are decoded straight from the parser's
// events instead of through a document. The outcome matches decoding a parsed document: a syntax
// error wins over any record error, a repeated key keeps its last value, and a record's fields are
// checked in declaration order once the record is complete.
class CatalogReader {
  public:
    bool null() { return scalar(Kind::Null); }
    bool boolean(bool v) {
        // The payload is stored before scalar() runs, because set_field is given only the kind and
        // fetches the payload from these members.
        bool_value_ = v;
        return scalar(Kind::Bool);
    }
    bool number_integer(json::number_integer_t v) {
        int_value_ = v;
        return scalar(Kind::Int);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        // The library reports non-negative integers as unsigned, so an ordinary vps_id comes
        // through here. 9223372036854775808 is one above the signed maximum: it leaves int_fits_
        // false, and set_field then marks the slot Wrong instead of storing the wrapped number.
        int_fits_ = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        int_value_ = static_cast<std::int64_t>(v);
        return scalar(Kind::Unsigned);
    }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Float); }
    bool string(json::string_t& v) {
        // Only the address is kept, since the string belongs to the parser and is good just for
        // this event. set_field moves the text out within the same call, so strings in skipped
        // parts cost no copy.
        string_value_ = &v;
        return scalar(Kind::String);
    }
    // The SAX interface asks for this handler, but JSON text has no binary values.
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (skipping()) return true;
        // A key is only remembered; the value event that follows acts on it. At record depth it
        // selects a field, and at depth 1 of a top-level object it tells whether the next value is
        // the server list.
        if (in_record_ && depth_ == record_depth_)
            field_ = field_index(k);
        else if (top_ == Kind::Object && depth_ == 1)
            servers_key_ = k == "servers";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Returning false stops the parser. The message stays behind for result(), which looks at
        // it before anything else, so records gathered up to that point are dropped.
        syntax_error_ = clean_message(e.what());
        return false;
    }

    // The bare-array reading; with `object_form`, {"servers": [...]} is taken first.
    std::expected<std::vector<Server>, std::string> result(bool object_form) {
        // The list or the message is moved out, so the result can be taken only once.
        if (syntax_error_) return std::unexpected(std::move(*syntax_error_));
        if (top_ == Kind::Array) {
            if (list_error_) return std::unexpected(std::move(*list_error_));
            return std::move(servers_);
        }
        // In the object form a bad record does not get its own message: {"servers":[1]} falls
        // through to "invalid type: map, expected a sequence", the same text as for an object
        // without the key.
        if (object_form && top_ == Kind::Object && servers_list_ && !list_error_)
            return std::move(servers_);
        return std::unexpected(std::string("invalid type: ") + type_name(top_) +
                               ", expected a sequence");
    }

  private:
    enum class Kind { Null, Bool, Int, Unsigned, Float, String, Array, Object };
    // The values index field_names, slots_ and wrong_, so a new field needs its name at the same
    // position. Premium to New must stay adjacent, because finish_record tests for boolean fields
    // by that range.
    enum Field {
        Id,
        Country,
        City,
        Ip,
        Premium,
        Ovpn,
        Wg,
        Xray,
        Shadowsocks,
        New,
        Flag,
        ServerType,
        VpsId,
        FieldCount,
        Unknown = FieldCount
    };
    // What the last value of a field was: null or not seen, stored in record_, or of a kind the
    // field does not take.
    enum class Slot : unsigned char { Absent, Set, Wrong };
    static constexpr const char* field_names[FieldCount] = {
        "id",   "country",     "city", "ip",   "premium",     "ovpn",  "wg",
        "xray", "shadowsocks", "new",  "flag", "server_type", "vps_id"};

    static std::string clean_message(std::string msg) {
        // Drop the library's id prefix and the echo of the input.
        if (auto close = msg.find("] ");
            msg.starts_with("[json.exception") && close != std::string::npos)
            msg.erase(0, close + 2);
        // Cuts through to the end of the message, so anything the parser adds after the echoed
        // token goes too.
        if (auto last = msg.find("; last read"); last != std::string::npos) msg.erase(last);
        return msg;
    }
    static const char* type_name(Kind k) {
        switch (k) {
            case Kind::Null:
                return "null";
            case Kind::Bool:
                return "boolean";
            case Kind::Int:
            case Kind::Unsigned:
                return "integer";
            case Kind::Float:
                return "floating point";
            case Kind::String:
                return "string";
            case Kind::Array:
                return "sequence";
            case Kind::Object:
                return "map";
        }
        return "value";
    }
    // The match is exact and case-sensitive. Other keys give Unknown, and set_field ignores their
    // values.
    static Field field_index(std::string_view k) {
        for (int i = 0; i < FieldCount; ++i)
            if (k == field_names[i]) return static_cast<Field>(i);
        return Unknown;
    }

    bool skipping() const { return skip_depth_ >= 0; }

    bool scalar(Kind k) {
        if (!skipping()) value(k);
        return true;
    }
    bool open(Kind k) {
        // depth_ is still the depth of the container itself here, not of its contents. For
        // "ip":[1] in a bare-array record skip_depth_ becomes 2 and the 1 arrives at depth 3;
        // close() brings depth_ back to 2 and ends the skip.
        if (!skipping() && !value(k)) skip_depth_ = depth_;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (skipping()) {
            if (depth_ == skip_depth_) skip_depth_ = -1;
            return true;
        }
        // A record opened at depth 1 has record_depth_ 2, so its own closing brace is the one that
        // brings depth_ back to 1. Containers inside a record are skipped and have returned above.
        if (in_record_ && depth_ + 1 == record_depth_) {
            in_record_ = false;
            finish_record();
        } else if (in_list_ && depth_ + 1 == list_depth_) {
            in_list_ = false;
        }
        return true;
    }

    // Clears the error together with the records, so a repeated "servers" key leaves nothing of
    // the earlier list, not even its failure.
    void start_list(int depth) {
        in_list_ = true;
        list_depth_ = depth;
        servers_.clear();
        list_error_.reset();
    }
    void list_fail(std::string msg) {
        if (!list_error_) list_error_ = std::move(msg);
    }

    // One value at the current position; false when a container opened here is of no interest.
    bool value(Kind k) {
        // For [{"country":"France"}] the array arrives at depth 0 and its elements at 1, the
        // object sets record_depth_ to 2, and "France" arrives at 2. In the object form the list
        // and record depths are one higher.
        if (depth_ == 0) {
            top_ = k;
            if (k == Kind::Array) start_list(1);
            return k == Kind::Array || k == Kind::Object;
        }
        if (in_record_ && depth_ == record_depth_) {
            // No field takes a container: set_field marks a known field Wrong, and the false
            // returned here makes open() pass over the contents.
            set_field(k);
            return false;
        }
        if (in_list_ && depth_ == list_depth_) {
            // The parser still runs to the end of the text, so that a later syntax error can take
            // precedence over the record error.
            if (list_error_) return false;  // only the first bad record counts
            if (k != Kind::Object) {
                list_fail(std::string("invalid type: ") + type_name(k) +
                          ", expected struct Server");
                return false;
            }
            in_record_ = true;
            record_depth_ = depth_ + 1;
            record_ = Server{};
            // The slots are shared by successive records; without this a country seen in the
            // previous record would count as present in this one.
            slots_.fill(Slot::Absent);
            return true;
        }
        if (top_ == Kind::Object && depth_ == 1 && servers_key_) {
            // A repeated "servers" key replaces the earlier one.
            servers_list_ = k == Kind::Array;
            // When the later value is no array, servers_list_ turns false and result() no longer
            // hands out the list gathered before.
            if (servers_list_) start_list(2);
            return servers_list_;
        }
        return false;
    }

    // Files a value under the current key, over whatever an earlier repeat left. A wrong kind only
    // marks the slot and is not reported yet, because a later repeat of the key may still replace
    // it.
    void set_field(Kind k) {
        // Unknown equals FieldCount, one past the end of slots_, so it has to be turned away
        // before the lookup.
        if (field_ == Unknown) return;
        Slot& slot = slots_[field_];
        if (k == Kind::Null) {
            slot = Slot::Absent;
            return;
        }
        std::string* text = nullptr;
        bool* flag = nullptr;
        switch (field_) {
            case Id:
                text = &record_.id;
                break;
            case Country:
                text = &record_.country;
                break;
            case City:
                text = &record_.city;
                break;
            case Ip:
                // This runs before the kind is checked, so a number here leaves an empty string
                // behind. Unless a repeat of the key replaces it, finish_record then rejects the
                // record.
                text = &record_.ip.emplace();
                break;
            case Flag:
                text = &record_.flag.emplace();
                break;
            case ServerType:
                text = &record_.server_type.emplace();
                break;
            case Premium:
                flag = &record_.premium;
                break;
            case Ovpn:
                flag = &record_.ovpn;
                break;
            case Wg:
                flag = &record_.wg;
                break;
            case Xray:
                flag = &record_.xray;
                break;
            case Shadowsocks:
                flag = &record_.shadowsocks;
                break;
            case New:
                flag = &record_.is_new;
                break;
            case VpsId:
                break;
            default:
                return;
        }
        // The slot counts as Wrong until one of the matches below stores the value; the kind is
        // kept for the error text.
        slot = Slot::Wrong;
        wrong_[field_] = k;
        if (text && k == Kind::String) {
            *text = std::move(*string_value_);
            slot = Slot::Set;
        } else if (flag && k == Kind::Bool) {
            *flag = bool_value_;
            slot = Slot::Set;
        } else if (field_ == VpsId && (k == Kind::Int || (k == Kind::Unsigned && int_fits_))) {
            record_.vps_id = int_value_;
            slot = Slot::Set;
        }
    }

    // Runs when the record's brace closes. Wrong kinds are looked for in a first pass over the
    // fields, so they are reported before a missing country, even when the wrong field comes later
    // in the order.
    void finish_record() {
        for (int i = 0; i < FieldCount; ++i) {
            if (slots_[i] != Slot::Wrong) continue;
            // {"country":"France","wg":"yes"} ends as "invalid type: string, expected a boolean
            // for key `wg`".
            const char* expected = i == VpsId                   ? "a signed integer in range"
                                   : (i >= Premium && i <= New) ? "a boolean"
                                                                : "a string";
            return list_fail(std::string("invalid type: ") + type_name(wrong_[i]) + ", expected " +
                             expected + " for key `" + field_names[i] + "`");
        }
        // record_ began with defaults, but repeats can leave an old value behind: after
        // "ip":"a","ip":null the text "a" is still in record_.ip while the slot is Absent.
        // Resetting here lets the last value count.
        for (int i = 0; i < FieldCount; ++i) {
            if (slots_[i] == Slot::Set) continue;
            // Absent or null: the defaults.
            switch (i) {
                case Id:
                    record_.id.clear();
                    break;
                case Country:
                    // The one required field. A null country ends here as well, since null leaves
                    // the slot Absent.
                    return list_fail("missing field `country`");
                case City:
                    record_.city.clear();
                    break;
                case Ip:
                    record_.ip.reset();
                    break;
                case Flag:
                    record_.flag.reset();
                    break;
                case ServerType:
                    record_.server_type.reset();
                    break;
                case VpsId:
                    record_.vps_id.reset();
                    break;
                case Premium:
                    record_.premium = false;
                    break;
                case Ovpn:
                    record_.ovpn = false;
                    break;
                case Wg:
                    record_.wg = false;
                    break;
                case Xray:
                    record_.xray = false;
                    break;
                case Shadowsocks:
                    record_.shadowsocks = false;
                    break;
                case New:
                    record_.is_new = false;
                    break;
            }
        }
        servers_.push_back(std::move(record_));
    }

    int depth_ = 0;
    int skip_depth_ = -1;  // depth of the container being passed over, or -1
    Kind top_ = Kind::Null;
    bool servers_key_ = false;
    bool servers_list_ = false;

    bool in_list_ = false;
    int list_depth_ = 0;
    std::vector<Server> servers_;
    std::optional<std::string> list_error_;

    bool in_record_ = false;
    int record_depth_ = 0;
    Field field_ = Unknown;
    Server record_;
    std::array<Slot, FieldCount> slots_{};
    // Meaningful only where the matching slot is Wrong; entries from earlier records are not
    // cleared.
    std::array<Kind, FieldCount> wrong_{};

    bool bool_value_ = false;
    std::int64_t int_value_ = 0;
    bool int_fits_ = false;
    std::string* string_value_ = nullptr;

    std::optional<std::string> syntax_error_;
};

std::expected<std::vector<Server>, std::string> read_catalog(std::string_view text,
                                                             bool object_form) {
    CatalogReader reader;
    // The returned flag can be ignored: parse_error is the only handler that returns false, and it
    // leaves its message in the reader.
    json::sax_parse(text, &reader);
    return reader.result(object_form);
}

}  // namespace

// Accepts a bare array only; the error is plain text without a prefix, unlike that of
// parse_servers.
std::expected<std::vector<Server>, std::string> parse_server_array(std::string_view text) {
    return read_catalog(text, false);
}

Result<std::vector<Server>> parse_servers(std::string_view body) {
    auto list = read_catalog(body, true);
    if (list) return std::move(*list);
    return std::unexpected(CoreError::network("Failed to parse servers: " + list.error()));
}

namespace {

// JSON string literal; the texts came from parsed JSON, so they are UTF-8 already.
void append_json_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the control-character test below; the unsigned copy keeps them out of it.
        auto c = static_cast<unsigned char>(ch);
        if (auto escape = text::short_escape(ch); !escape.empty()) {
            out += escape;
        } else if (ch == '\b') {
            out += "\\b";
        } else if (ch == '\f') {
            out += "\\f";
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += '"';
}

void append_opt(std::string& out, const std::optional<std::string>& v) {
    if (v)
        append_json_string(out, *v);
    else
        out += "null";
}

}  // namespace

// Written by hand: the catalog can be large and the key order is fixed anyway.
std::string serialize_servers(const std::vector<Server>& servers) {
    std::string out = "[";
    // 200 bytes a server is only an estimate to save reallocations; longer records still fit
    // because the string grows.
    out.reserve(servers.size() * 200 + 2);
    // The key text brings its own comma, quotes and colon, so this works only after a first member
    // has been written.
    auto flag = [&out](const char* key, bool v) {
        out += key;
        out += v ? "true" : "false";
    };
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const Server& s = servers[i];
        if (i) out += ',';
        out += "{\"id\":";
        append_json_string(out, s.id);
        out += ",\"country\":";
        append_json_string(out, s.country);
        out += ",\"city\":";
        append_json_string(out, s.city);
        out += ",\"ip\":";
        // Missing optional values are written as null, which set_field reads back as absent.
        append_opt(out, s.ip);
        flag(",\"premium\":", s.premium);
        flag(",\"ovpn\":", s.ovpn);
        flag(",\"wg\":", s.wg);
        flag(",\"xray\":", s.xray);
        flag(",\"shadowsocks\":", s.shadowsocks);
        flag(",\"new\":", s.is_new);
        out += ",\"flag\":";
        append_opt(out, s.flag);
        out += ",\"server_type\":";
        append_opt(out, s.server_type);
        out += ",\"vps_id\":";
        out += s.vps_id ? std::to_string(*s.vps_id) : std::string("null");
        out += '}';
    }
    out += ']';
    return out;
}

Result<VpnConfigResponse> parse_vpn_config(std::string_view body) {
    auto fail = [](const std::string& detail) {
        return CoreError::network("Failed to parse VPN config: " +
                                  http::decode_error(detail).message);
    };
    auto config = json_decode::read_object<VpnConfigResponse>(
        body, "struct VpnConfigResponse", [](auto& rd, auto& c) {
            rd.opt_string("conf_file", c.conf_file)
                .opt_string("ovpn_file", c.ovpn_file)
                .opt_string("vless_url", c.vless_url)
                .opt_string("ss_url", c.ss_url)
                .opt_bool("is_new", c.is_new);
        });
    if (!config) return std::unexpected(fail(config.error()));
    return std::move(*config);
}

std::expected<CachedConfig, std::string> parse_cached_config(std::string_view text) {
    // saved_at is read into a separate optional, so an entry that yields no time gets 0 and is
    // still accepted.
    std::optional<std::uint64_t> saved_at;
    auto cached =
        json_decode::read_object<CachedConfig>(text, "struct CachedConfig", [&](auto& rd, auto& c) {
            rd.opt_string("conf_file", c.conf_file)
                .opt_string("ovpn_file", c.ovpn_file)
                .opt_string("vless_url", c.vless_url)
                .opt_string("ss_url", c.ss_url)
                .opt_int("saved_at", saved_at);
        });
    if (cached) cached->saved_at = saved_at.value_or(0);
    return cached;
}

std::string serialize_cached_config(const CachedConfig& c) {
    // ordered_json keeps the keys in the order of insertion, where plain json would sort them.
    ordered_json o = ordered_json::object();
    o["conf_file"] = json_decode::opt(c.conf_file);
    o["ovpn_file"] = json_decode::opt(c.ovpn_file);
    o["vless_url"] = json_decode::opt(c.vless_url);
    o["ss_url"] = json_decode::opt(c.ss_url);
    o["saved_at"] = c.saved_at;
    return json_decode::dump(o);
}

// The returned text is a copy. A response without the wanted item is a VPN error that names the
// protocol, and apart from the Shadowsocks prefix the content is not examined.
Result<std::string> select_config_item(const VpnConfigResponse& config, TunnelProtocol protocol) {
    switch (protocol) {
        case TunnelProtocol::WireGuard:
            if (config.conf_file) return *config.conf_file;
            return std::unexpected(CoreError::vpn("No WireGuard config from API"));
        case TunnelProtocol::OpenVpn:
            if (config.ovpn_file) return *config.ovpn_file;
            return std::unexpected(CoreError::vpn("No OpenVPN config from API"));
        case TunnelProtocol::Xray:
            if (config.vless_url) return *config.vless_url;
            return std::unexpected(CoreError::vpn("No VLESS URL from API"));
        case TunnelProtocol::Shadowsocks: {
            const auto& link = config.ss_url ? config.ss_url : config.vless_url;
            if (link && link->starts_with("ss://")) return *link;
            return std::unexpected(CoreError::vpn("No Shadowsocks URL from API"));
        }
    }
    // Reached by a protocol value that none of the cases handles.
    return std::unexpected(CoreError::internal("unknown protocol"));
}

}  // namespace corvale::core
