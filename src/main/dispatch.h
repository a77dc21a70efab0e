// The command layer's single entry point for the page: recognises the nine command names and
// runs or hands over the command, which then owns the request's one answer.
//
// Threading: called by the host on its main thread, one request at a time.
#pragma once

#include "host/request.h"

namespace tarsel::app {

// Returns false, without answering and without touching the engine, for any name that is not
// one of the nine (the host then answers "Command <name> not found"); true otherwise.
bool dispatch_command(host::CommandRequest request);

}  // namespace tarsel::app
