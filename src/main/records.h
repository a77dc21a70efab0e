// The two record answers of the command layer, `MinerStats` and `CpuInfo`, written as compact
// JSON with their keys in fixed order. Writing into a memory buffer cannot fail, so the
// finished text is returned directly and handed to the reply unchanged.
//
// Threading: pure functions (cpu_info_now asks the system once per call).
#pragma once

#include <cstdint>
#include <string>

#include "pow/miner.h"

namespace tarsel::app {

struct CpuInfo {
  std::uint64_t threads = 1;  // processors online, at least 1
  std::string os;
  std::string arch;
  std::string version;
};

// The processor facts of this process: the online processor count and the platform the program
// was built for.
[[nodiscard]] CpuInfo cpu_info_now();

[[nodiscard]] std::string miner_stats_json(const pow::MinerStats& stats);
[[nodiscard]] std::string cpu_info_json(const CpuInfo& info);

}  // namespace tarsel::app
