/*
 * Turns server catalogs and VPN configs from JSON text into structs and back. Catalog text goes
 * first to a strict single-pass reader, which returns the complete list or gives up without a
 * reason; an event-driven reader then starts again from the first byte and settles the result or
 * the error text. The two must agree on whatever the fast one accepts, so a change to a key, a
 * type or a default belongs in both. Config texts are decoded through json_decode, and
 * select_config_item picks the one string a tunnel kind needs. The serializers write keys that the
 * matching parsers read back.
 */
#include "core/src/catalog/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text.hpp"
#include "core/src/backend/http.hpp"
#include "core/src/json_decode.hpp"

namespace corvale::core {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The keys of a server record, in declaration order.
enum CatalogField {
    // The order carries meaning: it indexes field_names, slots_ and wrong_, numbers the bits of
    // the fast reader's `seen` mask, and keeps Premium to New contiguous for the boolean range
    // test in finish_record.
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
    // The count, 13, sizes the per-field arrays. Unknown shares that value and so lies one past
    // their end; it has to be filtered out before a field is used as an index.
    FieldCount,
    Unknown = FieldCount
};

// Catalog bodies run to thousands of servers, so they are decoded straight from the parser's
// events instead of through a document. The outcome matches decoding a parsed document: a syntax
// error wins over any record error, a repeated key keeps its last value, and a record's fields are
// checked in declaration order once the record is complete.
class CatalogReader {
  public:
    // Apart from parse_error, the callbacks return true whatever they find. Returning false would
    // stop the parser, and a syntax error further on could then no longer win over a bad record.
    bool null() { return scalar(Kind::Null); }
    bool boolean(bool v) {
        // Parked in a member because scalar() and value() pass on just the kind; set_field picks
        // the value up if the current field wants it.
        bool_value_ = v;
        return scalar(Kind::Bool);
    }
    bool number_integer(json::number_integer_t v) {
        int_value_ = v;
        return scalar(Kind::Int);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        // Non-negative integers arrive through this callback, so the range has to be checked
        // before the cast. 9223372036854775808 is one too large for int64: int_fits_ turns false
        // and set_field refuses it for vps_id.
        int_fits_ = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        int_value_ = static_cast<std::int64_t>(v);
        return scalar(Kind::Unsigned);
    }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Float); }
    bool string(json::string_t& v) {
        // Borrowed from the parser for the length of this callback; set_field moves the text out
        // before returning, and the pointer must not be used later.
        string_value_ = &v;
        return scalar(Kind::String);
    }
    // Part of the interface the parser expects; JSON text has no binary values.
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        // Keys inside a passed-over container must not touch field_ or servers_key_, which still
        // describe the level outside it.
        if (skipping()) return true;
        if (in_record_ && depth_ == record_depth_)
            field_ = field_index(k);
        else if (top_ == Kind::Object && depth_ == 1)
            servers_key_ = k == "servers";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Kept for result(), which looks at it before anything else; returning false ends the
        // parse.
        syntax_error_ = clean_message(e.what());
        return false;
    }

    // The bare-array reading; with `object_form`, {"servers": [...]} is taken first.
    std::expected<std::vector<Server>, std::string> result(bool object_form) {
        // The order of these tests sets which error wins: syntax first, then the first bad record
        // of a bare array, then the shape of the whole text. The stored list and messages are
        // moved out, so call this once.
        if (syntax_error_) return std::unexpected(std::move(*syntax_error_));
        if (top_ == Kind::Array) {
            if (list_error_) return std::unexpected(std::move(*list_error_));
            return std::move(servers_);
        }
        // A bad record in the object form is not reported in its own words. The text falls through
        // to the array reading and ends as "invalid type: map, expected a sequence", the same as
        // an object without a "servers" array.
        if (object_form && top_ == Kind::Object && servers_list_ && !list_error_)
            return std::move(servers_);
        return std::unexpected(std::string("invalid type: ") + type_name(top_) +
                               ", expected a sequence");
    }

  private:
    // Int and Unsigned stay apart because just the second needs the int_fits_ test; type_name
    // calls both "integer".
    enum class Kind { Null, Bool, Int, Unsigned, Float, String, Array, Object };
    using Field = CatalogField;
    // State of one field in the current record: Absent also covers null, and Wrong means the last
    // value had an unsuitable kind, which wrong_ then holds.
    enum class Slot : unsigned char { Absent, Set, Wrong };
    static constexpr const char* field_names[FieldCount] = {
        "id",   "country",     "city", "ip",   "premium",     "ovpn",  "wg",
        "xray", "shadowsocks", "new",  "flag", "server_type", "vps_id"};

    static std::string clean_message(std::string msg) {
        // Drop the library's id prefix and the echo of the input.
        if (auto close = msg.find("] ");
            msg.starts_with("[json.exception") && close != std::string::npos)
            msg.erase(0, close + 2);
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
    // Compares the key with each name in turn, case-sensitively; the position found is the enum
    // value, so field_names must keep the enum's order.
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
    // value() sees the container at its parent's depth, before the increment. If it is of no
    // interest, that parent depth becomes skip_depth_: an array in a record at depth 2 sets it to
    // 2, nested containers go to 3 and beyond, and skipping ends when close() is back at 2.
    bool open(Kind k) {
        if (!skipping() && !value(k)) skip_depth_ = depth_;
        ++depth_;
        return true;
    }
    bool close() {
        // Decremented first, so below this line depth_ is the parent's depth and depth_ + 1 is the
        // level that has just ended.
        --depth_;
        if (skipping()) {
            if (depth_ == skip_depth_) skip_depth_ = -1;
            return true;
        }
        if (in_record_ && depth_ + 1 == record_depth_) {
            // Cleared before finish_record so that what follows in the list is again read as a
            // list element, even if this record fails.
            in_record_ = false;
            finish_record();
        } else if (in_list_ && depth_ + 1 == list_depth_) {
            in_list_ = false;
        }
        return true;
    }

    // `depth` is the level at which the elements appear: 1 for a bare array, 2 for one under
    // "servers". Earlier records and their error are dropped, which is how a repeated "servers"
    // key replaces the first list.
    void start_list(int depth) {
        in_list_ = true;
        list_depth_ = depth;
        servers_.clear();
        list_error_.reset();
    }
    void list_fail(std::string msg) {
        // Later failures are ignored, so the message belongs to the earliest bad record.
        if (!list_error_) list_error_ = std::move(msg);
    }

    // One value at the current position; false when a container opened here is of no interest.
    bool value(Kind k) {
        // The outermost value. A scalar here is just noted in top_, for result() to name in its
        // error.
        if (depth_ == 0) {
            top_ = k;
            if (k == Kind::Array) start_list(1);
            return k == Kind::Array || k == Kind::Object;
        }
        // Returning false makes open() pass over a container given as a field's value. set_field
        // has by then marked a known field as Wrong, while an unknown key may hold anything.
        if (in_record_ && depth_ == record_depth_) {
            set_field(k);
            return false;
        }
        if (in_list_ && depth_ == list_depth_) {
            if (list_error_) return false;  // only the first bad record counts
            if (k != Kind::Object) {
                list_fail(std::string("invalid type: ") + type_name(k) +
                          ", expected struct Server");
                return false;
            }
            // The record's keys arrive one level below the list, hence depth_ + 1. Both the record
            // and its slots are reset here, so nothing carries over from the previous server.
            in_record_ = true;
            record_depth_ = depth_ + 1;
            record_ = Server{};
            slots_.fill(Slot::Absent);
            return true;
        }
        // Reached for members of the outer object; servers_key_ was set by the key just before
        // this value.
        if (top_ == Kind::Object && depth_ == 1 && servers_key_) {
            // A repeated "servers" key replaces the earlier one.
            servers_list_ = k == Kind::Array;
            // If a later "servers" holds something other than an array, servers_list_ turns false
            // and result() refuses the text, although servers_ still holds the earlier records.
            if (servers_list_) start_list(2);
            return servers_list_;
        }
        return false;
    }

    // Stores one value into record_ and notes in slots_ how that went. Since a repeated key passes
    // through here again, the last value decides both the content and the slot, even after an
    // earlier wrong one.
    void set_field(Kind k) {
        if (field_ == Unknown) return;
        Slot& slot = slots_[field_];
        // Null takes back an earlier value: {"city":"A","city":null} leaves "A" in record_ but the
        // slot Absent, and finish_record then clears the city.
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
                // The optional is filled before the kind is known. A wrong kind leaves it engaged,
                // but the record is then refused, and a later null has finish_record reset it.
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
            // Neither a text nor a flag; the integer branch below handles it.
            case VpsId:
                break;
            default:
                return;
        }
        // Assumed wrong until one of the branches below finds the kind that fits the field.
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

    // Runs once the record's closing brace is seen. Wrong kinds are looked for before absent
    // fields, so a record with a numeric "flag" and no "country" reports the flag.
    void finish_record() {
        for (int i = 0; i < FieldCount; ++i) {
            if (slots_[i] != Slot::Wrong) continue;
            // Relies on the enum order: Premium to New are the booleans, vps_id is the integer and
            // the rest are strings.
            const char* expected = i == VpsId                   ? "a signed integer in range"
                                   : (i >= Premium && i <= New) ? "a boolean"
                                                                : "a string";
            return list_fail(std::string("invalid type: ") + type_name(wrong_[i]) + ", expected " +
                             expected + " for key `" + field_names[i] + "`");
        }
        // Defaults are written out although record_ started fresh, because a value followed by
        // null for the same key has left its content behind.
        for (int i = 0; i < FieldCount; ++i) {
            if (slots_[i] == Slot::Set) continue;
            // Absent or null: the defaults.
            switch (i) {
                case Id:
                    record_.id.clear();
                    break;
                case Country:
                    // The one required field; null counts as missing, but an empty string is
                    // accepted.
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

    // Number of containers open at the moment; the top-level value is seen at 0.
    int depth_ = 0;
    int skip_depth_ = -1;  // depth of the container being passed over, or -1
    Kind top_ = Kind::Null;
    // Whether the latest key of the outer object was "servers", and below it whether the latest
    // such key held an array.
    bool servers_key_ = false;
    bool servers_list_ = false;

    bool in_list_ = false;
    int list_depth_ = 0;
    std::vector<Server> servers_;
    std::optional<std::string> list_error_;

    bool in_record_ = false;
    int record_depth_ = 0;
    // The field named by the latest key of the current record, which the next value at
    // record_depth_ belongs to.
    Field field_ = Unknown;
    Server record_;
    std::array<Slot, FieldCount> slots_{};
    std::array<Kind, FieldCount> wrong_{};

    bool bool_value_ = false;
    std::int64_t int_value_ = 0;
    bool int_fits_ = false;
    std::string* string_value_ = nullptr;

    std::optional<std::string> syntax_error_;
};

// The common case read in one pass over the bytes, several times faster than the event reader
// above. It is strict JSON and takes only what it can read without any doubt: the moment a text
// is malformed or merely unusual (a record with a wrong or repeated field, a missing country, a
// number it would have to round, a byte order mark, a lone surrogate...) it gives up and the
// event reader above decides, so both the results and the error texts stay those of that reader.
class FastCatalogReader {
  public:
    // Keeps pointers into `text`, which must outlive the reader. One object serves one read, since
    // p_ only moves forward and the list is moved out at the end.
    explicit FastCatalogReader(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    // An empty result means "undecided", not "invalid"; an empty array gives an engaged optional
    // with no servers. Records already collected when a step fails are never returned.
    std::optional<std::vector<Server>> read(bool object_form) {
        skip_ws();
        if (p_ == end_) return std::nullopt;
        bool ok = false;
        if (*p_ == '[') {
            ok = list();
        } else if (*p_ == '{' && object_form) {
            ok = top_object();
        }
        if (!ok) return std::nullopt;
        skip_ws();
        // Anything but white space after the closing bracket is left to the event reader, which
        // turns it into a syntax error.
        if (p_ != end_) return std::nullopt;
        return std::move(servers_);
    }

  private:
    // Bounds the recursion of skip_value and with it the stack used. Deeper nesting goes to the
    // event reader, which tracks depth with a counter instead of recursing here.
    static constexpr int kMaxDepth = 64;

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    // Skips white space even when the character does not match; the callers rely on that before
    // they look at the next byte.
    bool eat(char c) {
        skip_ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek(char c) {
        skip_ws();
        return p_ != end_ && *p_ == c;
    }

    // {"servers": [...], ...}: exactly one "servers" key, holding an array.
    bool top_object() {
        ++p_;
        bool seen = false;
        if (eat('}')) return false;
        std::string key;
        do {
            // After a comma another key is required, so a trailing comma as in {"a":1,} fails
            // here.
            if (!string(key)) return false;
            if (!eat(':')) return false;
            skip_ws();
            if (key == "servers") {
                // A second "servers" key needs the last-value rule, so it is left to the event
                // reader.
                if (seen || p_ == end_ || *p_ != '[') return false;
                seen = true;
                if (!list()) return false;
            } else if (!skip_value(1)) {
                return false;
            }
        } while (eat(','));
        return eat('}') && seen;
    }

    bool list() {
        ++p_;
        if (eat(']')) return true;
        // Room for every record at once (no record is shorter than {"country":""}): a growing
        // vector would copy a 10,000-server catalog several times over into fresh memory.
        std::size_t braces = 0;
        for (const char* b = p_; (b = static_cast<const char*>(
                                      std::memchr(b, '{', static_cast<std::size_t>(end_ - b))));
             ++b)
            ++braces;
        // The brace count includes nested objects and braces within strings, so it can be far too
        // high. The second bound caps it: the shortest record has 14 bytes plus a comma or the
        // closing bracket, so 3,000 remaining bytes hold at most 200 records.
        servers_.reserve(std::min(braces, static_cast<std::size_t>(end_ - p_) / 15));
        do {
            if (!peek('{')) return false;
            if (!record()) return false;
        } while (eat(','));
        return eat(']');
    }

    using Field = CatalogField;

    // Sorts by length first, so a key is compared with four names at most. It must know the same
    // names as field_names: one left out here would be skipped as unknown and its value silently
    // lost.
    static Field field(std::string_view k) {
        switch (k.size()) {
            case 2:
                if (k == "id") return Id;
                if (k == "ip") return Ip;
                if (k == "wg") return Wg;
                break;
            case 3:
                if (k == "new") return New;
                break;
            case 4:
                if (k == "city") return City;
                if (k == "ovpn") return Ovpn;
                if (k == "xray") return Xray;
                if (k == "flag") return Flag;
                break;
            case 6:
                if (k == "vps_id") return VpsId;
                break;
            case 7:
                if (k == "country") return Country;
                if (k == "premium") return Premium;
                break;
            case 11:
                if (k == "shadowsocks") return Shadowsocks;
                if (k == "server_type") return ServerType;
                break;
            default:
                break;
        }
        return Unknown;
    }

    bool record() {
        ++p_;
        // Filled in place in the vector. The reference stays valid because nothing else is
        // appended until this record is done; after a failure the half-filled entry is dropped
        // with the whole attempt.
        Server& s = servers_.emplace_back();
        unsigned seen = 0;
        bool has_country = false;
        if (!eat('}')) {
            do {
                if (!string(key_)) return false;
                if (!eat(':')) return false;
                skip_ws();
                // The code below reads *p_ directly, here and in boolean(), so the end of the text
                // has to be ruled out first.
                if (p_ == end_) return false;
                const Field f = field(key_);
                if (f == Unknown) {
                    if (!skip_value(1)) return false;
                    // In a do-while loop, continue jumps to the condition, so the comma is still
                    // consumed before the next key.
                    continue;
                }
                // One bit per field: "city" is field 2, so it sets bit 4, and a second "city"
                // finds that bit set.
                if (seen & (1u << f)) return false;  // repeated: the event reader's rules
                seen |= 1u << f;
                // The new Server keeps its default. A null country leaves has_country false, so
                // the event reader gets to report the missing field.
                if (*p_ == 'n') {  // null: the field's default
                    if (!literal("null")) return false;
                    continue;
                }
                switch (f) {
                    case Id:
                        if (!string(s.id)) return false;
                        break;
                    case Country:
                        if (!string(s.country)) return false;
                        has_country = true;
                        break;
                    case City:
                        if (!string(s.city)) return false;
                        break;
                    case Ip:
                        if (!string(s.ip.emplace())) return false;
                        break;
                    case Flag:
                        if (!string(s.flag.emplace())) return false;
                        break;
                    case ServerType:
                        if (!string(s.server_type.emplace())) return false;
                        break;
                    case Premium:
                        if (!boolean(s.premium)) return false;
                        break;
                    case Ovpn:
                        if (!boolean(s.ovpn)) return false;
                        break;
                    case Wg:
                        if (!boolean(s.wg)) return false;
                        break;
                    case Xray:
                        if (!boolean(s.xray)) return false;
                        break;
                    case Shadowsocks:
                        if (!boolean(s.shadowsocks)) return false;
                        break;
                    case New:
                        if (!boolean(s.is_new)) return false;
                        break;
                    case VpsId: {
                        std::int64_t v = 0;
                        if (!integer(v)) return false;
                        s.vps_id = v;
                        break;
                    }
                    case Unknown:
                        break;
                }
            } while (eat(','));
            if (!eat('}')) return false;
        }
        // False for {} as well: a record without a country is an error, and the event reader has
        // the wording.
        return has_country;
    }

    // Moves p_ only on a full match. What follows is not checked here; in "truex" the x makes the
    // caller's search for a comma or closing bracket fail.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // p_ must not be at the end of the text.
    bool boolean(bool& out) {
        if (*p_ == 't' && literal("true")) {
            out = true;
            return true;
        }
        if (*p_ == 'f' && literal("false")) {
            out = false;
            return true;
        }
        return false;
    }

    // A JSON number token; where its fraction and exponent start.
    bool number_token(const char*& begin, bool& integral) {
        // Leaves p_ just past the token, so the caller gets its bounds as [begin, p_). `integral`
        // turns false as soon as there is a fraction or exponent, even in 1.0 or 1e2.
        begin = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            // No digit may follow a leading zero: for 012 the token ends after the 0, and the
            // caller fails on the 1.
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        return true;
    }

    // A signed 64-bit integer written without fraction or exponent.
    bool integer(std::int64_t& out) {
        const char* begin = nullptr;
        bool integral = false;
        if (!number_token(begin, integral) || !integral) return false;
        auto [ptr, ec] = std::from_chars(begin, p_, out);
        // A value beyond 64 bits sets ec, and the event reader then refuses it with its own
        // message.
        return ec == std::errc() && ptr == p_;
    }

    // Any number the event reader takes as it is: integers of up to 18 digits, and other
    // numbers that convert to a finite double without leaving its range.
    bool skip_number() {
        const char* begin = nullptr;
        bool integral = false;
        if (!number_token(begin, integral)) return false;
        // The length includes a minus sign. Integers this short fit in 64 bits, whose largest
        // signed value has 19 digits; longer ones are left to the event reader.
        if (integral) return p_ - begin <= 18;
        // As the event reader converts it (strtod, which the floating-point std::from_chars of
        // this library would pull the maths library into every start for); a locale with
        // another decimal point only makes this give up.
        const std::string token(begin, p_);
        char* stop = nullptr;
        const double v = std::strtod(token.c_str(), &stop);
        // 1e400 becomes infinity and is refused here, so the event reader can report the range
        // error.
        return stop == token.c_str() + token.size() && std::isfinite(v);
    }

    // Passes over the value of an unknown key but still checks its syntax in full, since accepting
    // a malformed text here would hide an error the event reader reports.
    bool skip_value(int depth) {
        skip_ws();
        if (p_ == end_ || depth > kMaxDepth) return false;
        switch (*p_) {
            case '"':
                // Decoded just to check it; scratch_ is reused to spare an allocation for each
                // skipped string.
                return string(scratch_);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            case '[':
                ++p_;
                if (eat(']')) return true;
                do {
                    if (!skip_value(depth + 1)) return false;
                } while (eat(','));
                return eat(']');
            case '{':
                ++p_;
                if (eat('}')) return true;
                do {
                    skip_ws();
                    if (!string(scratch_) || !eat(':') || !skip_value(depth + 1)) return false;
                } while (eat(','));
                return eat('}');
            default:
                return skip_number();
        }
    }

    // Reads four hex digits, most significant first: 00e9 gives 0, 0, 0xE and then 0xE9. p_ moves
    // only on success, though `out` may have been changed by then.
    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int h = text::hex_digit(p_[i]);
            if (h < 0) return false;
            out = out << 4 | static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    // A string literal at p_ (after white space), decoded into `out`.
    bool string(std::string& out) {
        skip_ws();
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        // Keeps the capacity, so key_ and scratch_ soon stop allocating.
        out.clear();
        for (;;) {
            // Plain ASCII is copied a run at a time; a quote, a backslash, a control character or
            // a non-ASCII byte ends the run and is handled below.
            const char* run = p_;
            while (p_ != end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            // JSON allows control characters in strings only as escapes.
            if (c < 0x20) return false;
            if (c >= 0x80) {
                // Non-ASCII bytes are checked one code point at a time and copied unchanged;
                // malformed UTF-8 makes the reader give up.
                auto cp =
                    text::decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                if (!cp) return false;
                out.append(p_, cp->length);
                p_ += cp->length;
                continue;
            }
            // An escape.
            ++p_;
            if (p_ == end_) return false;
            char e = *p_++;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    // A low surrogate with no high one before it.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                        // 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    const char* p_;
    const char* end_;
    std::vector<Server> servers_;
    std::string key_;
    std::string scratch_;
};

std::expected<std::vector<Server>, std::string> read_catalog(std::string_view text,
                                                             bool object_form) {
    // A text the fast reader gives up on is read twice, which is the price of having one source of
    // error messages.
    if (auto fast = FastCatalogReader(text).read(object_form)) return std::move(*fast);
    return detail::read_catalog_events(text, object_form);
}

}  // namespace

namespace detail {

std::expected<std::vector<Server>, std::string> read_catalog_events(std::string_view text,
                                                                    bool object_form) {
    CatalogReader reader;
    // The returned flag is not needed: a failed parse has already left its message in the reader,
    // and result() checks for it first.
    json::sax_parse(text, &reader);
    return reader.result(object_form);
}

}  // namespace detail

// Takes a bare array only; {"servers": [...]} is an error here, and the message comes back without
// a prefix.
std::expected<std::vector<Server>, std::string> parse_server_array(std::string_view text) {
    return read_catalog(text, false);
}

// Takes both the object form and a bare array, and wraps a failure as a network error.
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
        // char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative, pass
        // the < 0x20 test and be escaped as control characters.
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

// Null and "" stay distinct: the catalog readers turn null back into an empty optional and "" into
// an engaged one.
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
    // A rough 200 bytes per server to avoid repeated growth; longer records still fit because the
    // string grows.
    out.reserve(servers.size() * 200 + 2);
    // `key` is a ready-made fragment with its comma, quotes and colon, so it is appended without
    // escaping.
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
        // Written as a plain integer, which both catalog readers accept over the full signed
        // 64-bit range.
        out += s.vps_id ? std::to_string(*s.vps_id) : std::string("null");
        out += '}';
    }
    out += ']';
    return out;
}

// Nothing here checks that a config for the wanted tunnel kind came back; select_config_item does
// that.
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
    // Read into an optional of its own so that an absent time can be told from a given one; after
    // a successful decode it becomes 0.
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
    // The decoder's error is passed on as it is, without the prefix and error type that
    // parse_vpn_config adds.
    return cached;
}

std::string serialize_cached_config(const CachedConfig& c) {
    // The ordered variant writes keys in the order they are set below. They must match the names
    // parse_cached_config reads, or a saved config would lose that part when loaded.
    ordered_json o = ordered_json::object();
    o["conf_file"] = json_decode::opt(c.conf_file);
    o["ovpn_file"] = json_decode::opt(c.ovpn_file);
    o["vless_url"] = json_decode::opt(c.vless_url);
    o["ss_url"] = json_decode::opt(c.ss_url);
    o["saved_at"] = c.saved_at;
    return json_decode::dump(o);
}

// Returns a copy of the string for `protocol`. Outside the Shadowsocks case presence is the only
// test, so an empty string is returned as it is.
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
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return std::unexpected(CoreError::internal("unknown protocol"));
}

}  // namespace corvale::core
