/*
 * Opens libcurl with the dynamic loader and looks its functions up by name. Bind collects the
 * names that fail to resolve, so one error reports them together, and it calls into the library
 * only after the required slots are filled. On success the handle stays open, because the table
 * points into the mapped library.
 */
#include <dlfcn.h>

#include <string>
#include <string_view>

#include "platform/curl/bind.h"

namespace platform::curl::internal {

namespace {

// The name the package installs the run-time library under: the same ABI as
// the headers this was built with.
constexpr const char* kSoname = "libcurl.so.4";

// Fn is deduced from the slot and dlsym returns an untyped pointer, so nothing checks that the
// name belongs to the slot: a mismatched pair still compiles. A name that is not found leaves its
// slot untouched and is appended to `missing`, giving for example "curl_url, curl_url_set".
template <typename Fn>
void BindSymbol(void* handle, const char* name, Fn& slot, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return;
  }
  slot = reinterpret_cast<Fn>(symbol);
}

}  // namespace

base::Error Bind(Library& l) {
  // Kept for the life of the process: transfers may run until exit.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes unresolved symbols fail at this point rather than in the middle of a transfer.
  if (handle == nullptr) {
    // dlerror describes the latest loader failure and then clears it, so it is read once, before
    // any other loader call.
    const char* why = ::dlerror();
    return base::Error::New(std::string("cannot load libcurl: ") + (why ? why : kSoname));
  }
  std::string missing;
  BindSymbol(handle, "curl_global_init", l.global_init, missing);
  BindSymbol(handle, "curl_easy_init", l.easy_init, missing);
  BindSymbol(handle, "curl_easy_setopt", l.easy_setopt, missing);
  BindSymbol(handle, "curl_easy_getinfo", l.easy_getinfo, missing);
  BindSymbol(handle, "curl_easy_perform", l.easy_perform, missing);
  BindSymbol(handle, "curl_easy_reset", l.easy_reset, missing);
  BindSymbol(handle, "curl_easy_cleanup", l.easy_cleanup, missing);
  BindSymbol(handle, "curl_easy_strerror", l.easy_strerror, missing);
  BindSymbol(handle, "curl_multi_init", l.multi_init, missing);
  BindSymbol(handle, "curl_multi_setopt", l.multi_setopt, missing);
  BindSymbol(handle, "curl_multi_add_handle", l.multi_add_handle, missing);
  BindSymbol(handle, "curl_multi_remove_handle", l.multi_remove_handle, missing);
  BindSymbol(handle, "curl_multi_socket_action", l.multi_socket_action, missing);
  BindSymbol(handle, "curl_multi_info_read", l.multi_info_read, missing);
  BindSymbol(handle, "curl_multi_assign", l.multi_assign, missing);
  BindSymbol(handle, "curl_multi_cleanup", l.multi_cleanup, missing);
  BindSymbol(handle, "curl_share_init", l.share_init, missing);
  BindSymbol(handle, "curl_share_setopt", l.share_setopt, missing);
  BindSymbol(handle, "curl_slist_append", l.slist_append, missing);
  BindSymbol(handle, "curl_slist_free_all", l.slist_free_all, missing);
  BindSymbol(handle, "curl_url", l.url, missing);
  BindSymbol(handle, "curl_url_set", l.url_set, missing);
  BindSymbol(handle, "curl_url_get", l.url_get, missing);
  BindSymbol(handle, "curl_url_cleanup", l.url_cleanup, missing);
  BindSymbol(handle, "curl_free", l.free, missing);
  BindSymbol(handle, "curl_version_info", l.version_info, missing);
  // Slots that did resolve point into the library being closed, so after this error the table must
  // be discarded.
  if (!missing.empty()) {
    ::dlclose(handle);
    return base::Error::New("cannot load libcurl: " + std::string(kSoname) + " lacks " + missing);
  }
  const curl_version_info_data* info = l.version_info(CURLVERSION_NOW);
  // The version text starts with the TLS library's name: "OpenSSL/3.0.2" matches, "GnuTLS/3.7.3"
  // does not and the slot keeps the value it came with. A failed lookup stores null without making
  // Bind fail.
  if (info != nullptr && info->ssl_version != nullptr &&
      std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
    // libcurl's own dependency, searched through its handle.
    l.ssl_ctx_ctrl = reinterpret_cast<decltype(l.ssl_ctx_ctrl)>(::dlsym(handle, "SSL_CTX_ctrl"));
  }
  return base::Error();
}

}  // namespace platform::curl::internal
