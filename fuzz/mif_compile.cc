// Arbitrary bytes through the MIF compiler: source reader and lexer, token
// table and parser, error file included. Each input is one compilation in
// scratch files that live for the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"

namespace {

struct Scratch {
  std::string source, tokens, errors;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
    for (std::string* path : {&source, &tokens, &errors}) {
      platform::FileHandle h = platform::CreateTempFile(dir, "mif-fuzz-", path);
      if (h == platform::kInvalidFile) std::abort();
      platform::FileClose(h);
    }
  }
  ~Scratch() {
    for (const std::string* path : {&source, &tokens, &errors}) platform::DeleteFile(*path);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (!platform::WriteWholeFile(scratch.source, data, size)) std::abort();
  if (MifErrFileOpen(scratch.errors.c_str()) != 0) std::abort();
  MifCompileIo io;
  int16_t severity = MifCompile(scratch.source.c_str(), scratch.tokens.c_str(), &io);
  if (io == MifCompileIo::kOk) {
    std::string dump = MifModelDump();
    if (severity < 0 || severity > 4000 || dump.empty()) std::abort();
  }
  MifErrFileClose();
  MifCompilerReset();
  return 0;
}
