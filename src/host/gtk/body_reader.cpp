#include "host/gtk/body_reader.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <utility>

namespace tarsel::host::gtk {

namespace {

struct BodyReader {
  GInputStream* stream = nullptr;
  std::size_t max_bytes = 0;
  RequestBody body;
  BodyDone done;
  char buffer[64 * 1024];

  void next() {
    g_input_stream_read_async(stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr, on_read, this);
  }

  // What ends the reading after `got` more bytes, or nothing when it goes on.
  std::optional<Result<RequestBody>> after_read(gssize got) {
    if (got < 0) return Result<RequestBody>(error_text(unreadable_body_text()));
    if (got == 0) return Result<RequestBody>(std::move(body));
    const auto size = static_cast<std::size_t>(got);
    if (size > max_bytes - body.bytes.size()) return Result<RequestBody>(error_text(unreadable_body_text()));
    if (!body.lease.grow(size)) return Result<RequestBody>(error_text(bodies_in_flight_text()));
    try {
      body.bytes.append(buffer, size);
    } catch (...) {
      return Result<RequestBody>(error_text(unreadable_body_text()));
    }
    return std::nullopt;
  }

  static void on_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* reader = static_cast<BodyReader*>(data);
    GError* error = nullptr;
    const gssize got = g_input_stream_read_finish(reader->stream, result, &error);
    g_clear_error(&error);
    std::optional<Result<RequestBody>> outcome = reader->after_read(got);
    if (!outcome) {
      reader->next();
      return;
    }
    std::unique_ptr<BodyReader> owned(reader);
    g_object_unref(owned->stream);
    // A refused body gives its bytes back before the answer goes out.
    if (!*outcome) owned->body = RequestBody{};
    owned->done(std::move(*outcome));
  }
};

}  // namespace

void read_request_body(GInputStream* stream, const BodyBudget& budget, std::size_t max_bytes, BodyDone done) {
  if (stream == nullptr) {
    done(RequestBody{std::string(), budget.lease()});
    return;
  }
  auto* reader = new BodyReader;
  reader->stream = stream;
  reader->max_bytes = max_bytes;
  reader->body.lease = budget.lease();
  reader->done = std::move(done);
  reader->next();
}

}  // namespace tarsel::host::gtk
