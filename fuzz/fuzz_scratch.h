// A scratch folder for one fuzzing process: made on first use under the
// system's temporary folder with the given subfolders, removed when the
// process ends. Fuzz targets run single-threaded.
#ifndef FUZZ_FUZZ_SCRATCH_H_
#define FUZZ_FUZZ_SCRATCH_H_

#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>

namespace fuzz {

class ScratchDir {
 public:
  ScratchDir(const std::string& name, std::initializer_list<const char*> subfolders) {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / (name + "." + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    for (const char* sub : subfolders) std::filesystem::create_directories(dir_ / sub);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::string path(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SCRATCH_H_
