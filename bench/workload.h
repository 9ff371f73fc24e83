// Keys and values of the L1 benchmarks: fixed widths, so that stores of the
// same size weigh the same in every benchmark that compares them.
#ifndef TAVRIN_BENCH_WORKLOAD_H_
#define TAVRIN_BENCH_WORKLOAD_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace tavrin::bench {

// "key-00000042"
inline std::string key_name(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%08zu", i);
  return buf;
}

// A 40-byte value naming its key and the round that wrote it.
inline std::string value40(size_t i, int round) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "value-%08zu-%04d-", i, round);
  std::string v = buf;
  v.resize(40, 'v');
  return v;
}

}  // namespace tavrin::bench

#endif  // TAVRIN_BENCH_WORKLOAD_H_
