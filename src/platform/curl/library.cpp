#include "platform/curl/library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::curl {

namespace {

// The name the package installs the run-time library under: the same ABI as
// the headers this was built with.
constexpr const char* kSoname = "libcurl.so.4";

struct LoadResult {
  Library library{};
  base::Error error;
};

template <typename Fn>
bool Bind(void* handle, const char* name, Fn& slot, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

LoadResult LoadOnce() {
  LoadResult out;
  // Kept for the life of the process: transfers may run until exit.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error = base::Error::New(std::string("cannot load libcurl: ") + (why ? why : kSoname));
    return out;
  }
  Library& l = out.library;
  std::string missing;
  Bind(handle, "curl_global_init", l.global_init, missing);
  Bind(handle, "curl_easy_init", l.easy_init, missing);
  Bind(handle, "curl_easy_setopt", l.easy_setopt, missing);
  Bind(handle, "curl_easy_getinfo", l.easy_getinfo, missing);
  Bind(handle, "curl_easy_perform", l.easy_perform, missing);
  Bind(handle, "curl_easy_reset", l.easy_reset, missing);
  Bind(handle, "curl_easy_cleanup", l.easy_cleanup, missing);
  Bind(handle, "curl_easy_strerror", l.easy_strerror, missing);
  Bind(handle, "curl_multi_init", l.multi_init, missing);
  Bind(handle, "curl_multi_setopt", l.multi_setopt, missing);
  Bind(handle, "curl_multi_add_handle", l.multi_add_handle, missing);
  Bind(handle, "curl_multi_remove_handle", l.multi_remove_handle, missing);
  Bind(handle, "curl_multi_socket_action", l.multi_socket_action, missing);
  Bind(handle, "curl_multi_info_read", l.multi_info_read, missing);
  Bind(handle, "curl_multi_assign", l.multi_assign, missing);
  Bind(handle, "curl_multi_cleanup", l.multi_cleanup, missing);
  Bind(handle, "curl_share_init", l.share_init, missing);
  Bind(handle, "curl_share_setopt", l.share_setopt, missing);
  Bind(handle, "curl_slist_append", l.slist_append, missing);
  Bind(handle, "curl_slist_free_all", l.slist_free_all, missing);
  Bind(handle, "curl_url", l.url, missing);
  Bind(handle, "curl_url_set", l.url_set, missing);
  Bind(handle, "curl_url_get", l.url_get, missing);
  Bind(handle, "curl_url_cleanup", l.url_cleanup, missing);
  Bind(handle, "curl_free", l.free, missing);
  Bind(handle, "curl_version_info", l.version_info, missing);
  if (!missing.empty()) {
    out.error =
        base::Error::New("cannot load libcurl: " + std::string(kSoname) + " lacks " + missing);
    ::dlclose(handle);
    return out;
  }
  const curl_version_info_data* info = l.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kMinimumVersion) {
    out.error = base::Error::New(std::string("cannot load libcurl: version ") +
                                 (info != nullptr && info->version ? info->version : "unknown") +
                                 " is older than 7.87.0");
    ::dlclose(handle);
    return out;
  }
  if (info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
    // libcurl's own dependency, searched through its handle.
    l.ssl_ctx_ctrl = reinterpret_cast<decltype(l.ssl_ctx_ctrl)>(::dlsym(handle, "SSL_CTX_ctrl"));
  }
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    out.error = base::Error::New("cannot initialise libcurl");
  }
  return out;
}

std::mutex load_mu;
const LoadResult* loaded = nullptr;  // lives until exit once set
std::atomic<const Library*> ready{nullptr};

}  // namespace

base::Result<const Library*> Load() {
  if (const Library* l = ready.load(std::memory_order_acquire)) return l;
  std::lock_guard lock(load_mu);
  if (loaded == nullptr) {
    auto* attempt = new LoadResult(LoadOnce());
    if (attempt->error) {
      base::Error err = attempt->error;
      delete attempt;
      return base::Fail(err);
    }
    loaded = attempt;
    ready.store(&loaded->library, std::memory_order_release);
  }
  return &loaded->library;
}

const Library& Loaded() { return *ready.load(std::memory_order_acquire); }

}  // namespace platform::curl
