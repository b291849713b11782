// The header map of an HTTP request or response: keys in MIME canonical form
// ("Content-Type"), each with its list of values in the order they were added.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// The canonical form of a header key: the first letter and every letter after
// a hyphen upper case, all others lower case. A key holding a byte that is not
// a valid token character (a space, say) is returned unchanged, because there
// is no canonical form to give it.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;

  // Replaces all values under the key's canonical form with `value`.
  void Set(std::string_view key, std::string value);
  // Appends `value` under the key's canonical form.
  void Add(std::string_view key, std::string value);
  // The first value under the key's canonical form, or "".
  std::string Get(std::string_view key) const;
  // All values under the key's canonical form, or nullptr when there are none.
  const std::vector<std::string>* Values(std::string_view key) const;
  void Del(std::string_view key);
  bool Has(std::string_view key) const;

  // Stores the key exactly as given, for headers that arrive already keyed
  // by another party (the host's protocol) and must travel unchanged.
  void SetRaw(std::string key, std::vector<std::string> values);
  // The values under exactly this key, without canonicalising; nullptr when none.
  const std::vector<std::string>* RawValues(std::string_view key) const;

  const Map& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Header Clone() const { return *this; }

  bool operator==(const Header&) const = default;

 private:
  Map entries_;
};

}  // namespace platform::http
