// mifc: compiles MIF files and prints their reports.
//
//   mifc [--errors DIR] [--dump] FILE.mif ...
//   mifc [--errors DIR] --bif OUT.bif FILE.mif
//   mifc --install DBFILE FILE.mif ...
//
// Each file goes through the lexer, a token table in the scratch folder
// ($TMPDIR, else /tmp) and the parser. Its reports are printed to standard
// output as the error file holds them, one a line, each followed by the
// meaning of its code; a file that looks like UTF-8 gets a warning on
// standard error first. With --errors DIR the file's ".err"
// (named after the file without its extension) is also left in DIR when
// there are reports. --dump prints the parsed model after the reports.
// --bif writes the compiled component of the one FILE into OUT.bif (no
// file is left behind when it cannot be written). --install compiles each
// FILE, writes its BIF and loads it into the database DBFILE (created when
// missing), one install at a time with the snapshot and rollback every
// install uses; a file's reports are printed and its ".err" is left beside
// DBFILE.
// Exit status: 0 when every file compiles (highest code at most 2000), 1
// when one fails, 2 on a usage or I/O error (an input that is missing,
// unreadable or empty among them). Reports are read in blocks, never held
// whole.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/program_usage.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/dbfiles/db_autoinstall.h"
#include "servicelayer/dbfiles/db_compile_load.h"
#include "servicelayer/mif/bif_writer.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_messages.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = platform::kExitUsage;

constexpr char kUsage[] =
    "usage: mifc [--errors DIR] [--dump] FILE.mif ...\n"
    "       mifc [--errors DIR] --bif OUT.bif FILE.mif\n"
    "       mifc --install DBFILE FILE.mif ...\n";

int usage(const std::string& why) { return platform::UsageError("mifc", kUsage, why.c_str()); }

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string scratchDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != 0 ? dir : "/tmp";
}

// A fresh file name in the scratch folder, or "".
std::string scratchFile(const char* prefix) {
  std::string path;
  platform::FileHandle h = platform::Fs().createTemp(scratchDir(), prefix, &path);
  if (h == platform::kInvalidFile) return "";
  platform::Fs().close(h);
  return path;
}

constexpr size_t kCopyBlock = 64 * 1024;

void printReport(std::string_view line) {
  const std::string explained = MifExplainReport(line);
  std::fwrite(explained.data(), 1, explained.size(), stdout);
  std::fputc('\n', stdout);
}

// Prints the reports of the error file at `path`, one a line, each with
// its meaning; false when it cannot be opened or read. The file is read in
// blocks, never whole.
bool printFile(const std::string& path) {
  const platform::FileOps& fs = platform::Fs();
  platform::FileHandle h =
      fs.open(path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting, 0);
  if (h == platform::kInvalidFile) return false;
  std::vector<char> block(kCopyBlock);
  std::string pending;
  int64_t n = 0;
  while ((n = fs.read(h, block.data(), block.size())) > 0) {
    pending.append(block.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      printReport(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
    // A line no report makes this long is passed on as it is.
    if (pending.size() >= kCopyBlock) {
      std::fwrite(pending.data(), 1, pending.size(), stdout);
      pending.clear();
    }
  }
  if (!pending.empty()) printReport(pending);
  (void)fs.close(h);
  return n == 0;
}

// Warns on standard error when `path` looks like UTF-8, which the compiler
// reads as ISO-8859-1.
void warnOfUtf8(const std::string& path) {
  std::string bytes;
  if (!platform::ReadWholeFile(path, &bytes)) return;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (MifLooksLikeUtf8(std::span<const uint8_t>(p, bytes.size())))
    std::fprintf(stderr, "mifc: %s: warning: %s\n", path.c_str(), kMifUtf8Warning);
}

// True when `path` opens for reading and holds at least one byte.
bool readableInput(const std::string& path) {
  const platform::FileOps& fs = platform::Fs();
  platform::FileHandle h =
      fs.open(path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting, 0);
  if (h == platform::kInvalidFile) return false;
  char byte = 0;
  bool any = fs.read(h, &byte, 1) == 1;
  (void)fs.close(h);
  return any;
}

// Compiles one file; kExitOk, kExitFailed or kExitUsage for an I/O error.
int compileOne(const std::string& source, const std::string& errorsDir, bool dump,
               const std::string& bif) {
  std::string tok = scratchFile("mifc-tok-");
  std::string err = errorsDir.empty() ? scratchFile("mifc-err-")
                                      : platform::JoinPath(errorsDir, baseName(source) + ".err");
  if (tok.empty() || err.empty() || MifErrFileOpen(err.c_str()) != 0) {
    std::fprintf(stderr, "mifc: %s: cannot create the scratch or error file\n", source.c_str());
    if (!tok.empty()) platform::Fs().remove(tok);
    if (errorsDir.empty() && !err.empty()) platform::Fs().remove(err);
    return kExitUsage;
  }
  warnOfUtf8(source);
  MifCompileIo io;
  int16_t severity = MifCompile(source.c_str(), tok.c_str(), &io);
  std::string model = io == MifCompileIo::kOk && dump ? MifModelDump() : "";
  // The writer reads the model and the still-open token table.
  bool bifFailed = false;
  if (io == MifCompileIo::kOk && severity <= kMifCompileFailed && !bif.empty() &&
      BifGenFile(bif.c_str()) != kBifGenOk) {
    bifFailed = true;
    platform::Fs().remove(bif);
  }
  BifGenReset();
  MifErrFileClose();
  MifCompilerReset();
  platform::Fs().remove(tok);
  (void)printFile(err);
  if (errorsDir.empty()) platform::Fs().remove(err);
  std::fwrite(model.data(), 1, model.size(), stdout);
  if (io != MifCompileIo::kOk) {
    std::fprintf(stderr, "mifc: %s: cannot read the file\n", source.c_str());
    return kExitUsage;
  }
  if (bifFailed) {
    std::fprintf(stderr, "mifc: %s: cannot write the BIF file\n", bif.c_str());
    return kExitUsage;
  }
  return severity > kMifCompileFailed ? kExitFailed : kExitOk;
}

uint32_t installFromScratch(const char* path) {
  static const std::string dir = scratchDir();
  return SlDbCompileAndLoad(path, dir.c_str());
}

// The error file an install leaves beside the database.
std::string installErrorFile(const std::string& db, const std::string& source) {
  size_t slash = db.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : db.substr(0, slash);
  return platform::JoinPath(folder, baseName(source) + kSlDbErrorFileExtension);
}

// Installs every file into `db`; kExitOk, kExitFailed when one did not
// install, kExitUsage when the database cannot be opened.
int installAll(const std::string& db, const std::vector<std::string>& files) {
  uint32_t existing = 0;
  uint32_t opened = SlDbSetLivePath(db.c_str()) ? SlDbOpen(&existing) : kSlDbOpenCannotCreate;
  if (opened == kSlDbOpenInUse) {
    std::fprintf(stderr, "mifc: %s: the database is in use by another process\n", db.c_str());
    return kExitUsage;
  }
  if (opened == kSlDbOpenOddEntry) {
    std::fprintf(stderr, "mifc: %s: %s is not a regular file; nothing installed\n", db.c_str(),
                 SlDbOddEntry());
    return kExitUsage;
  }
  if (opened != kSlDbOpenOk) {
    std::fprintf(stderr, "mifc: %s: cannot open or create the database\n", db.c_str());
    return kExitUsage;
  }
  if (existing && !DbVerifyChecksum(DbHandle())) {
    std::fprintf(stderr, "mifc: %s: the database is damaged (its checksum is wrong); nothing installed\n",
                 db.c_str());
    (void)DbClose(0);
    return kExitUsage;
  }
  SlDbSetMifInstaller(installFromScratch);
  int status = kExitOk;
  for (const std::string& f : files) {
    SlDbInstallRequest request;
    request.path = f.c_str();
    bool readable = readableInput(f);
    warnOfUtf8(f);
    uint32_t rc = SlDbInstallMif(&request);
    (void)printFile(installErrorFile(db, f));
    if (rc != 0) {
      std::fprintf(stderr, "mifc: %s: not installed (status %u)\n", f.c_str(), rc);
      if (!readable) std::fprintf(stderr, "mifc: %s: cannot read the file\n", f.c_str());
      status = std::max(status, readable ? kExitFailed : kExitUsage);
    } else {
      std::printf("mifc: %s: installed as component %u\n", f.c_str(), request.componentId);
    }
  }
  SlDbSetMifInstaller(nullptr);
  if (DbClose(1) != 0) {
    std::fprintf(stderr, "mifc: %s: cannot close the database\n", db.c_str());
    return kExitUsage;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("mifc");
  // One thread does all the work: it holds the global lock for the whole
  // run, as the service holds it around every database call.
  OsGlobalLockGuard lock;
  std::string errorsDir;
  std::string bif;
  std::string install;
  bool dump = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--errors") {
      if (++i >= argc) return usage(platform::MissingValue("--errors"));
      errorsDir = argv[i];
    } else if (arg == "--bif") {
      if (++i >= argc) return usage(platform::MissingValue("--bif"));
      bif = argv[i];
    } else if (arg == "--install") {
      if (++i >= argc) return usage(platform::MissingValue("--install"));
      install = argv[i];
    } else if (arg == "--dump") {
      dump = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage(platform::UnknownOption(argv[i]));
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return usage("no FILE.mif");
  if (!bif.empty() && files.size() != 1) return usage("--bif takes one FILE.mif");
  if (!install.empty()) {
    if (!bif.empty() || dump || !errorsDir.empty()) {
      return usage("--install goes with no other option");
    }
    int rc = installAll(install, files);
    std::fflush(stdout);
    return rc;
  }
  int status = kExitOk;
  for (const std::string& f : files) {
    int rc = compileOne(f, errorsDir, dump, bif);
    if (rc > status) status = rc;
  }
  std::fflush(stdout);
  return status;
}
