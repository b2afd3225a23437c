// The page-to-application bridge, up to the command handlers. The backend delivers each
// message a page posted, with what it knows of the sender; everything from the sender check
// on is portable and written once (src/bridge/).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "support/json_fwd.h"
#include "support/result.h"

namespace tessaline::platform {

// The answer to one call. Copies share one call: the first resolve or reject answers it, later
// ones are ignored, and a call that no copy answered is rejected when the last copy goes.
// Any thread may answer; the backend's callback takes care of reaching the UI thread.
class Responder {
 public:
  using Callback = std::function<void(Result<Json>)>;

  explicit Responder(Callback callback);

  void resolve(Json value) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the backend knows of the frame that posted a message.
struct Sender {
  std::string window_label;
  std::string page_url;     // the web view's current URI
  bool main_frame = false;  // the message came from the top frame's bridge script
  // The window's main-frame load that the posting page belongs to (counted from 1 as loads
  // start; 0: unknown), and whether that load had finished when the message was posted: what
  // ties a call to one load of the page.
  std::uint64_t load = 0;
  bool load_finished = false;
};

// The largest message a page may post: a command with its arguments. Larger ones are refused
// before they are parsed, so a page cannot make the application hold a text of any size.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Handles one message a trusted frame posted, answering through the responder exactly once.
// Called on the UI thread.
using MessageHandler =
    std::function<void(const AppHandle& app, const Sender& sender, std::string_view message, const Responder& responder)>;

}  // namespace tessaline::platform
