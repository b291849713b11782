// Turns program addresses into function names and describes the process's
// executable memory: the mapped files with their build IDs, and the symbol
// tables of the loaded objects read straight from their ELF files, so the
// program's own functions are named without exporting them. Profiles and
// fault reports use it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace base {

// One executable region of the address space.
struct MemoryMapping {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t offset = 0;
  std::string file;
  // Lower-case hex of the object's GNU build ID; empty when it has none.
  std::string build_id;
};

// The executable mappings of the process (from /proc/self/maps), the main
// binary's first as profile readers expect.
std::vector<MemoryMapping> ReadMemoryMappings();

struct SymbolInfo {
  // Demangled name, e.g. "ns::Fn(int)".
  std::string name;
  // The name as the object file spells it (mangled for C++).
  std::string system_name;
  // Start address of the function in memory.
  uint64_t start = 0;
};

// Address lookup over every loaded object. Thread-safe; symbol tables are
// loaded lazily, once per object, and kept.
class Symbolizer {
 public:
  static Symbolizer& Instance();

  std::optional<SymbolInfo> Lookup(uint64_t addr);

 private:
  struct Object;
  Object* FindObject(uint64_t addr);
  void Rescan();

  std::mutex mu_;
  std::vector<std::unique_ptr<Object>> objects_;
};

// The demangled form of a symbol name, or the name itself when it is not a
// mangled C++ name.
std::string Demangle(const std::string& name);

}  // namespace base
