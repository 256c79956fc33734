// Arbitrary bytes through the MIF compiler: source reader and lexer, token
// table and parser, error file included. Each input is one compilation in
// scratch files that live for the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"

namespace {

const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir s("mif_compile", {});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OsGlobalLockGuard lock;  // as the service holds it around every database call
  static const std::string source = scratch().path("input.mif");
  static const std::string tokens = scratch().path("input.tok");
  static const std::string errors = scratch().path("input.err");
  if (!platform::WriteWholeFile(source, data, size)) std::abort();
  if (MifErrFileOpen(errors.c_str()) != 0) std::abort();
  MifCompileIo io;
  int16_t severity = MifCompile(source.c_str(), tokens.c_str(), &io);
  if (io == MifCompileIo::kOk) {
    std::string dump = MifModelDump();
    if (severity < 0 || severity > 4000 || dump.empty()) std::abort();
  }
  MifErrFileClose();
  MifCompilerReset();
  return 0;
}
