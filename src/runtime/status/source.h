// Where the fault behind a failed call lies: in the plugin itself or in
// something it depends on (a remote service, the network, a cancelled call).
// The host uses this to tell its users whose problem an error is.
#pragma once

#include <string>
#include <string_view>

namespace runtime::status {

class Source {
 public:
  // The empty text: not valid, and read as "plugin".
  Source() = default;
  Source(std::string text) : text_(std::move(text)) {}
  Source(std::string_view text) : text_(text) {}
  Source(const char* text) : text_(text) {}

  // True for exactly "plugin" and "downstream" (case matters).
  bool IsValid() const;
  // The text when valid, otherwise "plugin": an unknown origin is blamed on
  // the plugin rather than on a dependency.
  std::string String() const;
  // The text as given, valid or not.
  const std::string& text() const { return text_; }

  friend bool operator==(const Source&, const Source&) = default;

 private:
  std::string text_;
};

inline const Source SourcePlugin{"plugin"};
inline const Source SourceDownstream{"downstream"};
// The source of a call until something says otherwise.
inline const Source DefaultSource = SourcePlugin;

}  // namespace runtime::status
