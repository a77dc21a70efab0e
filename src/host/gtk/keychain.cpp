// The keychain component on the Secret Service (libsecret). The token passes only between the
// page and the Secret Service: it is never written to a log, a notice or a file here.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/gtk/components.h"

namespace tarsel::host::gtk {

namespace {

constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccountValue = "sign-in";
constexpr const char* kItemLabel = "Tarsel Miner sign-in token";

struct KeychainShared {
  std::string schema_name;
  SecretSchema schema{};
  std::chrono::milliseconds timeout{};
};

enum class Operation { get, set, remove };

// Overwrites a text before it is released, so the token does not linger in freed memory.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

std::string failure_of(GError* error, const KeychainShared& shared) {
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return "keychain: no answer from the credential storage within " +
           std::to_string(shared.timeout.count()) + " ms";
  }
  return std::string("keychain: the credential storage is not available: ") +
         (error != nullptr ? error->message : "unknown error");
}

// Runs on a thread of its own; the blocking libsecret calls are bounded by `cancel`.
void run_operation(const std::shared_ptr<KeychainShared>& shared, Operation operation,
                   std::string token, GCancellable* cancel, const CommandRequest& request) {
  GError* error = nullptr;
  switch (operation) {
    case Operation::get: {
      gchar* found = secret_password_lookup_sync(&shared->schema, cancel, &error, kAccountAttribute,
                                                 kAccountValue, nullptr);
      if (error != nullptr) {
        (void)send_reply(request, failure_reply(failure_of(error, *shared)));
      } else if (found == nullptr) {
        (void)send_reply(request, CommandReply::ok("null"));
      } else {
        // Any bytes a stored secret holds: on this thread a throwing encoder would end the process.
        std::string json = json_string(found);
        secret_password_free(found);
        (void)send_reply(request, CommandReply::ok(std::move(json)));
      }
      break;
    }
    case Operation::set: {
      const gboolean stored = secret_password_store_sync(
          &shared->schema, SECRET_COLLECTION_DEFAULT, kItemLabel, token.c_str(), cancel, &error,
          kAccountAttribute, kAccountValue, nullptr);
      wipe(token);
      if (!stored || error != nullptr) {
        (void)send_reply(request, failure_reply(failure_of(error, *shared)));
      } else {
        (void)send_reply(request, CommandReply::ok("null"));
      }
      break;
    }
    case Operation::remove: {
      (void)secret_password_clear_sync(&shared->schema, cancel, &error, kAccountAttribute,
                                       kAccountValue, nullptr);
      // Nothing to delete is not a failure: the entry is gone either way.
      if (error != nullptr) {
        (void)send_reply(request, failure_reply(failure_of(error, *shared)));
      } else {
        (void)send_reply(request, CommandReply::ok("null"));
      }
      break;
    }
  }
  g_clear_error(&error);
}

gboolean cancel_on_timeout(gpointer data) {
  g_cancellable_cancel(G_CANCELLABLE(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

ComponentHandler make_keychain_component(KeychainOptions options) {
  auto shared = std::make_shared<KeychainShared>();
  shared->schema_name = std::move(options.schema_name);
  shared->timeout = options.timeout;
  shared->schema.name = shared->schema_name.c_str();
  shared->schema.flags = SECRET_SCHEMA_NONE;
  shared->schema.attributes[0].name = kAccountAttribute;
  shared->schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;

  return [shared](ComponentCall call) {
    Operation operation{};
    std::string token;
    if (call.command == manifest::kKeychainGetToken) {
      operation = Operation::get;
    } else if (call.command == manifest::kKeychainDeleteToken) {
      operation = Operation::remove;
    } else if (call.command == manifest::kKeychainSetToken) {
      operation = Operation::set;
      const auto* json = std::get_if<nlohmann::json>(&call.request.arguments);
      const nlohmann::json* value = nullptr;
      if (json != nullptr && json->is_object()) {
        const auto it = json->find("token");
        if (it != json->end()) value = &*it;
      }
      if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
        (void)send_reply(call.request, failure_reply("invalid args `token` for command `set_token`: expected a non-empty string"));
        return;
      }
      token = value->get<std::string>();
    } else {
      (void)send_reply(call.request, failure_reply(unsupported_text("keychain", call.command)));
      return;
    }

    GCancellable* cancel = g_cancellable_new();
    // The timer lives on the main loop and holds its own reference; cancelling an operation
    // that has already ended does nothing.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(shared->timeout.count()), cancel_on_timeout,
                       g_object_ref(cancel), g_object_unref);
    auto request = std::make_shared<CommandRequest>(std::move(call.request));
    try {
      std::thread([shared, operation, token = std::move(token), cancel, request]() mutable {
        run_operation(shared, operation, std::move(token), cancel, *request);
        g_object_unref(cancel);
      }).detach();
    } catch (const std::system_error& fault) {
      g_object_unref(cancel);
      (void)send_reply(*request, failure_reply(std::string("keychain: cannot start its thread: ") + fault.what()));
    }
  };
}

}  // namespace tarsel::host::gtk
