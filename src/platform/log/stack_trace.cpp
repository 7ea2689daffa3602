#include "platform/log/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mirt::log {
namespace {

// Deeper stacks are cut: only runaway recursion has more frames.
constexpr std::size_t kMaxFrames = 256;
// Frames symbolised once are kept, so that the same call paths cost a lookup thereafter.
constexpr std::size_t kCachedFrames = 512;

struct Captured {
  std::uintptr_t address;  // where the frame's call returns to, as written for a bare frame
  std::uintptr_t pc;       // an address within the call itself, for the lookups
};

struct Capture {
  std::array<Captured, kMaxFrames> frames;
  std::size_t size = 0;
};

_Unwind_Reason_Code AddFrame(_Unwind_Context* context, void* data) {
  Capture& capture = *static_cast<Capture*>(data);
  int before_instruction = 0;
  const std::uintptr_t address = _Unwind_GetIPInfo(context, &before_instruction);
  if (address == 0 || capture.size == kMaxFrames) return _URC_END_OF_STACK;
  // A return address may belong to the next source line; one byte back lies within the call
  // (a signal frame's address is the interrupted instruction itself).
  capture.frames[capture.size++] = {address, before_instruction ? address : address - 1};
  return _URC_NO_REASON;
}

// The library's frames are recognised by name rather than counted: how many there are depends
// on what the compiler inlined.
bool IsOwnFrame(std::string_view name) { return name.starts_with("mirt::log::"); }

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

struct FrameText {
  std::string name;      // empty when no symbol names the frame
  std::string location;  // "file:line", empty without debug information
};

// A symbol's name as a reader knows it: demangled, without the version a symbol table may
// add ("__libc_start_main@@GLIBC_2.34").
std::string Demangled(const char* symbol) {
  if (const char* at = std::strchr(symbol, '@'); at != nullptr && at != symbol) {
    return Demangled(std::string(symbol, at).c_str());
  }
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(symbol);
}

// Whether DWARF sections of `elf` are compressed. libdw inflates each such section whole
// (megabytes) before it reads a line of it; uncompressed ones are read in place, a page when
// it is needed.
bool HasCompressedDwarf(Elf* elf) {
  std::size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return false;
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    const char* name = elf_strptr(elf, names, header.sh_name);
    if (name == nullptr) continue;
    const std::string_view text(name);
    if (text.starts_with(".zdebug_") ||
        (text.starts_with(".debug_") && (header.sh_flags & SHF_COMPRESSED) != 0)) {
      return true;
    }
  }
  return false;
}

bool HasSymbolTable(Elf* elf) {
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) != nullptr && header.sh_type == SHT_SYMTAB) return true;
  }
  return false;
}

struct DebugFile {
  std::string build_id;  // empty when it has none
  bool compressed = false;
};

DebugFile Inspect(int fd) {
  DebugFile file;
  if (Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
    const void* bits = nullptr;
    const ssize_t size = dwelf_elf_gnu_build_id(elf, &bits);
    if (size > 0)
      file.build_id.assign(static_cast<const char*>(bits), static_cast<std::size_t>(size));
    file.compressed = HasCompressedDwarf(elf);
    elf_end(elf);
  }
  return file;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    text += kDigits[static_cast<unsigned char>(byte) >> 4];
    text += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  return text;
}

// The running program's path; empty when the kernel does not say.
std::string ExecutablePath() {
  char path[4096];
  const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path);
  if (size <= 0 || static_cast<std::size_t>(size) == sizeof path) return {};
  std::string_view text(path, static_cast<std::size_t>(size));
  // A program replaced on disk since it started: its old file is still what /proc/self/exe
  // opens, and its debug files lie where the path says.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.remove_suffix(kDeleted.size());
  return std::string(text);
}

class Symbolizer;
Symbolizer& Instance();

// Names through elfutils' libdwfl, one session for the process: a module (the program or a
// shared library) is opened when a frame first falls in it and stays open, so that later
// traces need no descriptor for it; its file and debug file each keep one, read through a
// mapping. Source lines through libdw, from the DWARF beside the symbol table that named the
// frame, read in place per compilation unit and given back after each trace. Thread-safe:
// mu_ guards everything below it.
class Symbolizer {
 public:
  Symbolizer() {
    callbacks_.find_elf = nullptr;  // every module is reported with its file already open
    callbacks_.find_debuginfo = &FindDebugInfo;
    callbacks_.section_address = nullptr;
    callbacks_.debuginfo_path = nullptr;
    dwfl_ = dwfl_begin(&callbacks_);
  }

  std::string Describe(const Capture& capture) {
    std::lock_guard lock(mu_);
    // However the trace ends, what it read is given back, and only then may the modules it
    // read from go.
    struct Done {
      Symbolizer& self;
      ~Done() {
        self.ReleaseDebugInformation();
        self.ForgetStarvedModules();
      }
    } done{*this};
    std::string text;
    bool skipping = true;
    for (std::size_t i = 0; i < capture.size; ++i) {
      const FrameText& frame = Lookup(capture.frames[i].pc);
      if (skipping && IsOwnFrame(frame.name)) continue;
      skipping = false;
      if (!text.empty()) text += '\n';
      if (frame.name.empty()) {
        char address[2 + 2 * sizeof(void*) + 1];
        std::snprintf(address, sizeof address, "%p",
                      reinterpret_cast<void*>(capture.frames[i].address));
        text += address;
      } else {
        text += frame.name;
      }
      // Only the debug information knows where a frame lies; without it the name stands alone.
      if (!frame.location.empty()) {
        text += "\n\t";
        text += frame.location;
      }
    }
    return text;
  }

 private:
  // The text of the frame at `pc`, kept unless descriptors ran out while looking it up.
  const FrameText& Lookup(std::uintptr_t pc) {
    if (auto found = cache_.find(pc); found != cache_.end()) return found->second;
    starved_ = false;
    FrameText frame = Symbolise(pc);
    if (starved_) {
      uncached_ = std::move(frame);
      return uncached_;
    }
    if (cache_.size() == kCachedFrames) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(pc);
    return cache_.emplace(pc, std::move(frame)).first->second;
  }

  FrameText Symbolise(std::uintptr_t pc) {
    FrameText frame;
    Dwfl_Module* module = ModuleOf(pc);
    if (module == nullptr) {
      // No file to read: the dynamic symbols the loader has in memory still name exported
      // functions.
      Dl_info info;
      if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
        frame.name = Demangled(info.dli_sname);
      }
      return frame;
    }
    GElf_Off offset = 0;
    GElf_Sym symbol;
    Elf* symbols = nullptr;  // the file whose symbol table named it
    Dwarf_Addr bias = 0;     // its addresses plus this are the running program's
    if (const char* name =
            dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, &symbols, &bias)) {
      frame.name = Demangled(name);
    }
    // The debug information lies beside that symbol table: in the program, or in its debug
    // file.
    if (symbols != nullptr) {
      if (Dwarf* dwarf = DwarfOf(symbols)) frame.location = LocationOf(dwarf, pc - bias);
    }
    // Its debug file may have been missed earlier in this trace.
    if (starved_modules_.contains(module)) starved_ = true;
    return frame;
  }

  // The DWARF of `elf` for this trace; null when it has none that can be read in place.
  Dwarf* DwarfOf(Elf* elf) {
    auto [found, added] = dwarf_.try_emplace(elf, nullptr);
    if (added && !HasCompressedDwarf(elf))
      found->second = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    return found->second;
  }

  // What a trace read stays cached as text; what libdw built for it (line tables, abbreviation
  // tables, the address ranges of every compilation unit) is given back, and so are the pages
  // of the files it read: the kernel reclaims them from this process (MADV_PAGEOUT, a hint
  // that changes no content), to read them again should another trace need them.
  // The code and read-only data of the libraries that symbolise (libdw, libelf, the xz decoder
  // of the function names kept in .gnu_debugdata) are handed back the same way: nothing else
  // uses them.
  void ReleaseDebugInformation() noexcept {
    if (dwarf_.empty()) return;
    for (const auto& [elf, dwarf] : dwarf_) {
      if (dwarf != nullptr) dwarf_end(dwarf);
      std::size_t size = 0;
      if (char* image = elf_rawfile(elf, &size); image != nullptr && size != 0) {
        PageOut(reinterpret_cast<std::uintptr_t>(image), size);
      }
    }
    dwarf_.clear();
    ::malloc_trim(0);
    dl_iterate_phdr(&PageOutSymbolisingCode, nullptr);
  }

  static void PageOut(std::uintptr_t start, std::size_t size) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = start & ~(page - 1);
    // A hint: an older kernel without MADV_PAGEOUT refuses it, and nothing changes.
    ::madvise(reinterpret_cast<void*>(first), start + size - first, MADV_PAGEOUT);
  }

  static int PageOutSymbolisingCode(dl_phdr_info* object, std::size_t, void*) {
    static const std::array<std::uintptr_t, 3> kWithin = {
        reinterpret_cast<std::uintptr_t>(&dwfl_begin), reinterpret_cast<std::uintptr_t>(&elf_begin),
        reinterpret_cast<std::uintptr_t>(::dlsym(RTLD_DEFAULT, "lzma_code"))};
    const auto loaded = [object](int i) -> const ElfW(Phdr) * {
      const ElfW(Phdr)& segment = object->dlpi_phdr[i];
      return segment.p_type == PT_LOAD ? &segment : nullptr;
    };
    bool symbolises = false;
    for (int i = 0; i < object->dlpi_phnum && !symbolises; ++i) {
      const ElfW(Phdr)* segment = loaded(i);
      if (segment == nullptr) continue;
      const std::uintptr_t start = object->dlpi_addr + segment->p_vaddr;
      for (const std::uintptr_t address : kWithin) {
        symbolises = symbolises || (address >= start && address - start < segment->p_memsz);
      }
    }
    if (!symbolises) return 0;
    // Its code and its read-only data (the tables its code reads, its unwinding tables), not
    // what it writes.
    for (int i = 0; i < object->dlpi_phnum; ++i) {
      const ElfW(Phdr)* segment = loaded(i);
      if (segment == nullptr || (segment->p_flags & PF_W) != 0) continue;
      PageOut(object->dlpi_addr + segment->p_vaddr, segment->p_memsz);
    }
    return 0;
  }

  // The source position of `pc` in its function: within code inlined into the function, the
  // line of the function's own code that the inlining stands for, as the function name is
  // the function's own too.
  // The compilation unit holding `address`. Without .debug_aranges, which clang leaves out
  // unless asked (-gdwarf-aranges) and this libdw does not make up for, the units are asked
  // one by one for the address ranges their own DIEs give.
  static Dwarf_Die* UnitHolding(Dwarf* dwarf, Dwarf_Addr address, Dwarf_Die* unit_die) {
    if (Dwarf_Die* unit = dwarf_addrdie(dwarf, address, unit_die)) return unit;
    Dwarf_CU* unit = nullptr;
    while (dwarf_get_units(dwarf, unit, &unit, nullptr, nullptr, unit_die, nullptr) == 0) {
      if (dwarf_haspc(unit_die, address) == 1) return unit_die;
    }
    return nullptr;
  }

  static std::string LocationOf(Dwarf* dwarf, Dwarf_Addr address) {
    Dwarf_Die unit_die;
    Dwarf_Die* unit = UnitHolding(dwarf, address, &unit_die);
    if (unit == nullptr) return {};
    const char* file = nullptr;
    int line = 0;
    // The innermost scope holding the address, then the chain of scopes the DIE tree nests it
    // in: code inlined into code inlined into ... the function.
    Dwarf_Die* scopes = nullptr;
    int count = dwarf_getscopes(unit, address, &scopes);
    if (count > 0) {
      Dwarf_Die innermost = scopes[0];
      std::free(scopes);
      scopes = nullptr;
      count = dwarf_getscopes_die(&innermost, &scopes);
    }
    Dwarf_Die* outermost_inlined = nullptr;
    for (int i = 0; i < count; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_subprogram) break;
      if (tag == DW_TAG_inlined_subroutine) outermost_inlined = &scopes[i];
    }
    if (outermost_inlined != nullptr) {
      Dwarf_Files* files = nullptr;
      Dwarf_Attribute attribute;
      Dwarf_Word file_index = 0;
      Dwarf_Word call_line = 0;
      if (dwarf_getsrcfiles(unit, &files, nullptr) == 0 &&
          dwarf_formudata(dwarf_attr(outermost_inlined, DW_AT_call_file, &attribute),
                          &file_index) == 0 &&
          dwarf_formudata(dwarf_attr(outermost_inlined, DW_AT_call_line, &attribute), &call_line) ==
              0) {
        file = dwarf_filesrc(files, file_index, nullptr, nullptr);
        line = static_cast<int>(call_line);
      }
    }
    std::free(scopes);
    if (file == nullptr) {
      if (Dwarf_Line* row = dwarf_getsrc_die(unit, address)) {
        file = dwarf_linesrc(row, nullptr, nullptr);
        if (dwarf_lineno(row, &line) != 0) file = nullptr;
      }
    }
    if (file == nullptr || *file == '\0') return {};
    return std::string(file) + ':' + std::to_string(line);
  }

  // The module holding `pc`, reported to the session the first time a frame falls in it;
  // null when no file can be read for it.
  Dwfl_Module* ModuleOf(std::uintptr_t pc) {
    if (dwfl_ == nullptr) return nullptr;
    if (Dwfl_Module* module = dwfl_addrmodule(dwfl_, pc)) return module;
    Dl_info info;
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || unusable_.contains(map->l_addr)) {
      return nullptr;
    }
    // The program itself has no name in the loader's list.
    const bool program = map->l_name == nullptr || map->l_name[0] == '\0';
    const std::string path = program ? ExecutablePath() : std::string(map->l_name);
    // Anything else without a path (the kernel's vDSO) has no file to read.
    if (!path.starts_with('/')) {
      unusable_.insert(map->l_addr);
      return nullptr;
    }
    const int fd = ::open(program ? "/proc/self/exe" : path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (OutOfDescriptors(errno)) {
        starved_ = true;
      } else {
        unusable_.insert(map->l_addr);
      }
      return nullptr;
    }
    dwfl_report_begin_add(dwfl_);
    // On success the session owns the descriptor.
    Dwfl_Module* module =
        dwfl_report_elf(dwfl_, path.c_str(), path.c_str(), fd, map->l_addr, false);
    dwfl_report_end(dwfl_, nullptr, nullptr);
    if (module == nullptr) {
      ::close(fd);
      unusable_.insert(map->l_addr);
    }
    return module;
  }

  // A module whose debug file could not be opened for want of descriptors has that failure
  // recorded for good; it is dropped from the session, to be opened afresh next time.
  void ForgetStarvedModules() noexcept {
    if (starved_modules_.empty()) return;
    std::vector<KeptModule> kept;
    try {
      kept.reserve(64);
    } catch (...) {
      return;  // without memory they stay as they are, to be forgotten after another trace
    }
    if (dwfl_getmodules(dwfl_, &Keep, &kept, 0) != 0) return;
    dwfl_report_begin(dwfl_);
    // Reported again with the same name and range, a module is kept as it is.
    for (const KeptModule& module : kept) {
      if (!starved_modules_.contains(module.module)) {
        dwfl_report_module(dwfl_, module.name.c_str(), module.start, module.end);
      }
    }
    dwfl_report_end(dwfl_, nullptr, nullptr);
    for (Dwfl_Module* module : starved_modules_) searched_.erase(module);
    starved_modules_.clear();
  }

  struct KeptModule {
    Dwfl_Module* module;
    std::string name;
    Dwarf_Addr start;
    Dwarf_Addr end;
  };

  // No exception may cross libdwfl's frames: the callbacks catch their own.
  static int Keep(Dwfl_Module* module, void**, const char* name, Dwarf_Addr start,
                  void* data) noexcept {
    Dwarf_Addr end = 0;
    dwfl_module_info(module, nullptr, nullptr, &end, nullptr, nullptr, nullptr, nullptr);
    try {
      static_cast<std::vector<KeptModule>*>(data)->push_back({module, name, start, end});
    } catch (...) {
      return DWARF_CB_ABORT;
    }
    return DWARF_CB_OK;
  }

  // A module's debug file, for libdwfl: by build ID under /usr/lib/debug/.build-id, then by
  // the name its debug link gives, beside the file, in .debug/ there and under
  // /usr/lib/debug, one whose build ID matches. Nothing is fetched from a server. A debug file
  // with compressed DWARF gives its symbol table but no lines; -1 when none is of use.
  static int FindDebugInfo(Dwfl_Module* module, void**, const char*, Dwarf_Addr,
                           const char* file_name, const char* debuglink_file, GElf_Word,
                           char**) noexcept {
    try {
      return FindDebugFile(module, file_name, debuglink_file);
    } catch (...) {
      return -1;  // without memory, no debug file
    }
  }

  static int FindDebugFile(Dwfl_Module* module, const char* file_name, const char* debuglink_file) {
    Symbolizer& self = Instance();
    // Asked again, libdwfl wants a file of debug information shared by several (dwz): none
    // is looked for.
    if (!self.searched_.insert(module).second) return -1;
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    const int id_size = dwfl_module_build_id(module, &bits, &vaddr);
    const std::string id = id_size > 0 ? std::string(reinterpret_cast<const char*>(bits),
                                                     static_cast<std::size_t>(id_size))
                                       : std::string();
    std::vector<std::string> candidates;
    if (id.size() >= 2) {
      const std::string hex = Hex(id);
      candidates.push_back("/usr/lib/debug/.build-id/" + hex.substr(0, 2) + '/' + hex.substr(2) +
                           ".debug");
    }
    if (file_name != nullptr && debuglink_file != nullptr && *debuglink_file != '\0') {
      const std::string_view file(file_name);
      const std::string dir(file.substr(0, file.rfind('/')));
      candidates.push_back(dir + '/' + debuglink_file);
      candidates.push_back(dir + "/.debug/" + debuglink_file);
      candidates.push_back("/usr/lib/debug" + dir + '/' + debuglink_file);
    }
    for (const std::string& candidate : candidates) {
      if (file_name != nullptr && candidate == file_name) continue;
      const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (OutOfDescriptors(errno)) return self.Starved(module);
        continue;
      }
      const DebugFile found = Inspect(fd);
      if (!id.empty() && found.build_id != id) {
        ::close(fd);
        continue;
      }
      // Of a debug file whose DWARF is compressed only the symbol table is read, and that
      // only when the module's own file has none.
      GElf_Addr bias = 0;
      Elf* own = found.compressed ? dwfl_module_getelf(module, &bias) : nullptr;
      if (found.compressed && (own == nullptr || HasSymbolTable(own))) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    return -1;
  }

  int Starved(Dwfl_Module* module) {
    starved_ = true;
    starved_modules_.insert(module);
    return -1;
  }

  friend Symbolizer& Instance();

  std::mutex mu_;
  Dwfl_Callbacks callbacks_{};
  Dwfl* dwfl_ = nullptr;
  std::unordered_map<std::uintptr_t, FrameText> cache_;
  std::deque<std::uintptr_t> order_;  // cache_'s keys, oldest first
  FrameText uncached_;
  std::unordered_set<std::uintptr_t> unusable_;  // load biases of objects with no file to read
  std::unordered_set<Dwfl_Module*> starved_modules_;
  std::unordered_set<Dwfl_Module*> searched_;  // asked for their debug file
  std::unordered_map<Elf*, Dwarf*> dwarf_;     // read during this trace
  bool starved_ = false;                       // the last lookup ran out of descriptors
};

Symbolizer& Instance() {
  // Never destroyed: a logging call may still symbolise while the process exits.
  static Symbolizer* const symbolizer = new Symbolizer;
  return *symbolizer;
}

}  // namespace

std::string CaptureStackTrace() {
  try {
    Capture capture;
    _Unwind_Backtrace(&AddFrame, &capture);
    return Instance().Describe(capture);
  } catch (...) {
    // Symbolising allocates; without memory the entry goes out without its trace.
  }
  return {};
}

}  // namespace mirt::log
