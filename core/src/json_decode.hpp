// Strict JSON decoding helpers for the client library's records. Internal: include only from .cpp
// files, so nlohmann stays out of the public headers.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_type.hpp"

namespace corvale::core::json_decode {

using json = nlohmann::json;

// Parses a whole document; only whitespace may follow the value.
inline std::expected<json, std::string> parse(std::string_view text) {
    // nlohmann reports bad input by throwing; callers of this helper get the text as an error
    // value instead.
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        std::string msg = e.what();
        // Drop the library's id prefix and the echo of the input.
        if (auto close = msg.find("] ");
            msg.starts_with("[json.exception") && close != std::string::npos)
            msg.erase(0, close + 2);
        if (auto last = msg.find("; last read"); last != std::string::npos) msg.erase(last);
        return std::unexpected(msg);
    }
}

// Reads the keys of one object, remembering the first problem.
class Reader {
  public:
    // Keeps a reference to `value`, which must outlive the Reader. For anything but an object the
    // error is set at once, and the reads that follow do nothing, so a chain of calls needs just
    // one ok() check at its end.
    explicit Reader(const json& value, std::string what = "an object") : value_(value) {
        if (!value.is_object())
            fail(std::string("invalid type: ") + json_type_name(value) + ", expected " + what);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Absent and null both leave `out` empty.
    Reader& opt_string(const char* key, std::optional<std::string>& out) {
        if (const json* v = member(key)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                wrong(key, *v, "a string");
        }
        return *this;
    }
    Reader& opt_bool(const char* key, std::optional<bool>& out) {
        if (const json* v = member(key)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                wrong(key, *v, "a boolean");
        }
        return *this;
    }
    template <typename Int>
    Reader& opt_int(const char* key, std::optional<Int>& out) {
        if (const json* v = member(key)) {
            // A number that does not fit Int is an error, not a clipped value.
            if (auto n = as_int<Int>(*v))
                out = *n;
            else
                wrong(key, *v,
                      std::is_signed_v<Int> ? "a signed integer in range"
                                            : "an unsigned integer in range");
        }
        return *this;
    }
    Reader& opt_string_list(const char* key, std::optional<std::vector<std::string>>& out) {
        if (const json* v = member(key)) {
            if (!v->is_array()) return wrong(key, *v, "a sequence of strings");
            // Collected apart and moved over at the end, so a bad item never leaves `out` half
            // filled. A null inside the list counts as a bad item, unlike a null in place of the
            // list.
            std::vector<std::string> items;
            for (const auto& item : *v) {
                if (!item.is_string()) return wrong(key, item, "a string");
                items.push_back(item.get<std::string>());
            }
            out = std::move(items);
        }
        return *this;
    }
    Reader& req_string(const char* key, std::string& out) {
        std::optional<std::string> v;
        // Checked before the read because opt_string treats a missing key and a null alike, while
        // here each gets its own message. `out` is left as it was on failure.
        if (ok() && !value_.contains(key)) return fail(std::string("missing field `") + key + "`");
        opt_string(key, v);
        if (ok() && !v)
            return fail(std::string("invalid type: null, expected a string for key `") + key + "`");
        if (v) out = std::move(*v);
        return *this;
    }

  private:
    // Gives nullptr after an earlier error, for a missing key and for null, so one test in the
    // callers covers all three.
    const json* member(const char* key) {
        if (!ok()) return nullptr;
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    Reader& wrong(const char* key, const json& v, const char* expected) {
        return fail(std::string("invalid type: ") + json_type_name(v) + ", expected " + expected +
                    " for key `" + key + "`");
    }
    Reader& fail(std::string msg) {
        // The first problem wins. The message must not be empty, since ok() takes an empty text to
        // mean success.
        if (error_.empty()) error_ = std::move(msg);
        return *this;
    }
    template <typename Int>
    static std::optional<Int> as_int(const json& v) {
        // Must come before the signed test, as is_number_integer() is true for unsigned values
        // too. Parsed numbers without a minus sign are stored as unsigned. For a 16-bit unsigned
        // Int, 65535 passes and 70000 does not; -1 goes to the branch below and fails `n >= 0`. A
        // fraction such as 1.5 matches neither branch.
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                return static_cast<Int>(n);
        } else if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if constexpr (std::is_signed_v<Int>) {
                if (n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max())
                    return static_cast<Int>(n);
            } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<Int>::max()) {
                return static_cast<Int>(n);
            }
        }
        return std::nullopt;
    }

    const json& value_;
    std::string error_;
};

// One document holding one object, decoded into a T by `fill(reader, value)`; the error is the
// parser's or the reader's text.
template <typename T, typename Fill>
std::expected<T, std::string> read_object(std::string_view text, const char* what, Fill&& fill) {
    // `doc` lives until the function returns, which keeps the reader's reference valid while
    // `fill` runs. `fill` needs no error handling of its own: if any read failed, the partly
    // filled value is dropped.
    auto doc = parse(text);
    if (!doc) return std::unexpected(doc.error());
    T value{};
    Reader reader(*doc, what);
    fill(reader, value);
    if (!reader.ok()) return std::unexpected(reader.error());
    return value;
}

// Strings or null.
inline nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    // An empty optional becomes an explicit null, which opt_string reads back as empty.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Compact text; invalid UTF-8 is replaced rather than throwing.
inline std::string dump(const nlohmann::ordered_json& v) {
    // The indent of -1 puts everything on one line; `false` leaves non-ASCII characters unescaped.
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvale::core::json_decode
