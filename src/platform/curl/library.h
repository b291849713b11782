// libcurl, loaded on first use rather than at start. The library pulls in
// some thirty others (Kerberos, LDAP, two TLS stacks, compression, IDN),
// which the dynamic loader would otherwise map and relocate at every start:
// development mode never makes an HTTP request, and a plugin makes its first
// one only when the host asks for AWS resources.
//
// Call sites use the function table instead of the library's functions:
// `const Library& c = *loaded;` then `c.easy_setopt(h, CURLOPT_URL, url)`.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace platform::curl {

struct Library {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t fd, int ev_bitmask,
                                   int* running_handles);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* msgs_in_queue);
  CURLMcode (*multi_assign)(CURLM* multi, curl_socket_t fd, void* socketp);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*url_cleanup)(CURLU* url);
  void (*free)(void* p);
  curl_version_info_data* (*version_info)(CURLversion stamp);
  // OpenSSL's SSL_CTX_ctrl from the TLS library libcurl was built with, when
  // that is OpenSSL; null otherwise.
  long (*ssl_ctx_ctrl)(void* ctx, int cmd, long larg, void* parg);
};

// The oldest libcurl the transport works with: CURLOPT_PROTOCOLS_STR (7.85)
// and the multi interface's CA store cache (7.87).
constexpr unsigned kMinimumVersion = 0x075700;  // 7.87.0

// The library, loaded and globally initialised once (thread-safe); an error
// naming what is missing or too old when it cannot be used. A failed load is
// tried again by the next call (it may have failed for want of descriptors or
// memory); once loaded, later calls return the same table.
base::Result<const Library*> Load();

// The table, for code that only runs after Load succeeded.
const Library& Loaded();

}  // namespace platform::curl
