/*
 * Stores header values in a map whose lookups compare keys exactly. Case-insensitive access comes
 * from canonicalising the key before it reaches the map; the raw methods skip that step.
 */
#include "platform/http/header.h"

#include <utility>

#include "platform/http/token.h"

namespace platform::http {

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // A hyphen makes the next letter upper case, so "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view key, std::string value) {
  auto& values = entries_[CanonicalHeaderKey(key)];
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  entries_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

std::string Header::Get(std::string_view key) const {
  const auto* values = Values(key);
  // front() is valid because RawValues reports an empty list as nullptr.
  return values == nullptr ? std::string() : values->front();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  return RawValues(CanonicalHeaderKey(key));
}

void Header::Del(std::string_view key) { entries_.erase(CanonicalHeaderKey(key)); }

bool Header::Has(std::string_view key) const { return Values(key) != nullptr; }

// Replaces any list under the same exact key. A key stored as "content-type" is not found by Get,
// Has or Del, which look for "Content-Type"; RawValues finds it.
void Header::SetRaw(std::string key, std::vector<std::string> values) {
  entries_[std::move(key)] = std::move(values);
}

const std::vector<std::string>* Header::RawValues(std::string_view key) const {
  auto it = entries_.find(std::string(key));
  if (it == entries_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

}  // namespace platform::http
