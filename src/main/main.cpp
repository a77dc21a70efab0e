// Tarsel Miner: opens the window on the embedded page and serves the page's commands.
#include "main/startup.h"

int main() { return tarsel::app::run_program(tarsel::app::StartupSteps{}); }
