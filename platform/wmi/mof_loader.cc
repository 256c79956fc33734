// MOF loader entries: text, file and folder, over the parser and the
// repository's all-or-nothing apply.
#include "platform/wmi/mof_loader.h"

#include <algorithm>
#include <string_view>

#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/win32_error.h"
#include "platform/os/text.h"
#include "platform/wmi/mof_batch.h"
#include "platform/wmi/mof_text.h"

namespace platform::wmi {

namespace {

constexpr std::string_view kMofSuffix = ".mof";

bool EndsWithMofNoCase(std::string_view name) {
  return name.size() >= kMofSuffix.size() && EqualsNoCase(name.substr(name.size() - kMofSuffix.size()), kMofSuffix);
}

}  // namespace

std::string MofError::ToString() const {
  return file + ":" + std::to_string(line) + ": " + message;
}

HRESULT LoadMofText(Repository& repo, std::string_view text, std::string_view sourceName,
                    std::u16string_view ns, MofError* error, int32_t flags) {
  // Each declaration is applied as it is read, so the load never holds a
  // parse of the whole text.
  MofBatch batch;
  batch.reader = std::make_shared<MofReader>(text, ns);
  std::string message;
  uint32_t line = 0;
  HRESULT hr = repo.ApplyMof(batch, flags, &message, &line);
  // Names and values in the message may hold control characters: escaped,
  // so that the message stays on its line wherever it is printed.
  if (FAILED(hr) && error != nullptr) {
    *error = MofError{std::string(sourceName), line, PrintableText(U16FromUtf8(message))};
  }
  return hr;
}

HRESULT LoadMofFile(Repository& repo, const std::string& path, std::u16string_view ns,
                    MofError* error) {
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    if (error != nullptr) {
      *error = MofError{path, 0, "cannot read the file (error " + std::to_string(LastError()) + ")"};
    }
    return WBEM_E_NOT_FOUND;
  }
  return LoadMofText(repo, text, path, ns, error);
}

HRESULT LoadMofFolder(Repository& repo, const std::string& dir, std::vector<MofError>* errors) {
  std::vector<std::string> names;
  if (!ListFiles(JoinPath(dir, "*"), &names)) {
    return LastError() == kErrorPathNotFound || LastError() == kErrorFileNotFound ? S_OK : WBEM_E_FAILED;
  }
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !EndsWithMofNoCase(n); }),
              names.end());
  std::sort(names.begin(), names.end());
  HRESULT first = S_OK;
  for (const std::string& name : names) {
    MofError error;
    HRESULT hr = LoadMofFile(repo, JoinPath(dir, name), u"", &error);
    if (FAILED(hr)) {
      if (errors != nullptr) errors->push_back(std::move(error));
      if (SUCCEEDED(first)) first = hr;
    }
  }
  return first;
}

std::string MofFolderFromEnvironment() {
  std::optional<std::string> dir = GetEnv("DMI_WMI_DIR");
  return dir && !dir->empty() ? *dir : std::string("/etc/opt/dmi/wmi");
}

}  // namespace platform::wmi
