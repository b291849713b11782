/*
 * Parses the INI text of the shared files into sections and merges two parsed files into one set
 * of profiles. ParseIni walks the text once, line by line, and remembers the current section and
 * its last key, since the meaning of an indented line depends on what came before it.
 * MergeSharedFiles then sorts sections by name prefix and lays the credentials over the config.
 * Profile and Get look up the merged result.
 */
#include "platform/aws/shared_config.h"

#include "base/format.h"
#include "base/strings.h"

namespace platform::aws {

namespace {

// Drops a comment that starts at a '#' or ';' preceded by white space.
std::string_view StripInlineComment(std::string_view s) {
  // Starts at 1 because a marker needs white space before it: "a #b" becomes "a", while "a#b" and
  // a value that begins with '#' stay whole.
  for (size_t i = 1; i < s.size(); ++i) {
    if ((s[i] == '#' || s[i] == ';') && (s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return base::TrimSpace(s.substr(0, i));
    }
  }
  return s;
}

}  // namespace

// The first malformed line ends the parse with an error that carries its number, and no partial
// result is returned. A key that comes twice in a section keeps its later value.
base::Result<IniFile> ParseIni(std::string_view text, std::string_view path) {
  IniFile file;
  IniSection* section = nullptr;
  std::string last_key;          // key of the last property line of the section
  bool last_key_nested = false;  // "key =" with an empty value opens a nested block
  int line_no = 0;
  auto fail = [&](std::string_view what) {
    return base::Fail(
        base::Errorf("failed to parse shared config file %s, line %d: %s", path, line_no, what));
  };
  for (const auto& raw_line : base::Split(text, '\n')) {
    ++line_no;
    std::string_view raw = raw_line;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = base::TrimSpace(raw);
    // Skipped lines leave last_key alone, so a blank or comment line does not end a nested block
    // or a multi-line value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    bool indented = raw[0] == ' ' || raw[0] == '\t';

    if (line[0] == '[') {
      line = StripInlineComment(line);
      if (line.size() < 2 || line.back() != ']') return fail("section header without ']'");
      std::string name(base::TrimSpace(line.substr(1, line.size() - 2)));
      if (name.empty()) return fail("empty section name");
      // A repeated header reopens the same section and adds to it. The pointer stays valid as more
      // sections arrive because std::map does not move its elements.
      section = &file.sections[name];
      last_key.clear();
      last_key_nested = false;
      continue;
    }
    if (section == nullptr) return fail("property outside of a section");

    // Right after a header there is no last key, so an indented line there falls through and is
    // read as an ordinary property.
    if (indented && !last_key.empty()) {
      auto eq = line.find('=');
      if (last_key_nested) {
        if (eq == std::string_view::npos) return fail("nested property without '='");
        std::string key = base::ToLower(base::TrimSpace(line.substr(0, eq)));
        if (key.empty()) return fail("empty property name");
        (*section)[last_key + "." + key] =
            std::string(StripInlineComment(base::TrimSpace(line.substr(eq + 1))));
      } else {
        // A continuation line of a multi-line value.
        (*section)[last_key] += "\n" + std::string(line);
      }
      continue;
    }

    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected 'name = value'");
    std::string key = base::ToLower(base::TrimSpace(line.substr(0, eq)));
    if (key.empty()) return fail("empty property name");
    std::string value(StripInlineComment(base::TrimSpace(line.substr(eq + 1))));
    last_key = key;
    // Tested after the comment is stripped, so "s3 = #x" has the value "#x" and opens no block,
    // but "s3 =" does. The bare key is stored too, with an empty value, beside entries such as
    // "s3.endpoint_url".
    last_key_nested = value.empty();
    (*section)[key] = std::move(value);
  }
  return file;
}

// The pointer leads into the profiles map: it is null for an unknown name and dangles once that
// entry or the whole SharedConfig is gone.
const IniSection* SharedConfig::Profile(std::string_view name) const {
  auto it = profiles.find(std::string(name));
  return it == profiles.end() ? nullptr : &it->second;
}

// The key is matched exactly, so pass it in lower case, as ParseIni stores it. A key set to
// nothing returns an empty string, not nullopt.
std::optional<std::string> SharedConfig::Get(std::string_view profile, std::string_view key) const {
  const IniSection* p = Profile(profile);
  if (p == nullptr) return std::nullopt;
  auto it = p->find(std::string(key));
  if (it == p->end()) return std::nullopt;
  return it->second;
}

// Fills only the three maps; the path and home_dir fields stay empty for the caller to set. Config
// sections with any other kind of name are dropped.
SharedConfig MergeSharedFiles(const std::optional<IniFile>& config,
                              const std::optional<IniFile>& credentials) {
  SharedConfig out;
  if (config) {
    // "[profile default]" counts as the default profile too, but a plain
    // "[default]" wins over it.
    for (const auto& [name, section] : config->sections) {
      if (base::HasPrefix(name, "profile ") || base::HasPrefix(name, "profile\t")) {
        // 8 is the length of "profile" plus its separator; trimming takes care of further blanks,
        // so differently spaced headers for one profile merge.
        std::string profile(base::TrimSpace(std::string_view(name).substr(8)));
        if (profile == "default" && config->sections.contains("default")) continue;
        auto& dst = out.profiles[profile];
        for (const auto& [k, v] : section) dst[k] = v;
      } else if (name == "default") {
        auto& dst = out.profiles["default"];
        for (const auto& [k, v] : section) dst[k] = v;
      } else if (base::HasPrefix(name, "services ")) {
        out.services[std::string(base::TrimSpace(std::string_view(name).substr(9)))] = section;
      } else if (base::HasPrefix(name, "sso-session ")) {
        out.sso_sessions[std::string(base::TrimSpace(std::string_view(name).substr(12)))] = section;
      }
    }
  }
  if (credentials) {
    for (const auto& [name, section] : credentials->sections) {
      // Names are taken as they stand here, without a prefix. This must run after the config pass,
      // because the later assignment is what lets credentials win; config keys they do not mention
      // survive.
      auto& dst = out.profiles[name];
      for (const auto& [k, v] : section) dst[k] = v;
    }
  }
  return out;
}

}  // namespace platform::aws
