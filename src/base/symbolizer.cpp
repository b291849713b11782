/*
 * Names an address in two stages: first from the sorted function table of the loaded object whose
 * executable segment holds it, then through dladdr when that gives nothing. Lookup holds mu_ while
 * it finds the object, fills its table on first use and searches it; FindObject and Rescan take no
 * lock themselves and rely on that. Tables hold file virtual addresses, so the load bias is
 * subtracted before a search and added back to the start returned. ReadMemoryMappings shares none
 * of this state and reads everything afresh on each call.
 */
#include "base/symbolizer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"

namespace base {
namespace {

struct FunctionSymbol {
  uint64_t start;  // file virtual address
  uint64_t size;
  std::string name;
};

std::string ExePath() {
  // On the heap, not in a frame of a page: the first stack symbolized may be
  // a task's, on a fiber stack sized for small frames.
  std::string path(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  // readlink writes no terminator and returns the byte count, so the string is cut to that length.
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
  return out;
}

// The GNU build ID from an object's loaded note segments.
std::string BuildIdFromPhdrs(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives addresses as integers
    auto p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    auto end = p + ph.p_memsz;
    // Notes lie back to back: header, name, descriptor, the last two padded to four bytes, so an
    // 18-byte descriptor takes 20.
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) nh;
      std::memcpy(&nh, p, sizeof(nh));
      const unsigned char* name = p + sizeof(nh);
      const unsigned char* desc = name + ((nh.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((nh.n_descsz + 3) & ~3u);
      // A note reaching past its segment ends the walk of that segment only; later PT_NOTE headers
      // are still tried.
      if (next > end) break;
      // The name size counts the terminating NUL, so "GNU" is 4 bytes and the comparison covers
      // the NUL too.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return Hex(desc, nh.n_descsz);
      }
      p = next;
    }
  }
  return {};
}

// Function symbols of an ELF file: the full symbol table when present, the
// dynamic one otherwise. Addresses are the file's virtual addresses.
std::vector<FunctionSymbol> ReadElfFunctions(const std::string& path) {
  std::vector<FunctionSymbol> out;
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) return out;
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
  fd.Reset();
  if (map == MAP_FAILED) return out;
  auto base = static_cast<const unsigned char*>(map);
  // Subtracting keeps off + len from wrapping: with size 100, off 90 and len 20 fail because 20 >
  // 10.
  auto in_file = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };

  ElfW(Ehdr) eh;
  std::memcpy(&eh, base, sizeof(eh));
  // The structures read below have this process's word size, so a file of the other class yields
  // no functions, as does a section table that does not lie wholly in the file.
  bool valid = std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
               eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
               eh.e_shentsize == sizeof(ElfW(Shdr)) &&
               in_file(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(ElfW(Shdr)));
  if (valid) {
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    if (eh.e_shnum > 0) {
      std::memcpy(sections.data(), base + eh.e_shoff, eh.e_shnum * sizeof(ElfW(Shdr)));
    }
    const ElfW(Shdr)* table = nullptr;
    // The outer loop goes by type, so a SHT_SYMTAB anywhere in the file wins over an earlier
    // SHT_DYNSYM.
    for (uint32_t want : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
      for (const auto& sh : sections) {
        if (sh.sh_type == want) {
          table = &sh;
          break;
        }
      }
      if (table != nullptr) break;
    }
    if (table != nullptr && table->sh_link < sections.size() &&
        in_file(table->sh_offset, table->sh_size) && table->sh_entsize == sizeof(ElfW(Sym))) {
      // For a symbol table, sh_link is the index of the section holding its names.
      const auto& strtab = sections[table->sh_link];
      if (in_file(strtab.sh_offset, strtab.sh_size)) {
        auto strings = reinterpret_cast<const char*>(base + strtab.sh_offset);
        size_t count = table->sh_size / sizeof(ElfW(Sym));
        for (size_t i = 0; i < count; ++i) {
          ElfW(Sym) sym;
          std::memcpy(&sym, base + table->sh_offset + i * sizeof(ElfW(Sym)), sizeof(sym));
          int type = ELF64_ST_TYPE(sym.st_info);
          if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
              sym.st_value == 0 || sym.st_name >= strtab.sh_size) {
            continue;
          }
          const char* name = strings + sym.st_name;
          // Bounded by what is left of the string table, so a name without a terminator stops at
          // the table's end.
          size_t len = strnlen(name, strtab.sh_size - sym.st_name);
          out.push_back({sym.st_value, sym.st_size, std::string(name, len)});
        }
      }
    }
  }
  munmap(map, size);
  // Lookup walks this order backwards, so among equal starts the smaller size is tried first:
  // sizes 40 and 16 at one start are tried as 16, then 40.
  std::sort(out.begin(), out.end(), [](const FunctionSymbol& a, const FunctionSymbol& b) {
    return a.start < b.start || (a.start == b.start && a.size > b.size);
  });
  return out;
}

}  // namespace

std::string Demangle(const std::string& name) {
  // __cxa_demangle also accepts bare type encodings and would turn a C function named "i" into
  // "int"; the prefix check keeps such names as they are.
  if (name.size() < 2 || name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    std::free(out);
    return name;
  }
  std::string result(out);
  std::free(out);
  return result;
}

struct Symbolizer::Object {
  // Address in memory minus virtual address in the file.
  uint64_t bias = 0;
  std::string path;
  // Executable segments in memory, [first, second).
  std::vector<std::pair<uint64_t, uint64_t>> segments;
  // Set once a read was tried, even if it gave nothing, so an unreadable file is not opened again
  // on every lookup.
  bool loaded = false;
  std::vector<FunctionSymbol> functions;
};

Symbolizer& Symbolizer::Instance() {
  // Never deleted, so lookups made while the process exits still find a live instance.
  static auto* instance = new Symbolizer();
  return *instance;
}

void Symbolizer::Rescan() {
  std::vector<std::unique_ptr<Object>> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto obj = std::make_unique<Object>();
        obj->bias = info->dlpi_addr;
        obj->path = info->dlpi_name ? info->dlpi_name : "";
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            // With bias 0x5000, p_vaddr 0x1000 and p_memsz 0x200 the segment is [0x6000, 0x6200).
            uint64_t lo = info->dlpi_addr + ph.p_vaddr;
            obj->segments.emplace_back(lo, lo + ph.p_memsz);
          }
        }
        static_cast<std::vector<std::unique_ptr<Object>>*>(data)->push_back(std::move(obj));
        return 0;
      },
      &found);
  // The loader reports the main program first and with an empty name, which could not be opened to
  // read its symbols.
  if (!found.empty() && found[0]->path.empty()) found[0]->path = ExePath();
  // Keep objects already loaded so their tables are not read twice.
  for (auto& obj : found) {
    for (auto& old : objects_) {
      // An entry already moved out is null, hence the first test. Bias and path must both match,
      // since a file loaded again elsewhere needs a new bias.
      if (old && old->bias == obj->bias && old->path == obj->path) {
        obj = std::move(old);
        break;
      }
    }
  }
  objects_ = std::move(found);
}

// A miss triggers one rescan and a second search, which picks up objects loaded since the last
// scan and fills the list on first use. The pointer belongs to objects_ and may die in a later
// Rescan, so it is used only under the same lock.
Symbolizer::Object* Symbolizer::FindObject(uint64_t addr) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto& obj : objects_) {
      for (auto [lo, hi] : obj->segments) {
        if (addr >= lo && addr < hi) return obj.get();
      }
    }
    if (attempt == 0) Rescan();
  }
  return nullptr;
}

std::optional<SymbolInfo> Symbolizer::Lookup(uint64_t addr) {
  {
    std::lock_guard lock(mu_);
    Object* obj = FindObject(addr);
    if (obj != nullptr) {
      if (!obj->loaded) {
        obj->functions = ReadElfFunctions(obj->path);
        obj->loaded = true;
      }
      uint64_t vaddr = addr - obj->bias;
      const auto& fns = obj->functions;
      // Gives the first function starting after the address: with starts 0x100, 0x200 and 0x300,
      // 0x250 yields 0x300, and the first step back reaches 0x200.
      auto it = std::upper_bound(fns.begin(), fns.end(), vaddr,
                                 [](uint64_t a, const FunctionSymbol& f) { return a < f.start; });
      // Walk back over symbols that start at or before the address to find
      // one that covers it (aliases and nested sizes share starts).
      // A symbol without a size covers up to the next one, so it only
      // answers when it is the nearest.
      bool nearest = true;
      while (it != fns.begin()) {
        --it;
        if ((it->size == 0 && nearest) || vaddr < it->start + it->size) {
          return SymbolInfo{Demangle(it->name), it->name, it->start + obj->bias};
        }
        nearest = false;
        // Bounds the walk: once a candidate starts more than 16 MiB below the address, nothing
        // earlier is tried.
        if (vaddr - it->start > (uint64_t{1} << 24)) break;
      }
    }
  }
  // Objects without a readable file (the vDSO) still answer dladdr.
  Dl_info info{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): sampled addresses are integers
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
    std::string raw = info.dli_sname;
    // dladdr already gives an address in memory, so no bias is added.
    return SymbolInfo{Demangle(raw), raw, reinterpret_cast<uint64_t>(info.dli_saddr)};
  }
  return std::nullopt;
}

std::vector<MemoryMapping> ReadMemoryMappings() {
  std::vector<MemoryMapping> out;
  std::ifstream maps("/proc/self/maps");
  if (!maps) return out;

  // Build IDs of loaded objects by path.
  std::vector<std::pair<std::string, std::string>> ids;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* v = static_cast<std::vector<std::pair<std::string, std::string>>*>(data);
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        // Only the first object reported is the main program; a later one without a name keeps its
        // empty path.
        if (v->empty() && path.empty()) path = ExePath();
        v->emplace_back(path, BuildIdFromPhdrs(info));
        return 0;
      },
      &ids);
  std::string exe = ExePath();

  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int consumed = 0;
    // The skipped fields are the device and inode. %n stores where the parse stopped without
    // adding to the result, so four is the highest count returned.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &start, &end, perms, &offset,
                    &consumed) < 4) {
      continue;
    }
    if (std::strchr(perms, 'x') == nullptr) continue;
    std::string path = line.substr(static_cast<size_t>(consumed));
    // Padding separates the inode from the path. Only leading spaces go, as a path may contain
    // spaces itself; an anonymous mapping ends up with an empty one.
    size_t first = path.find_first_not_of(' ');
    path = first == std::string::npos ? std::string() : path.substr(first);
    MemoryMapping m{start, end, offset, path, {}};
    for (const auto& [p, id] : ids) {
      if (p == path) {
        m.build_id = id;
        break;
      }
    }
    out.push_back(std::move(m));
  }
  auto main_it = std::find_if(out.begin(), out.end(), [&](const MemoryMapping& m) {
    return !exe.empty() && m.file == exe;
  });
  // Moves one element to the front and keeps the order of the others: a, b, main, c becomes main,
  // a, b, c.
  if (main_it != out.end() && main_it != out.begin())
    std::rotate(out.begin(), main_it, main_it + 1);
  return out;
}

}  // namespace base
