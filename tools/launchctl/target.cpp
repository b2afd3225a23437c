/*
 * Turns a command-line target into a Target: the "gui/" prefix is cut off, the part before the
 * next slash is taken as the uid, and whatever follows that slash is taken as the label. A bad
 * prefix, uid or label gives a malformed error; a well-formed uid that is not the caller's gives
 * other_user.
 */
#include "target.h"

#include "job_definition.h"

namespace tessaline::launchctl {

tl::expected<Target, TargetError> parse_target(std::string_view text, uid_t caller_uid) {
  const auto malformed = [&](std::string why) {
    return tl::unexpected(TargetError{TargetError::Kind::malformed,
                                      "Unrecognized target specifier \"" + std::string(text) + "\": " + why});
  };
  constexpr std::string_view kDomain = "gui/";
  if (text.substr(0, kDomain.size()) != kDomain) return malformed("only gui/<uid> domains are served");
  std::string_view rest = text.substr(kDomain.size());
  // With no slash, substr(0, npos) takes all of rest, so "gui/501" gives uid "501" and no label.
  const std::size_t slash = rest.find('/');
  Target target;
  target.uid = std::string(rest.substr(0, slash));
  if (target.uid.empty() || target.uid.find_first_not_of("0123456789") != std::string::npos) {
    return malformed("the uid must be a number");
  }
  if (slash != std::string_view::npos) {
    std::string label(rest.substr(slash + 1));
    if (auto valid = check_label(label); !valid) return malformed(valid.error());
    target.label = std::move(label);
  }
  // The uid is compared as text, so for caller 501 "gui/0501" passes the digit check but is
  // refused here as other_user.
  const std::string own = std::to_string(caller_uid);
  if (target.uid != own) {
    return tl::unexpected(TargetError{
        TargetError::Kind::other_user,
        "Not permitted: gui/" + target.uid + " is not the caller's domain gui/" + own +
            " (this launchctl serves its own user only)"});
  }
  return target;
}

}  // namespace tessaline::launchctl
