// Where the front end finds the libraries it loads, the data library and
// the transport modules, as a program's library search does: the program's
// own folder first, then the folder the front end itself was loaded from
// (where the system's libraries are installed). So a program linked with
// -lColdra works from any folder, and one that ships a module of its own
// beside itself gets that one.
//
// The folders are read once, when first asked (at load); constant after.
// Thread-safe.
#ifndef CLIENTS_DMI2_LIBRARY_SEARCH_H_
#define CLIENTS_DMI2_LIBRARY_SEARCH_H_

#include <string>
#include <string_view>
#include <vector>

namespace coldra {

// The folders searched, in order (no duplicates, none empty).
[[nodiscard]] const std::vector<std::string>& LibrarySearchFolders();

// The absolute path of library `systemName` ("X.dll" is "libX.so") in the
// first folder that holds it; "" when none does or the name may not name a
// library (platform::FindLibraryIn).
[[nodiscard]] std::string FindSystemLibrary(std::string_view systemName);

// "folder A, folder B": the folders, for a message.
[[nodiscard]] std::string DescribeSearchFolders();

}  // namespace coldra

#endif  // CLIENTS_DMI2_LIBRARY_SEARCH_H_
