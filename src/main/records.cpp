/*
 * Gathers the processor facts and writes the two record answers as JSON text. Each record is built
 * by one JsonObjectWriter over a local string, the key order being the order of the calls, and the
 * string is returned only after close() has completed the object.
 */
#include "main/records.h"

#include <unistd.h>

#include "main/json_writer.h"

namespace tarsel::app {

namespace {

// The platform the program was compiled for, not the one it happens to run on.
constexpr const char* build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

constexpr const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

// Written into the command itself; it equals the application version but is not read from
// the application's identity.
constexpr const char* command_layer_version = "1.0.0";

}  // namespace

CpuInfo cpu_info_now() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  CpuInfo info;
  // sysconf returns -1 when it cannot tell. Falling back to 1 keeps the promised minimum and keeps
  // a negative number from being cast to a huge unsigned one.
  info.threads = online > 0 ? static_cast<std::uint64_t>(online) : 1;
  info.os = build_os();
  info.arch = build_arch();
  info.version = command_layer_version;
  return info;
}

std::string miner_stats_json(const pow::MinerStats& stats) {
  std::string out;
  // A size estimate that saves regrowing the buffer, not a limit: 8 threads and 2 solutions
  // reserve 160 + 192 + 240 = 592 bytes.
  out.reserve(160 + stats.per_thread.size() * 24 + stats.found.size() * 120);
  JsonObjectWriter writer(out);
  writer.write_bool_field("running", stats.running);
  writer.write_threads_field(stats.threads);
  writer.write_u64_field("hashes", stats.hashes);
  writer.write_f64_field("hashrate", stats.hashrate);
  writer.write_per_thread(stats.per_thread);
  writer.write_u64_field("job", stats.job);
  writer.write_bool_field("waiting", stats.waiting);
  writer.write_u64_field("uptime", stats.uptime);
  writer.write_found_list(stats.found);
  writer.close();
  return out;
}

std::string cpu_info_json(const CpuInfo& info) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.write_threads_field(info.threads);
  writer.write_text_field("os", info.os);
  writer.write_text_field("arch", info.arch);
  writer.write_text_field("version", info.version);
  writer.close();
  return out;
}

}  // namespace tarsel::app
