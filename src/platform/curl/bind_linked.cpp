/*
 * Fills the function table from symbols the linker has already resolved, so a missing libcurl
 * function stops the build instead of surfacing at run time. Bind therefore has no failure path
 * here, and its caller still checks version and initialises.
 */
#include <openssl/ssl.h>

#include "platform/curl/bind.h"

namespace platform::curl::internal {

// libcurl and OpenSSL are part of the executable: the table holds their
// functions' own addresses.
base::Error Bind(Library& l) {
  l.global_init = &curl_global_init;
  l.easy_init = &curl_easy_init;
  l.easy_setopt = &curl_easy_setopt;
  l.easy_getinfo = &curl_easy_getinfo;
  l.easy_perform = &curl_easy_perform;
  l.easy_reset = &curl_easy_reset;
  l.easy_cleanup = &curl_easy_cleanup;
  l.easy_strerror = &curl_easy_strerror;
  l.multi_init = &curl_multi_init;
  l.multi_setopt = &curl_multi_setopt;
  l.multi_add_handle = &curl_multi_add_handle;
  l.multi_remove_handle = &curl_multi_remove_handle;
  l.multi_socket_action = &curl_multi_socket_action;
  l.multi_info_read = &curl_multi_info_read;
  l.multi_assign = &curl_multi_assign;
  l.multi_cleanup = &curl_multi_cleanup;
  l.share_init = &curl_share_init;
  l.share_setopt = &curl_share_setopt;
  l.slist_append = &curl_slist_append;
  l.slist_free_all = &curl_slist_free_all;
  l.url = &curl_url;
  l.url_set = &curl_url_set;
  l.url_get = &curl_url_get;
  l.url_cleanup = &curl_url_cleanup;
  l.free = &curl_free;
  l.version_info = &curl_version_info;
  // The slot takes the context as void* where OpenSSL declares SSL_CTX*, hence the cast. The curl
  // slots above need none, so the compiler checks their signatures.
  l.ssl_ctx_ctrl = reinterpret_cast<decltype(l.ssl_ctx_ctrl)>(&SSL_CTX_ctrl);
  return base::Error();
}

}  // namespace platform::curl::internal
