// The checks in front of every command, written once for every backend:
//   1. the sender: only the main frame of a page whose origin is trusted
//      (tessaline-app://localhost; in development builds also the development server);
//   2. the message: {"cmd": "<name>", "args": {...}}; a missing or null "args" counts as {};
//   3. the name: a command nobody registered is unknown, compared byte for byte;
//   4. the permission: a known command that the window's capability does not grant is refused;
//   5. the command's handler, which decodes its own arguments (see args.h) and answers.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/origin.h"
#include "support/json.h"  // an Invocation holds its arguments

namespace tessaline::bridge {

using platform::AppHandle;
using platform::Responder;
using platform::Sender;

// One call of a command, after the sender and permission checks.
struct Invocation {
  std::string command;
  Json args;                 // always an object: a missing argument object counts as {}
  std::string window_label;  // the window whose page made the call
};

// Which commands each window may call, resolved from permission definitions and capabilities.
//
// permissions JSON: {"permissions": [{"identifier": "allow-x", "commands": ["x"]}, ...],
//                    "sets": [{"identifier": "default", "permissions": ["allow-x", ...]}, ...]}
// capability JSON:  {"identifier": "...", "windows": ["main"], "permissions": ["default", ...]}
// A set may name other sets. An identifier that is defined nowhere is an error.
class Permissions {
 public:
  static Result<Permissions> parse(std::string_view permissions_json,
                                   const std::vector<std::string_view>& capability_jsons);

  bool allows(std::string_view window_label, std::string_view command) const;
  // The commands granted to a window, sorted.
  std::vector<std::string> granted(std::string_view window_label) const;

 private:
  std::map<std::string, std::set<std::string>, std::less<>> granted_;  // window -> commands
};

using CommandHandler = std::function<void(const AppHandle&, const Invocation&, const Responder&)>;

class Bridge {
 public:
  Bridge(Permissions permissions, platform::TrustedOrigins trusted);

  // Registers `handler` under the exact name `name`; a later registration replaces it. An
  // empty handler makes the name known (so the permission check applies to it) while calls
  // that pass the check are answered as not available.
  void add_command(std::string name, CommandHandler handler);

  // Called each time a call is answered, after its answer, on the answering thread, with the
  // command's name and its arguments (an empty object when the call was refused before they
  // were read). For measurements of the application from outside; unset in normal runs.
  using AnswerObserver = std::function<void(std::string_view command, const Json& args)>;
  void set_answer_observer(AnswerObserver observer);

  // Called each time a call from a trusted page is answered (resolved or rejected: either way
  // the page reached the application and heard back), after its answer, on the answering
  // thread, with the sender as it was when the call was posted. Whether a dashboard bundle
  // works is judged from these; unset: nobody is told.
  using CallObserver = std::function<void(const Sender& sender)>;
  void set_call_observer(CallObserver observer);

  // Handles one posted message. Called on the UI thread; answers through `responder`
  // exactly once, now or later (asynchronous commands answer from their task). A handler
  // that throws is answered with an error; the exception goes no further.
  void handle(const AppHandle& app, const Sender& sender, std::string_view message,
              const Responder& responder) const;

  const platform::TrustedOrigins& trusted_origins() const { return trusted_; }

 private:
  Permissions permissions_;
  platform::TrustedOrigins trusted_;
  std::map<std::string, CommandHandler, std::less<>> commands_;
  AnswerObserver answer_observer_;
  CallObserver call_observer_;
};

}  // namespace tessaline::bridge
