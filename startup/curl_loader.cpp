// libcurl and the ~30 libraries behind it cost several milliseconds at every start, while status,
// disconnect and killswitch-off never make an HTTP request. The program therefore defines the
// libcurl entry points the client library uses and loads the real library on first use.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

// The function-local static makes the first call load the library exactly once, even when threads
// race to it. A failed load is remembered too: later calls return null without trying again or
// printing again. The handle is never closed, so function pointers taken from it stay valid until
// the process ends.
void* library() {
    static void* handle = [] {
        // RTLD_NOW resolves the functions libcurl needs here, so a broken dependency makes the
        // load fail instead of stopping the program at some later call. RTLD_LOCAL keeps the
        // library's symbols from resolving references in objects loaded afterwards.
        void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) std::fprintf(stderr, "cannot load libcurl: %s\n", ::dlerror());
        return h;
    }();
    return handle;
}

// Looking the name up through the library's handle finds libcurl's function, not the wrapper of
// the same name defined below. Null means either no library or no such symbol, and the wrappers
// treat both alike.
template <typename F>
F real(const char* name) {
    void* lib = library();
    return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

// The pointer type comes from curl's own declaration, so a wrapper cannot disagree with the
// header. For example, curl_multi_init looks up the string "curl_multi_init" as a CURLM* (*)().
// The static keeps the lookup to one per wrapper.
#define CORVALE_CURL_REAL(name) static const auto fn = real<decltype(&::name)>(#name)

// Every option and info value is one integer or pointer; both travel in the same register class,
// so one pointer-sized argument forwards any of them.
using VarFn = CURLcode (*)(void*, int, void*);

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    CORVALE_CURL_REAL(curl_global_init);
    return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    CORVALE_CURL_REAL(curl_easy_init);
    return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
    CORVALE_CURL_REAL(curl_easy_cleanup);
    if (fn) fn(h);
}

CURLcode curl_easy_perform(CURL* h) {
    CORVALE_CURL_REAL(curl_easy_perform);
    return fn ? fn(h) : CURLE_FAILED_INIT;
}

// A variadic argument list cannot be passed on as it is, so the one value is read out and handed
// over as a fixed third argument; a timeout of 30L arrives as a pointer-sized 30.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    static const auto fn = real<VarFn>("curl_easy_setopt");
    va_list ap;
    va_start(ap, option);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fn ? fn(h, option, arg) : CURLE_FAILED_INIT;
}

// Here the argument is the address the library writes the result to. When the library is absent
// nothing is written, so callers must check the code before reading their variable.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    static const auto fn = real<VarFn>("curl_easy_getinfo");
    va_list ap;
    va_start(ap, info);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fn ? fn(h, info, arg) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    CORVALE_CURL_REAL(curl_easy_strerror);
    return fn ? fn(code) : "libcurl not available";
}

CURLM* curl_multi_init(void) {
    CORVALE_CURL_REAL(curl_multi_init);
    return fn ? fn() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    CORVALE_CURL_REAL(curl_multi_add_handle);
    return fn ? fn(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    CORVALE_CURL_REAL(curl_multi_remove_handle);
    return fn ? fn(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
    CORVALE_CURL_REAL(curl_multi_perform);
    return fn ? fn(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms,
                          int* numfds) {
    CORVALE_CURL_REAL(curl_multi_poll);
    return fn ? fn(m, extra, n, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

// Null is also libcurl's answer for an empty queue, so a loop that drains messages simply ends;
// `left` is then untouched.
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
    CORVALE_CURL_REAL(curl_multi_info_read);
    return fn ? fn(m, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
    CORVALE_CURL_REAL(curl_multi_cleanup);
    return fn ? fn(m) : CURLM_INTERNAL_ERROR;
}

CURLSH* curl_share_init(void) {
    CORVALE_CURL_REAL(curl_share_init);
    return fn ? fn() : nullptr;
}

// VarFn returns a CURLcode, so the share interface's own result has to be cast back to its enum.
CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
    static const auto fn = real<VarFn>("curl_share_setopt");
    va_list ap;
    va_start(ap, option);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fn ? static_cast<CURLSHcode>(fn(s, option, arg)) : CURLSHE_NOT_BUILT_IN;
}

CURLSHcode curl_share_cleanup(CURLSH* s) {
    CORVALE_CURL_REAL(curl_share_cleanup);
    return fn ? fn(s) : CURLSHE_NOT_BUILT_IN;
}

// Null is libcurl's own failure value as well. The list passed in is not freed in that case and
// still belongs to the caller.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    CORVALE_CURL_REAL(curl_slist_append);
    return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    CORVALE_CURL_REAL(curl_slist_free_all);
    if (fn) fn(list);
}

}  // extern "C"
