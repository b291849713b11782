// libcurl's handles as owned values for the AWS transport, and the pool of
// transfer handles that finished requests leave for the next ones.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/curl/library.h"

namespace platform::aws {

// libcurl's functions; every use follows the transport's successful Load.
inline const curl::Library& C() { return curl::Loaded(); }

struct CurlEasyDeleter {
  void operator()(CURL* h) const { C().easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { C().slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Transfer handles of finished requests, kept for the next ones. A handle
// holds no connection of its own: connections live in the loops' multi
// handles and are reused from there.
class HandlePool {
 public:
  CurlEasy Take();
  void Give(CurlEasy h);
  size_t Idle();
  // Keeps at most `keep` idle handles. The handles a burst leaves behind are
  // scattered over the heap its transfers freed, and hold its pages.
  void Trim(size_t keep);

 private:
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<CurlEasy> idle_;
};

}  // namespace platform::aws
