/*
 * Builds the ordered folder list once and answers library lookups and folder messages from it.
 */
#include "clients/dmi2/library_search.h"

#include <algorithm>

#include "platform/os/module.h"

namespace coldra {

const std::vector<std::string>& LibrarySearchFolders() {
  // A function-local static is initialised once, even with concurrent callers; the address of this
  // function locates the module that holds it.
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> f;
    for (std::string dir : {platform::ProgramDirectory(),
                            platform::ModuleDirectoryOf(reinterpret_cast<const void*>(
                                &LibrarySearchFolders))}) {
      // Empty folders are dropped, and the second is skipped when it equals the first, so a
      // program beside the front end gives one entry.
      if (!dir.empty() && std::find(f.begin(), f.end(), dir) == f.end()) f.push_back(dir);
    }
    return f;
  }();
  return folders;
}

std::string FindSystemLibrary(std::string_view systemName) {
  return platform::FindLibraryIn(systemName, LibrarySearchFolders());
}

std::string DescribeSearchFolders() {
  std::string out;
  for (const std::string& f : LibrarySearchFolders()) out += (out.empty() ? "" : ", ") + f;
  // When neither folder could be found, the message says "no folder" instead of being empty.
  return out.empty() ? std::string("no folder") : out;
}

}  // namespace coldra
