/*
 * Sends HTTP requests with libcurl and turns the outcome into a Response or a network error.
 * Client::create sets up one Impl with the configuration and a curl share handle; each request
 * then gets its own Transfer, which setup configures, libcurl runs and finish converts. send runs
 * one Transfer and blocks until it ends, while race drives several on the calling thread and stops
 * at the first one its callback accepts. HTTP error statuses count as answers; only a failure to
 * set up or carry out the transfer becomes an error.
 */
#include "core/src/backend/http.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "common/text.hpp"

namespace corvale::core::http {

namespace {

// libcurl's global setup has to be done before other libcurl use; the once_flag lets every
// Client::create call this, also from several threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The class of a failure comes first so that callers can tell transport failures apart.
std::string describe(CURLcode code, const char* errbuf, const std::string& url) {
    std::string detail =
        errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    std::string what;
    // is_network_error decides on failover from the error text, so these class names cannot be
    // reworded freely. A timeout on url U gives "error sending request for url (U): operation
    // timed out: " followed by the detail.
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            what = "dns error";
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
            what = "connect error";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            what = "operation timed out";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            what = "connect error (TLS)";
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            what = "connection error";
            break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            what = "builder error";
            break;
        default:
            what = "request error";
            break;
    }
    return "error sending request for url (" + url + "): " + what + ": " + detail;
}

}  // namespace

// The address must stay fixed while the share handle lives, because create hands it to libcurl as
// the user pointer of the lock callbacks.
struct Client::Impl {
    ClientConfig config;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The destructor body runs before the members are destroyed, so the mutexes still exist when
    // curl_share_cleanup calls the lock functions.
    ~Impl() {
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// One transfer: the easy handle and everything it points into.
struct Transfer {
    // 64 << 20 is 67108864 bytes, 64 MiB. It limits only the reservation: a longer body, or one
    // without an announced length, is still received by growing the string.
    static constexpr curl_off_t kMaxReserve = 64 << 20;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    std::string url;

    // A catalog runs to megabytes: with the announced length the body is one allocation instead
    // of a growing string copied at every step.
    static std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // An empty body means the first chunk. The length stays -1 when the server announced none,
        // and the test for length > 0 then skips the reservation.
        if (t->body.empty()) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0 && length <= kMaxReserve)
                t->body.reserve(static_cast<std::size_t>(length));
        }
        t->body.append(data, size * count);
        // Any other count than the one received makes libcurl abort the transfer with a write
        // error.
        return size * count;
    }

    // The easy handle holds the addresses of this object and of errbuf, so a Transfer must not be
    // copied or moved; race keeps them behind unique_ptr for the same reason.
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    // Returns false only when libcurl cannot provide an easy handle.
    bool setup(const Client::Impl& impl, const Request& request) {
        easy = curl_easy_init();
        if (!easy) return false;
        url = request.url;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // The first URL may be http or https, but redirects, at most 10, are followed to https
        // only; a step down to http fails.
        if (request.follow_redirects) {
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        }
        // The limit covers the whole transfer, from name lookup to the last body byte. libcurl
        // takes 0 as no limit.
        auto timeout = request.timeout.value_or(impl.config.timeout);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        if (impl.config.ca_file)
            curl_easy_setopt(easy, CURLOPT_CAINFO, impl.config.ca_file->c_str());
        if (impl.share) curl_easy_setopt(easy, CURLOPT_SHARE, impl.share);

        // NOBODY, not a custom method name, is what tells libcurl not to wait for a body after the
        // headers.
        if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            const std::string payload = request.body.value_or("");
            // The size must be set before COPYPOSTFIELDS, or the copy would stop at the first zero
            // byte. A copy is needed because payload is gone at the end of this branch.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, payload.c_str());
            // libcurl would otherwise add a form content type and an Expect header of its own.
            headers = curl_slist_append(headers, "Expect:");
            // A name with nothing after the colon removes that header. It is added only when the
            // request brings no content type, so a JSON body keeps its own.
            if (!has_header(request, "content-type"))
                headers = curl_slist_append(headers, "Content-Type:");
        } else if (request.method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        for (const auto& h : request.headers) {
            std::string line = h.name + ": " + h.value;
            headers = curl_slist_append(headers, line.c_str());
        }
        if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        return true;
    }

    // Call it once, after the transfer has ended, as the body is moved out. A 404 is a Response
    // with status 404, left to the caller to judge.
    Result<Response> finish(CURLcode code) {
        if (code != CURLE_OK)
            return std::unexpected(CoreError::network(describe(code, errbuf.data(), url)));
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return Response{status, std::move(body)};
    }

  private:
    static bool has_header(const Request& request, std::string_view name) {
        for (const auto& h : request.headers) {
            if (text::equals_ignore_ascii_case(h.name, name)) return true;
        }
        return false;
    }
};

Result<Client> Client::create(ClientConfig config) {
    global_init();
    auto impl = std::make_shared<Impl>();
    impl->config = std::move(config);
    impl->share = curl_share_init();
    if (!impl->share) return std::unexpected(CoreError::internal("Failed to create HTTP client"));
    // The lock functions and their user pointer are set before any data is shared. impl.get()
    // stays valid because the Client takes over the shared_ptr.
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    // Each request makes a fresh easy handle, so connections, TLS sessions and DNS results can be
    // reused by a later request only through the share.
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return Client(std::move(impl));
}

const ClientConfig& Client::config() const {
    return impl_->config;
}

Result<Response> Client::send(const Request& request) const {
    Transfer t;
    if (!t.setup(*impl_, request))
        return std::unexpected(CoreError::network("error building request: out of memory"));
    return t.finish(curl_easy_perform(t.easy));
}

// Returns the index of the request whose result on_done accepts, or nullopt when none is. Results
// arrive in order of completion: if request 1 finishes first and is refused, then 2 is accepted,
// the result is 2 and request 0 is aborted without a call.
std::optional<std::size_t> Client::race(
    std::span<const Request> requests,
    const std::function<bool(std::size_t, Result<Response>)>& on_done) const {
    CURLM* multi = curl_multi_init();
    // Without a multi handle the requests run one by one in list order, and the first accepted one
    // still ends the race.
    if (!multi) {
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (on_done(i, send(requests[i]))) return i;
        return std::nullopt;
    }
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::size_t running_count = 0;
    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto t = std::make_unique<Transfer>();
        if (!t->setup(*impl_, requests[i])) {
            transfers.push_back(nullptr);
            continue;
        }
        // The index travels in the handle as a pointer-sized value, never dereferenced, to trace a
        // completion message back to its request.
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
        curl_multi_add_handle(multi, t->easy);
        transfers.push_back(std::move(t));
        ++running_count;
    }
    // Requests that failed in setup are reported before libcurl runs the others, so on_done hears
    // of them too.
    for (std::size_t i = 0; i < requests.size() && !winner; ++i) {
        if (!transfers[i] && on_done(i, std::unexpected(CoreError::network(
                                            "error building request: out of memory"))))
            winner = i;
    }
    while (!winner && running_count > 0) {
        int still = 0;
        // perform does what is possible without waiting; an error here ends the race with no
        // winner.
        if (curl_multi_perform(multi, &still) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            char* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            auto index = reinterpret_cast<std::size_t>(priv);
            // Read the result before removing the handle, since removal makes msg invalid.
            CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi, msg->easy_handle);
            --running_count;
            if (on_done(index, transfers[index]->finish(code))) {
                winner = index;
                break;
            }
        }
        if (winner || running_count == 0) break;
        // Sleeps until a socket has activity, at most 100 ms, instead of spinning on perform.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // Abandon the losers: removing a handle aborts its transfer.
    for (auto& t : transfers)
        if (t) curl_multi_remove_handle(multi, t->easy);
    // Easy handles are destroyed after leaving the multi handle and before it is cleaned up, the
    // order libcurl asks for.
    transfers.clear();
    curl_multi_cleanup(multi);
    return winner;
}

// Gives code and reason, such as "404 Not Found". The texts are fixed, as the server's own reason
// is not kept; an unlisted code such as 599 gets a placeholder after the number.
std::string status_text(long code) {
    const char* reason = nullptr;
    switch (code) {
        case 100:
            reason = "Continue";
            break;
        case 101:
            reason = "Switching Protocols";
            break;
        case 102:
            reason = "Processing";
            break;
        case 200:
            reason = "OK";
            break;
        case 201:
            reason = "Created";
            break;
        case 202:
            reason = "Accepted";
            break;
        case 203:
            reason = "Non Authoritative Information";
            break;
        case 204:
            reason = "No Content";
            break;
        case 205:
            reason = "Reset Content";
            break;
        case 206:
            reason = "Partial Content";
            break;
        case 207:
            reason = "Multi-Status";
            break;
        case 208:
            reason = "Already Reported";
            break;
        case 226:
            reason = "IM Used";
            break;
        case 300:
            reason = "Multiple Choices";
            break;
        case 301:
            reason = "Moved Permanently";
            break;
        case 302:
            reason = "Found";
            break;
        case 303:
            reason = "See Other";
            break;
        case 304:
            reason = "Not Modified";
            break;
        case 305:
            reason = "Use Proxy";
            break;
        case 307:
            reason = "Temporary Redirect";
            break;
        case 308:
            reason = "Permanent Redirect";
            break;
        case 400:
            reason = "Bad Request";
            break;
        case 401:
            reason = "Unauthorized";
            break;
        case 402:
            reason = "Payment Required";
            break;
        case 403:
            reason = "Forbidden";
            break;
        case 404:
            reason = "Not Found";
            break;
        case 405:
            reason = "Method Not Allowed";
            break;
        case 406:
            reason = "Not Acceptable";
            break;
        case 407:
            reason = "Proxy Authentication Required";
            break;
        case 408:
            reason = "Request Timeout";
            break;
        case 409:
            reason = "Conflict";
            break;
        case 410:
            reason = "Gone";
            break;
        case 411:
            reason = "Length Required";
            break;
        case 412:
            reason = "Precondition Failed";
            break;
        case 413:
            reason = "Payload Too Large";
            break;
        case 414:
            reason = "URI Too Long";
            break;
        case 415:
            reason = "Unsupported Media Type";
            break;
        case 416:
            reason = "Range Not Satisfiable";
            break;
        case 417:
            reason = "Expectation Failed";
            break;
        case 418:
            reason = "I'm a teapot";
            break;
        case 421:
            reason = "Misdirected Request";
            break;
        case 422:
            reason = "Unprocessable Entity";
            break;
        case 423:
            reason = "Locked";
            break;
        case 424:
            reason = "Failed Dependency";
            break;
        case 426:
            reason = "Upgrade Required";
            break;
        case 428:
            reason = "Precondition Required";
            break;
        case 429:
            reason = "Too Many Requests";
            break;
        case 431:
            reason = "Request Header Fields Too Large";
            break;
        case 451:
            reason = "Unavailable For Legal Reasons";
            break;
        case 500:
            reason = "Internal Server Error";
            break;
        case 501:
            reason = "Not Implemented";
            break;
        case 502:
            reason = "Bad Gateway";
            break;
        case 503:
            reason = "Service Unavailable";
            break;
        case 504:
            reason = "Gateway Timeout";
            break;
        case 505:
            reason = "HTTP Version Not Supported";
            break;
        case 506:
            reason = "Variant Also Negotiates";
            break;
        case 507:
            reason = "Insufficient Storage";
            break;
        case 508:
            reason = "Loop Detected";
            break;
        case 510:
            reason = "Not Extended";
            break;
        case 511:
            reason = "Network Authentication Required";
            break;
        default:
            break;
    }
    std::string out = std::to_string(code);
    out += ' ';
    out += reason ? reason : "<unknown status code>";
    return out;
}

// Shares the network kind with failures from finish, but its text names a decoding fault, which is
// what lets is_network_error tell the two apart.
CoreError decode_error(std::string_view detail) {
    return CoreError::network("error decoding response body: " + std::string(detail));
}

}  // namespace corvale::core::http
