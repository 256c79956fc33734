// A benchmark fixture of size n made on first use and kept while the
// benchmarks of that size run; asking for another size drops the first, so
// only one lives at a time (the WMI stand-in serves one repository at a
// time behind its locator).
#ifndef BENCH_ONE_AT_A_TIME_H_
#define BENCH_ONE_AT_A_TIME_H_

#include <map>
#include <memory>

template <class Fixture>
Fixture& OneAtATime(int n) {
  static std::map<int, std::unique_ptr<Fixture>> kept;
  auto& f = kept[n];
  if (f == nullptr) {
    kept.clear();
    auto made = std::make_unique<Fixture>(n);
    return *(kept[n] = std::move(made));
  }
  return *f;
}

#endif  // BENCH_ONE_AT_A_TIME_H_
