// The keychain component on the Secret Service (libsecret). The token passes only between the
// page and the Secret Service: it is never written to a log, a notice or a file here.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/gtk/components.h"
#include "host/gtk/serial_worker.h"

namespace tarsel::host::gtk {

namespace {

constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccountValue = "sign-in";
constexpr const char* kItemLabel = "Tarsel Miner sign-in token";

// Overwrites a text before it is released, so the token does not linger in freed memory.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "keychain: no answer from the credential storage within " + std::to_string(timeout.count()) + " ms";
}

struct SecretServiceSchema {
  std::string name;
  SecretSchema schema{};
};

KeychainBackend secret_service_backend(std::string schema_name, std::chrono::milliseconds timeout) {
  auto shared = std::make_shared<SecretServiceSchema>();
  shared->name = std::move(schema_name);
  shared->schema.name = shared->name.c_str();
  shared->schema.flags = SECRET_SCHEMA_NONE;
  shared->schema.attributes[0].name = kAccountAttribute;
  shared->schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  return [shared, timeout](KeychainOperation operation, const std::string& token, void* cancel_ptr) -> KeychainOutcome {
    auto* cancel = static_cast<GCancellable*>(cancel_ptr);
    GError* error = nullptr;
    std::optional<std::string> value;
    switch (operation) {
      case KeychainOperation::get: {
        gchar* found = secret_password_lookup_sync(&shared->schema, cancel, &error, kAccountAttribute, kAccountValue,
                                                   nullptr);
        if (found != nullptr) {
          value.emplace(found);
          secret_password_free(found);
        }
        break;
      }
      case KeychainOperation::set:
        (void)secret_password_store_sync(&shared->schema, SECRET_COLLECTION_DEFAULT, kItemLabel, token.c_str(), cancel,
                                         &error, kAccountAttribute, kAccountValue, nullptr);
        break;
      case KeychainOperation::remove:
        // Nothing to delete is not a failure: the entry is gone either way.
        (void)secret_password_clear_sync(&shared->schema, cancel, &error, kAccountAttribute, kAccountValue, nullptr);
        break;
    }
    if (error == nullptr) return value;
    std::string text = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                           ? timeout_text(timeout)
                           : std::string("keychain: the credential storage is not available: ") + error->message;
    g_clear_error(&error);
    if (value) wipe(*value);
    return error_text(std::move(text));
  };
}

gboolean cancel_on_timeout(gpointer data) {
  g_cancellable_cancel(G_CANCELLABLE(data));
  return G_SOURCE_REMOVE;
}

// The worker is owned by the handler only, never by a job: a job that dropped the last
// reference would otherwise destroy (and join) the worker from its own thread.
struct KeychainShared {
  std::chrono::milliseconds timeout{};
  std::size_t max_pending = 0;
  std::shared_ptr<const KeychainBackend> backend;
  SerialWorker worker;
  explicit KeychainShared(std::size_t capacity) : worker(capacity) {}
};

}  // namespace

std::optional<std::string> token_refusal(std::string_view token) {
  const std::string prefix = "invalid args `token` for command `set_token`: ";
  if (token.empty()) return prefix + "expected a non-empty string";
  if (token.find('\0') != std::string_view::npos) return prefix + "the token must not hold U+0000";
  if (token.size() > kMaxTokenBytes) {
    return prefix + "the token is longer than " + std::to_string(kMaxTokenBytes) + " bytes";
  }
  return std::nullopt;
}

ComponentHandler make_keychain_component(KeychainOptions options) {
  auto shared = std::make_shared<KeychainShared>(options.max_pending);
  shared->timeout = options.timeout;
  shared->max_pending = options.max_pending;
  shared->backend = std::make_shared<const KeychainBackend>(
      options.backend ? std::move(options.backend)
                      : secret_service_backend(std::move(options.schema_name), options.timeout));

  return [shared](ComponentCall call) {
    KeychainOperation operation{};
    std::string token;
    if (call.command == manifest::kKeychainGetToken) {
      operation = KeychainOperation::get;
    } else if (call.command == manifest::kKeychainDeleteToken) {
      operation = KeychainOperation::remove;
    } else if (call.command == manifest::kKeychainSetToken) {
      operation = KeychainOperation::set;
      const auto* json = std::get_if<nlohmann::json>(&call.request.arguments);
      const nlohmann::json* value = nullptr;
      if (json != nullptr && json->is_object()) {
        const auto it = json->find("token");
        if (it != json->end()) value = &*it;
      }
      if (value == nullptr || !value->is_string()) {
        (void)send_reply(call.request, failure_reply("invalid args `token` for command `set_token`: expected a non-empty string"));
        return;
      }
      if (auto refusal = token_refusal(value->get_ref<const std::string&>())) {
        (void)send_reply(call.request, failure_reply(*refusal));
        return;
      }
      token = value->get<std::string>();
    } else {
      (void)send_reply(call.request, failure_reply(unsupported_text("keychain", call.command)));
      return;
    }

    // The clock starts now, not when the worker gets to the call: a call waiting behind a hung
    // one is abandoned in time all the same. The timer lives on the main loop and holds its own
    // reference; cancelling an operation that has already ended does nothing.
    GCancellable* cancel = g_cancellable_new();
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(shared->timeout.count()), cancel_on_timeout,
                       g_object_ref(cancel), g_object_unref);
    auto request = std::make_shared<CommandRequest>(std::move(call.request));
    auto secret = std::make_shared<std::string>(std::move(token));
    const bool queued = shared->worker.submit([backend = shared->backend, timeout = shared->timeout, operation,
                                               secret, cancel, request]() {
      KeychainOutcome outcome = g_cancellable_is_cancelled(cancel)
                                    ? KeychainOutcome(error_text(timeout_text(timeout)))
                                    : (*backend)(operation, *secret, cancel);
      wipe(*secret);
      g_object_unref(cancel);
      if (!outcome) {
        (void)send_reply(*request, failure_reply(outcome.error()));
      } else if (!outcome.value()) {
        (void)send_reply(*request, CommandReply::ok("null"));
      } else {
        // Any bytes a stored secret holds: the encoder replaces what is not UTF-8.
        std::string json = json_string(*outcome.value());
        wipe(*outcome.value());
        (void)send_reply(*request, CommandReply::ok(std::move(json)));
      }
    });
    if (!queued) {
      wipe(*secret);
      g_object_unref(cancel);
      (void)send_reply(*request, failure_reply("keychain: too many calls are waiting for the credential storage (at most " +
                                               std::to_string(shared->max_pending) + "); try again later"));
    }
  };
}

}  // namespace tarsel::host::gtk
