#include "main/dispatch.h"

#include <array>
#include <string_view>
#include <utility>

#include "main/commands.h"

namespace tarsel::app {

namespace {

struct CommandEntry {
  std::string_view name;
  void (*run)(host::CommandRequest request);
};

// Grouped by name length, so that a name is compared byte for byte only with the (at most two)
// names of its own length; names are matched exactly, case and blanks included.
constexpr std::array<CommandEntry, 9> command_table{{
    {"keccak", run_keccak},
    {"cpu_info", run_cpu_info},
    {"pow_hash", run_pow_hash},
    {"miner_tune", run_miner_tune},
    {"miner_stop", run_miner_stop},
    {"miner_start", run_miner_start},
    {"miner_stats", run_miner_stats},
    {"miner_set_job", run_miner_set_job},
    {"miner_benchmark", run_miner_benchmark},
}};

}  // namespace

bool dispatch_command(host::CommandRequest request) {
  const std::string_view name = request.command;
  if (name.size() < 6 || name.size() > 15) return false;
  for (const auto& entry : command_table) {
    if (entry.name.size() == name.size() && entry.name == name) {
      entry.run(std::move(request));
      return true;
    }
  }
  return false;
}

}  // namespace tarsel::app
