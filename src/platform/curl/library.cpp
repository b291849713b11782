/*
 * Loads the function table on demand and publishes it to all threads. An attempt is built
 * privately by LoadOnce, and a pointer to it is stored only if it succeeded, so a failure leaves
 * no state behind in these globals.
 */
#include "platform/curl/library.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/curl/bind.h"

namespace platform::curl {

namespace {

struct LoadResult {
  // Zeroed, so an optional slot that Bind leaves alone reads as null.
  Library library{};
  base::Error error;
};

LoadResult LoadOnce() {
  LoadResult out;
  Library& l = out.library;
  if (base::Error err = internal::Bind(l); err) {
    out.error = err;
    return out;
  }
  const curl_version_info_data* info = l.version_info(CURLVERSION_NOW);
  // The version is packed one byte per part: 0x075700 is 7, 0x57 = 87, 0. It is checked before
  // global_init so that a library that is too old is not initialised.
  if (info == nullptr || info->version_num < kMinimumVersion) {
    out.error = base::Error::New(std::string("cannot load libcurl: version ") +
                                 (info != nullptr && info->version ? info->version : "unknown") +
                                 " is older than 7.87.0");
    return out;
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
  // Another thread may have finished loading while this one waited for the lock.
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

// Load must have succeeded first; until then the pointer dereferenced here is null.
const Library& Loaded() { return *ready.load(std::memory_order_acquire); }

}  // namespace platform::curl
