// Scratch files of the MIF benchmarks under $TMPDIR (or /tmp), removed at
// exit, and the compile of the generated component into them.
#ifndef DMI_BENCH_MIF_BENCH_FILES_H_
#define DMI_BENCH_MIF_BENCH_FILES_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/generated_mif.h"
#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_error.h"

namespace benchmif {

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Fresh empty files; the first holds the generated MIF.
class ScratchFiles {
 public:
  ScratchFiles() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
    for (std::string* path : {&source, &tokens, &errors, &bif, &db, &sqlite}) {
      platform::FileHandle h = platform::CreateTempFile(dir, "mif-bench-", path);
      if (h == platform::kInvalidFile) Die("no scratch file");
      platform::FileClose(h);
    }
    std::string text = GenerateMif();
    size = text.size();
    if (!platform::WriteWholeFile(source, text.data(), text.size())) Die("cannot write the MIF");
  }
  ~ScratchFiles() {
    for (const std::string* path : {&source, &tokens, &errors, &bif, &db, &sqlite})
      platform::DeleteFile(*path);
    platform::DeleteFile(sqlite + "-journal");
  }
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  std::string source, tokens, errors, bif, db, sqlite;
  uint64_t size = 0;  // of the MIF text
};

inline ScratchFiles& Files() {
  static ScratchFiles f;
  return f;
}

// Compiles the generated MIF; the parsed model stays until MifCompilerReset.
inline void CompileGenerated() {
  ScratchFiles& f = Files();
  if (MifErrFileOpen(f.errors.c_str()) != 0) Die("cannot open the error file");
  MifCompileIo io;
  int16_t severity = MifCompile(f.source.c_str(), f.tokens.c_str(), &io);
  MifErrFileClose();
  if (io != MifCompileIo::kOk || severity > kMifCompileFailed) Die("the generated MIF does not compile");
}

}  // namespace benchmif

#endif  // DMI_BENCH_MIF_BENCH_FILES_H_
