// The application's one managed state: a shared handle to the engine record. Registered once at
// start-up and looked up by type by the commands.
#pragma once

#include <memory>

#include "pow/miner.h"

namespace tarsel::app {

struct AppState {
  std::shared_ptr<pow::Miner> miner;
};

}  // namespace tarsel::app
