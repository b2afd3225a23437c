/*
 * Resolves which commands each window may call, and runs every posted message through the checks
 * in front of the command handlers. Permissions::parse reads the permission definitions into maps
 * of permissions and sets, then expands each capability's grants into command names and adds them
 * to each of its windows; allows and granted only read that result. Bridge holds the registered
 * handlers and observers. handle checks the sender, the message's size and shape, the command's
 * name, the window's permission and the argument object, in that order, and rejects at the first
 * failure through the responder. A message that passes all of them goes to its handler inside
 * guarded.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "support/guard.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaline::bridge {
namespace {

Result<Json> parse_object(std::string_view text, std::string_view what) {
  // Parsing without exceptions marks bad JSON as discarded; valid JSON that is not an object, such
  // as [1], gets the same error text.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Err(std::string(what) + " is not a JSON object");
  return parsed;
}

Result<std::vector<std::string>> string_list(const Json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  // A missing key, a value that is not a list and any item that is not a string all give one error
  // text, and the whole parse fails with it.
  if (it == object.end() || !it->is_array()) {
    return Err(std::string(where) + ": \"" + key + "\" must be a list of strings");
  }
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return Err(std::string(where) + ": \"" + key + "\" must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Result<Permissions> Permissions::parse(std::string_view permissions_json,
                                       const std::vector<std::string_view>& capability_jsons) {
  auto defs = parse_object(permissions_json, "permission file");
  if (!defs) return Err(defs.error());

  std::map<std::string, std::vector<std::string>, std::less<>> commands_of;  // permission -> commands
  std::map<std::string, std::vector<std::string>, std::less<>> members_of;   // set -> identifiers
  // Either section may be absent. Identifiers share one name space across both, so a set and a
  // permission with the same name is an error.
  for (const char* section : {"permissions", "sets"}) {
    const auto it = defs->find(section);
    if (it == defs->end()) continue;
    if (!it->is_array()) return Err(std::string("permission file: \"") + section + "\" must be a list");
    for (const auto& entry : *it) {
      if (!entry.is_object() || !entry.contains("identifier") || !entry["identifier"].is_string()) {
        return Err(std::string("permission file: an entry of \"") + section + "\" has no identifier");
      }
      const auto id = entry["identifier"].get<std::string>();
      if (commands_of.count(id) || members_of.count(id)) return Err("permission defined twice: " + id);
      const bool is_set = std::string_view(section) == "sets";
      auto list = string_list(entry, is_set ? "permissions" : "commands", id);
      if (!list) return Err(list.error());
      (is_set ? members_of : commands_of)[id] = std::move(*list);
    }
  }

  Permissions result;
  for (const auto text : capability_jsons) {
    auto capability = parse_object(text, "capability");
    if (!capability) return Err(capability.error());
    auto windows = string_list(*capability, "windows", "capability");
    if (!windows) return Err(windows.error());
    auto granted = string_list(*capability, "permissions", "capability");
    if (!granted) return Err(granted.error());

    std::set<std::string> commands;
    std::vector<std::string> pending = *granted;
    std::set<std::string> seen;
    // A work list with a seen set expands sets that name other sets; an identifier met twice is
    // skipped, so a set that names itself, or a cycle of sets, ends. Example: default naming
    // [allow-x, default] adds x once and stops.
    while (!pending.empty()) {
      const std::string id = std::move(pending.back());
      pending.pop_back();
      if (!seen.insert(id).second) continue;
      if (const auto p = commands_of.find(id); p != commands_of.end()) {
        commands.insert(p->second.begin(), p->second.end());
      } else if (const auto s = members_of.find(id); s != members_of.end()) {
        pending.insert(pending.end(), s->second.begin(), s->second.end());
      } else {
        // An unknown identifier fails the whole parse, even when it is reached only through a set.
        return Err("unknown permission: " + id);
      }
    }
    // Inserted rather than assigned, so two capabilities naming one window grant the union of
    // their commands.
    for (const auto& window : *windows) result.granted_[window].insert(commands.begin(), commands.end());
  }
  return result;
}

bool Permissions::allows(std::string_view window_label, std::string_view command) const {
  const auto it = granted_.find(window_label);
  // The outer map's transparent comparator allows lookup by string_view; the inner set uses the
  // default comparator and needs a std::string.
  return it != granted_.end() && it->second.count(std::string(command)) > 0;
}

std::vector<std::string> Permissions::granted(std::string_view window_label) const {
  const auto it = granted_.find(window_label);
  if (it == granted_.end()) return {};
  // Comes out sorted because the set is ordered.
  return {it->second.begin(), it->second.end()};
}

Bridge::Bridge(Permissions permissions, platform::TrustedOrigins trusted)
    : permissions_(std::move(permissions)), trusted_(std::move(trusted)) {}

void Bridge::add_command(std::string name, CommandHandler handler) {
  commands_[std::move(name)] = std::move(handler);
}

void Bridge::set_answer_observer(AnswerObserver observer) {
  answer_observer_ = std::move(observer);
}

void Bridge::set_call_observer(CallObserver observer) { call_observer_ = std::move(observer); }

void Bridge::handle(const AppHandle& app, const Sender& sender, std::string_view message,
                    const Responder& original) const {
  // Only replaced, once the command's name is known, when an observer wants to see answers.
  Responder responder = original;
  if (!sender.main_frame || !trusted_.contains(sender.page_url)) {
    log::warn(log::target::shell, "refused a command from an untrusted page: {}", sender.page_url);
    responder.reject("commands are accepted only from the dashboard's main frame");
    return;
  }
  // The size limit is checked before parsing, so an oversized message is never parsed.
  if (message.size() > platform::kMaxMessageBytes) {
    responder.reject(fmt::format("invalid command message: {} bytes is more than the {} a message may have",
                                 message.size(), platform::kMaxMessageBytes));
    return;
  }
  auto parsed = parse_object(message, "command message");
  if (!parsed) {
    responder.reject("invalid command message: " + parsed.error());
    return;
  }
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    responder.reject("invalid command message: \"cmd\" must be a string");
    return;
  }
  // Shared with the observer rather than copied: a call's arguments may be megabytes.
  const auto invocation =
      std::make_shared<Invocation>(Invocation{cmd->get<std::string>(), Json::object(), sender.window_label});
  // Refusals above this point go to the original responder and reach neither observer; everything
  // from the name lookup on is observed.
  if (answer_observer_ || call_observer_) {
    // Observed with the arguments as read: an empty object for a call refused before that.
    responder = Responder([original, observer = answer_observer_, calls = call_observer_, sender,
                           call = std::shared_ptr<const Invocation>(invocation)](Result<Json> r) {
      // The answer reaches the original responder before either observer runs. The lambda points
      // at the same Invocation that handle fills in further down, so arguments stored after the
      // wrapping are still what the observer sees.
      if (r) {
        original.resolve(std::move(*r));
      } else {
        original.reject(std::move(r.error()));
      }
      if (observer) observer(call->command, call->args);
      if (calls) calls(sender);
    });
  }
  const std::string& name = invocation->command;
  const auto command = commands_.find(name);
  if (command == commands_.end()) {
    responder.reject("command " + name + " not found");
    return;
  }
  if (!permissions_.allows(sender.window_label, name)) {
    responder.reject("command " + name + " not allowed for window \"" + sender.window_label + "\"");
    return;
  }
  // A missing or null "args" leaves the empty object set at construction; any other value that is
  // not an object is refused.
  if (const auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) {
      responder.reject("invalid args for command `" + name + "`: expected an object");
      return;
    }
    // Moved out of the parsed message, which is not read again.
    invocation->args = std::move(*args);
  }
  // Checked after the permission check, so a registered but empty handler answers "not available"
  // only to windows that are allowed to call it.
  if (!command->second) {
    responder.reject("command " + name + " is not available in this build");
    return;
  }
  // guarded runs the handler and reports a throw as an error result, which is answered as a
  // rejection naming the command.
  const auto ran = guarded("command " + name, [&] { command->second(app, *invocation, responder); });
  if (!ran) responder.reject("command " + name + " failed: " + ran.error());
}

}  // namespace tessaline::bridge
