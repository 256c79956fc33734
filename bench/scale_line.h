// The summary line of a benchmark that measures the cost per item at
// growing sizes: "<head>: N: T us/item; ... largest/smallest per item R",
// where R is the cost per item at the largest size measured over that at
// the smallest (1.00 for a cost that stays flat).
#ifndef BENCH_SCALE_LINE_H_
#define BENCH_SCALE_LINE_H_

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// `perItem` holds (size, seconds per item) by growing size; nothing is
// printed when it is empty (every size filtered out or failed).
inline void PrintScaleLine(const std::string& head, const std::vector<std::pair<int, double>>& perItem) {
  if (perItem.empty()) return;
  std::string line = head + ":";
  for (const auto& [n, seconds] : perItem) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %d: %.2f us/item;", n, seconds * 1e6);
    line += buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, " largest/smallest per item %.2f", perItem.back().second / perItem.front().second);
  std::printf("%s%s\n", line.c_str(), buf);
}

#endif  // BENCH_SCALE_LINE_H_
