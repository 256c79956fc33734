// Arbitrary view texts through the mapper's MIF generator and the project's
// MIF compiler: the input is split at NUL bytes into the texts of a
// component view (name, description, pragma, manufacturer, product,
// version, serial number, identifier), in UCS-2 when the first byte is
// odd, else ISO-8859-1. No text may cause a compiler error, and each stored
// text is the input (its ISO-8859-1 form, cut where the database cuts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "mapper/dmi/mif_text.h"
#include "mapper/plugin/string_table.h"
#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_model.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_token_table.h"
#include "servicelayer/platform/os_locks.h"

namespace {

const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir s("mapper_mif_text", {});
  return s;
}

// The compiler keeps names of 1 to 256 characters; longer or empty view
// names fail the install as they should, so the generator is given ones
// that fit.
std::u16string Name(std::u16string text) {
  if (text.size() > 256) text.resize(256);
  return text.empty() ? std::u16string(u"N") : text;
}

void Set(CDmiStringValue* v, const std::u16string& text) {
  if (!text.empty()) (void)v->SetText(text.data(), static_cast<uint32_t>(text.size()));
}

// The stored form of a text: ISO-8859-1 ('?' above it) unless UCS-2, cut
// at the database's string size.
std::u16string Stored(std::u16string text, bool unicode) {
  if (!unicode) {
    for (char16_t& c : text) {
      if (c > 0xFF) c = u'?';
    }
  }
  const size_t kept = unicode ? 253 : 507;
  if (text.size() > kept) text.resize(kept);
  return text;
}

std::u16string Model(const uint8_t* counted) {
  std::u16string out;
  if (counted == nullptr) return out;
  const uint8_t* b = MifCountedBytes(counted);
  const uint32_t n = MifCountedLength(counted);
  if (TokTableCharWidth() == 2) {
    for (uint32_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  } else {
    for (uint32_t i = 0; i < n; ++i) out.push_back(b[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool unicode = size != 0 && (data[0] & 1) != 0;
  std::vector<std::u16string> texts(8);
  size_t field = 0;
  for (size_t i = size != 0 ? 1 : 0; i < size && field < texts.size();) {
    char16_t c = data[i++];
    if (unicode && i < size) c = static_cast<char16_t>(c | (data[i++] << 8));
    if (c == 0) {
      ++field;
    } else {
      texts[field].push_back(c);
    }
  }
  CompDefinition d;
  (void)d.language.SetAnsi(unicode ? "en|US|unicode" : "en|US|iso8859-1");
  const std::u16string name = Name(texts[0]);
  Set(&d.name, name);
  Set(&d.description, texts[1]);
  Set(&d.componentPragma, Name(texts[2]));
  (void)d.componentIdClassString.SetAnsi("Fuzz|Component|001");
  Set(&d.manufacturerName, texts[3]);
  Set(&d.productName, texts[4]);
  Set(&d.version, texts[5]);
  Set(&d.serialNumber, texts[6]);
  const MifTextSource strings = [](uint32_t id) {
    return id < static_cast<uint32_t>(wendle::kStringCount) ? std::u16string(wendle::kStringTable[id])
                                                            : std::u16string();
  };
  const std::u16string mif = BuildComponentMif(strings, d, texts[7]);

  std::string bytes;
  for (char16_t c : mif) {
    if (unicode) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    } else {
      bytes.push_back(static_cast<char>(c > 0xFF ? '?' : c));
    }
  }
  OsGlobalLockGuard lock;
  static const std::string source = scratch().path("input.mif");
  static const std::string tokens = scratch().path("input.tok");
  static const std::string errors = scratch().path("input.err");
  if (!platform::WriteWholeFile(source, bytes.data(), bytes.size())) std::abort();
  if (MifErrFileOpen(errors.c_str()) != 0) std::abort();
  MifCompileIo io;
  const int16_t severity = MifCompile(source.c_str(), tokens.c_str(), &io);
  if (io != MifCompileIo::kOk || severity > kMifCompileFailed) std::abort();
  if (Model(MifComponentGetName()) != Stored(name, unicode)) std::abort();
  if (!texts[1].empty() && Model(MifComponentGetDescription()) != Stored(texts[1], unicode)) std::abort();
  MifErrFileClose();
  MifCompilerReset();
  return 0;
}
