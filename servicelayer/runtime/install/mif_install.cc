#include "servicelayer/runtime/install/mif_install.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/dbfiles/scratch_files.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/bif_writer.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/sl_status.h"

namespace {

constexpr uint16_t kMifLastFileError = 900;

std::atomic<uint64_t> gCompilations{0};

// The name is read by the statistics thread: its own small lock.
std::mutex gNameMu;
char gCurrentName[kInstCurrentNameMax + 1];

bool exists(const std::string& path) {
  platform::UniqueFile f(platform::Fs().open(path, platform::FileAccess::kRead,
                                             platform::FileDisposition::kOpenExisting, 0));
  return f.valid();
}

void compilerReset() {
  BifGenReset();
  MifCompilerReset();
  BifLoadReset();
  DbAttrIndexFree();
  MemArenaFreeAll(0);
}

void removeIf(const std::string& path) {
  if (!path.empty()) platform::Fs().remove(path);
}

constexpr char kTokSuffix[] = ".tok";
constexpr char kBifSuffix[] = ".bif";
constexpr char kSrcSuffix[] = ".src";

std::string keptBase(const std::string& baseName) {
  return std::string(SlDbMifdbDir()) + "/" + baseName;
}

// Whether the kept copy at `src` holds exactly the bytes `mif`.
bool keptCopyIs(const std::string& src, const std::string& mif) {
  std::string kept;
  return platform::ReadWholeFile(src, &kept) && kept == mif;
}

// Makes the bytes of the file at `path` durable.
bool syncFile(const std::string& path) {
  platform::UniqueFile f(platform::Fs().open(path, platform::FileAccess::kRead,
                                             platform::FileDisposition::kOpenExisting, 0));
  return f.valid() && platform::Fs().sync(f.get());
}

// Keeps `mif` as the copy at `src` of the files `tok` and `bif` compiled
// from it, made afresh and private; a failure only means the next install
// compiles again. The files it vouches for are durable before it is
// written, and it is durable before it is closed, so that a power cut
// never leaves it beside older ones.
void keepCopy(const std::string& src, const std::string& mif, const std::string& tok,
              const std::string& bif) {
  constexpr uint32_t kKeptCopyMode = 0600;
  removeIf(src);
  if (!syncFile(bif) || !syncFile(tok)) return;
  platform::UniqueFile f(platform::Fs().open(src, platform::FileAccess::kWrite,
                                             platform::FileDisposition::kCreateNew, kKeptCopyMode));
  if (!f.valid()) return;
  bool ok = platform::Fs().write(f.get(), mif.data(), mif.size()) ==
            static_cast<int64_t>(mif.size());
  ok = ok && platform::Fs().sync(f.get());
  ok = platform::Fs().close(f.release()) && ok;
  if (!ok) removeIf(src);
}

// Steps 2 to 5: the MIF compiled into the BIF at `bif` through `tok`.
uint32_t compile(const char* path, const std::string& tok, const std::string& bif, bool keepTok) {
  gCompilations.fetch_add(1, std::memory_order_relaxed);
  // No reset before the compilation: the reset would close the caller's
  // error file and drop its message buffer.
  MifCompileIo io = MifCompileIo::kOk;
  int16_t severity = MifCompile(path, tok.c_str(), &io);
  if (io != MifCompileIo::kOk) {
    compilerReset();
    removeIf(tok);
    return SLERR_FILE_ERROR;
  }
  if (severity > kMifCompileFailed) {
    bool tooManyKeys = MifTooManyKeysGet();
    bool fileError = MifErrGetLast() == kMifLastFileError;
    compilerReset();
    removeIf(tok);
    return tooManyKeys ? SLERR_TOO_MANY_KEYS_IN_GROUP
           : fileError ? SLERR_FILE_ERROR
                       : SLERR_BAD_MIF_FILE;
  }
  int gen = BifGenFile(bif.c_str());
  BifGenReset();
  MifCompilerReset();
  if (!keepTok || gen != kBifGenOk) removeIf(tok);
  if (gen != kBifGenOk) {
    compilerReset();
    return SLERR_FILE_ERROR;
  }
  return 0;
}

}  // namespace

std::string MifBaseName(const char* path) {
  std::string p = path != nullptr ? path : "";
  size_t slash = p.find_last_of("/\\");
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

uint32_t MifInstallFile(const char* path, const char* baseName) {
  if (path == nullptr) return SLERR_FILE_ERROR;
  bool installMode = DbInstallMode();
  std::string tok, bif, src, mif;
  bool haveMif = false;
  bool compiled = false;
  bool keep = false;
  if (installMode) {
    std::string base = keptBase(baseName != nullptr ? std::string(baseName) : MifBaseName(path));
    tok = base + kTokSuffix;
    bif = base + kBifSuffix;
    src = base + kSrcSuffix;
    // Kept files are this MIF's own only when their copy is this MIF: the
    // base name alone is shared by every MIF of that name in any folder.
    haveMif = platform::ReadWholeFile(path, &mif);
    compiled = haveMif && exists(tok) && exists(bif) && keptCopyIs(src, mif);
    // The copy goes, durably, before the files it vouches for are
    // rewritten, so that a compilation cut short (or a power cut) never
    // leaves it beside another's; when its removal cannot be made durable
    // no copy is kept this time.
    if (!compiled) {
      removeIf(src);
      keep = platform::SyncFolderOf(src);
    }
  } else {
    tok = SlDbScratchFile(SlDbMifdbDir(), kSlScratchToken);
    bif = SlDbScratchFile(SlDbMifdbDir(), kSlScratchBif);
    if (tok.empty() || bif.empty()) {
      removeIf(tok);
      removeIf(bif);
      return SLERR_FILE_ERROR;
    }
  }
  if (!compiled) {
    uint32_t rc = compile(path, tok, bif, installMode);
    if (rc != 0) {
      removeIf(bif);
      return rc;
    }
    if (installMode && haveMif && keep) keepCopy(src, mif, tok, bif);
  }
  int loaded = BifLoadFile(bif.c_str());
  uint32_t rc = loaded == kBifLoadOk         ? 0
                : loaded == kBifLoadUnreadable ? SLERR_FILE_ERROR
                                               : SLERR_BAD_MIF_FILE;
  if (!installMode || rc != 0) removeIf(bif);
  compilerReset();
  return rc;
}

void MifRemoveKeptFiles(const std::string& baseName) {
  const std::string base = keptBase(baseName);
  for (const char* suffix : {kTokSuffix, kBifSuffix, kSrcSuffix}) removeIf(base + suffix);
}

uint64_t MifInstallCompilations() { return gCompilations.load(std::memory_order_relaxed); }

void InstSetCurrentName(const char* name) {
  std::lock_guard<std::mutex> lock(gNameMu);
  size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n > kInstCurrentNameMax) n = kInstCurrentNameMax;
  if (n != 0) std::memcpy(gCurrentName, name, n);
  gCurrentName[n] = '\0';
}

void InstClearCurrentName() { InstSetCurrentName(nullptr); }

void InstGetCurrentName(char* buffer, uint32_t cb) {
  if (buffer == nullptr || cb == 0) return;
  std::lock_guard<std::mutex> lock(gNameMu);
  size_t n = std::strlen(gCurrentName);
  if (n >= cb) n = cb - 1;
  std::memcpy(buffer, gCurrentName, n);
  buffer[n] = '\0';
}
