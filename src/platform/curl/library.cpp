#include "platform/curl/library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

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
  if (!missing.empty()) {
    out.error =
        base::Error::New("cannot load libcurl: " + std::string(kSoname) + " lacks " + missing);
    return out;
  }
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    out.error = base::Error::New("cannot initialise libcurl");
  }
  return out;
}

const LoadResult& Once() {
  static const LoadResult* loaded = new LoadResult(LoadOnce());  // lives until exit
  return *loaded;
}

}  // namespace

base::Result<const Library*> Load() {
  const LoadResult& loaded = Once();
  if (loaded.error) return base::Fail(loaded.error);
  return &loaded.library;
}

const Library& Loaded() { return Once().library; }

}  // namespace platform::curl
