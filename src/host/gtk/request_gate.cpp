/*
 * Takes one page request from the key test to an answer or a hand-over. `handle` tests the key,
 * keeps copies of what an answer needs, turns away names with control characters and asks
 * check_request for a decision, then moves the request to a component or to the command callback.
 * Refusals and caught faults go back as failure replies through the request's own responder; a
 * wrong key is the one case that ends in `dropped`.
 */
#include "host/gtk/request_gate.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/gtk/invoke_key.h"

namespace tarsel::host::gtk {

void write_notice_to_stderr(std::string_view line) {
  // A string_view need not end in NUL, so its length is passed as the precision.
  std::fprintf(stderr, "tarsel-miner: %.*s\n", static_cast<int>(line.size()), line.data());
}

std::string json_string(std::string_view text) {
  // The default error handler would throw on a byte that is not UTF-8; `replace` is what lets
  // failure replies quote such a name.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandReply failure_reply(std::string_view text) { return CommandReply::failure(json_string(text)); }

bool has_control_characters(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Read as unsigned: where char is signed, the first byte of "é" would be negative and count as
    // a control below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// The table and the state are held by reference, so both must outlive the gate.
RequestGate::RequestGate(std::string invoke_key, const manifest::PermissionTable& permissions,
                         const ManagedState& state, CommandHandler commands, ComponentMap components,
                         NoticeSink notice)
    : invoke_key_(std::move(invoke_key)),
      permissions_(permissions),
      state_(state),
      commands_(std::move(commands)),
      components_(std::move(components)),
      notice_(std::move(notice)) {}

bool RequestGate::admit_key(std::string_view given) const {
  if (invoke_keys_equal(invoke_key_, given)) return true;
  // Neither key is written: the notice must not help anyone guess the right one.
  notice_("dropped a page request with a wrong invoke key (command not run, no answer sent)");
  return false;
}

GateOutcome RequestGate::handle(IncomingRequest incoming) const {
  if (!admit_key(incoming.invoke_key)) return GateOutcome::dropped;

  CommandRequest request;
  request.command = std::move(incoming.command);
  request.arguments = std::move(incoming.arguments);
  request.responder = std::move(incoming.responder);
  request.callbacks = std::move(incoming.callbacks);
  request.webview_label = incoming.webview_label;
  request.state = &state_;

  // Copied because `request` is moved into a handler below, while a fault or a "not found" after
  // that still has to be answered.
  const std::shared_ptr<Responder> responder = request.responder;
  const std::string command = request.command;
  const CallbackIds callbacks = request.callbacks;
  // Nothing may escape towards the page: a fault in a handler becomes the request's answer
  // (unless it had already answered).
  const auto answer_fault = [&](std::string_view what) {
    if (responder && !responder->answered()) {
      (void)responder->respond(command, failure_reply("internal error: " + std::string(what)),
                               callbacks);
    }
  };

  try {
    // No command, component or not, has such a name; answered like any other unknown one
    // before the name meets the table or a component.
    if (has_control_characters(command)) {
      if (responder) (void)responder->respond(command, failure_reply(not_found_text(command)), callbacks);
      return GateOutcome::taken;
    }
    const RequestDecision decision = check_request(
        permissions_, PageRequest{request.command, incoming.window_label, incoming.webview_label,
                                  incoming.origin});
    if (!decision.allowed) {
      (void)send_reply(request, failure_reply(decision.refusal));
      return GateOutcome::taken;
    }
    // A component's command ends in this branch: an unknown component is answered here and never
    // falls through to `commands_`.
    if (decision.component) {
      const auto it = components_.find(decision.component->component);
      if (it == components_.end()) {
        (void)send_reply(request, failure_reply("plugin " + decision.component->component + " not found"));
        return GateOutcome::taken;
      }
      it->second(ComponentCall{decision.component->command, decision.command_scopes, std::move(request)});
      return GateOutcome::taken;
    }
    // The empty test comes first because calling an empty std::function throws. With no callback,
    // or one that returns false, the page is told the command was not found.
    if (!commands_ || !commands_(std::move(request))) {
      if (responder) (void)responder->respond(command, failure_reply(not_found_text(command)), callbacks);
    }
  } catch (const std::exception& fault) {
    answer_fault(fault.what());
  } catch (...) {
    answer_fault("unknown fault");
  }
  return GateOutcome::taken;
}

}  // namespace tarsel::host::gtk
