/*
 * Stores the server list and the tunnel configurations as files and reads them back on request. A
 * configuration is saved with its time and refused once it is too old, while the list is returned
 * whatever its age. Saving logs its failures and returns nothing; loading gives an empty optional
 * for a missing or unparsable file. No lock is taken here, so callers must put a list write and a
 * later read in order themselves.
 */
#include "core/src/catalog/cert_cache.hpp"

#include <fcntl.h>
#include <locale.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cwctype>

#include "common/log.hpp"

namespace corvale::core {

namespace {

constinit const corvale::log::Logger logger{"corvale_core::vpn::cert_cache"};

// Decodes one UTF-8 sequence; nullopt (advancing one byte) when it is malformed.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0xA9 fits no case and gets 0. The caller must pass i below
    // s.size().
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return std::nullopt;
    }
    // Keeps the payload bits of the first byte; the loop adds six from each further byte. For C3
    // A9, 0x03 shifted by 6 and joined with 0x29 gives U+00E9.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c >> 6) != 0x2) {
            // Skips one byte only, because the byte that broke the sequence may itself start a
            // character.
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    // Unicode classes come from the C.UTF-8 locale, independent of the user's locale.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without that locale a non-ASCII character counts as no letter, and file_name writes it as
    // "_".
    if (!utf8) return false;
    return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Whether the file holds exactly `text`, read a piece at a time.
bool file_holds(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) == text.size();
    std::array<char, 16384> buf;
    std::size_t at = 0;
    while (same) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file is a match only when all of the text was compared; the file may have
            // shrunk since fstat.
            same = n == 0 && at == text.size();
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        // The length test comes first, so a file that grew after fstat ends the loop as different.
        same = at + got <= text.size() && text.compare(at, got, buf.data(), got) == 0;
        at += got;
    }
    ::close(fd);
    return same;
}

}  // namespace

std::string CertCache::file_name(TunnelProtocol protocol, std::string_view server_id) {
    std::string out(premium_segment(protocol));
    out += '_';
    std::size_t i = 0;
    while (i < server_id.size()) {
        std::size_t start = i;
        auto cp = next_code_point(server_id, i);
        // Kept characters are copied as their original bytes. The id "us.1/é" becomes "us_1_é",
        // and a malformed byte gives one "_".
        if (cp && (*cp == U'-' || is_alphanumeric(*cp)))
            out.append(server_id.substr(start, i - start));
        else
            out += '_';
    }
    out += ".json";
    return out;
}

std::uint64_t CertCache::now() const {
    if (settings_.now) return settings_.now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

void CertCache::save_config(TunnelProtocol protocol, const std::string& server_id,
                            const VpnConfigResponse& config) const {
    auto dir = paths_.cert_cache_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
        logger->warn("Failed to create cert cache dir: {}", ec.message());
        return;
    }
    ::chmod(dir->c_str(), 0700);
    CachedConfig entry{config.conf_file, config.ovpn_file, config.vless_url, config.ss_url, now()};
    auto written = write_file_atomic(*dir / file_name(protocol, server_id),
                                     serialize_cached_config(entry), 0600);
    if (!written) {
        logger->warn("Failed to write cert cache: {}", written.error());
        return;
    }
    logger->info("Cached VPN config: {}/{}", premium_segment(protocol), server_id);
}

std::optional<CachedConfig> CertCache::load_config(TunnelProtocol protocol,
                                                   const std::string& server_id) const {
    auto dir = paths_.cert_cache_dir();
    if (!dir) return std::nullopt;
    auto path = *dir / file_name(protocol, server_id);
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto entry = parse_cached_config(*text);
    if (!entry) return std::nullopt;
    // An entry with time 0 skips the age test and does not expire.
    if (entry->saved_at != 0) {
        std::uint64_t t = now();
        // If the clock went back, say saved at 1000 and now 900, the age is 0; plain subtraction
        // would wrap and expire the entry.
        std::uint64_t age = t > entry->saved_at ? t - entry->saved_at : 0;
        // With the default limit an age of 172800 is still accepted and 172801 is not. The entry
        // is refused even if its removal fails.
        if (age > settings_.max_age_seconds) {
            logger->info("Cached VPN config expired: {}/{}", premium_segment(protocol), server_id);
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return std::nullopt;
        }
    }
    logger->info("Loaded cached VPN config: {}/{}", premium_segment(protocol), server_id);
    return std::move(*entry);
}

void CertCache::save_servers(const std::vector<Server>& servers) const {
    write_servers(serialize_servers(servers));
}

void CertCache::write_servers(const std::string& text) const {
    auto path = paths_.servers_cache_file();
    if (!path) return;
    // The catalog seldom changes between two commands, and a whole new file costs a flush to the
    // disk that can take longer than the request itself; a file that already holds these very
    // bytes is the cache as it would be written.
    if (file_holds(*path, text)) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    auto written = write_file_atomic(*path, text, 0666);
    if (!written) logger->warn("Failed to cache server list: {}", written.error());
}

std::optional<std::int64_t> CertCache::servers_saved_at() const {
    auto path = paths_.servers_cache_file();
    if (!path) return std::nullopt;
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    // write_servers leaves an identical file alone, so this is when the file was last replaced,
    // not when the list was last fetched.
    return static_cast<std::int64_t>(st.st_mtime);
}

std::optional<std::vector<Server>> CertCache::load_servers() const {
    auto path = paths_.servers_cache_file();
    if (!path) return std::nullopt;
    auto text = read_file(*path);
    if (!text) return std::nullopt;
    auto list = parse_server_array(*text);
    if (!list) return std::nullopt;
    return std::move(*list);
}

}  // namespace corvale::core
