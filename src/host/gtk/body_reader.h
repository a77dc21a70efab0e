// Reading the body of an `ipc` request without blocking the main loop: the stream's reads run
// on GIO's worker threads and each piece comes back to the main loop. Every byte read is
// counted in the host's body budget until the request lets its lease go, so that many large
// bodies arriving together are refused instead of all being held at once.
//
// Threading: start and get the answer on the main loop (the thread of the default main
// context); the budget may be shared with other threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "host/gtk/transport.h"
#include "pow/result.h"

typedef struct _GInputStream GInputStream;

namespace tarsel::host::gtk {

struct RequestBody {
  std::string bytes;
  BodyBudget::Lease lease;  // counts `bytes` until the request is done with them
};

using BodyDone = std::function<void(Result<RequestBody>)>;

// Reads `stream` to its end (the reader takes over the caller's reference; none means an empty
// body) and calls `done` exactly once: with the body, or with the refusal text as soon as
// reading fails, the body passes `max_bytes` or the budget is full, without reading on.
void read_request_body(GInputStream* stream, const BodyBudget& budget, std::size_t max_bytes, BodyDone done);

}  // namespace tarsel::host::gtk
