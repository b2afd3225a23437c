/*
 * Builds a job's environment from nothing: account_of reads the user's passwd entry, and
 * job_environment mixes it with a few of the caller's variables, then lays the definition's
 * variables on top.
 */
#include "job_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace tessaline::launchctl {

Account account_of(uid_t uid) {
  Account account;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggested size; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // On failure or with no entry, every field stays empty and job_environment falls back to the
  // caller's values or fixed defaults.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    account.name = found->pw_name != nullptr ? found->pw_name : "";
    account.home = found->pw_dir != nullptr ? found->pw_dir : "";
    account.shell = found->pw_shell != nullptr ? found->pw_shell : "";
  }
  return account;
}

Environment job_environment(const JobDefinition& job, const Environment& caller, const Account& account) {
  // An empty caller variable counts as unset, so HOME="" falls back to the account's home.
  const auto non_empty = [](std::optional<std::string> value) -> std::optional<std::string> {
    if (value && !value->empty()) return value;
    return std::nullopt;
  };
  Environment env;
  if (auto home = non_empty(caller.get("HOME")).value_or(account.home); !home.empty()) env.set("HOME", home);
  const std::string user = !account.name.empty() ? account.name : caller.get("USER").value_or("");
  if (!user.empty()) {
    env.set("USER", user);
    env.set("LOGNAME", user);
  }
  env.set("SHELL", !account.shell.empty() ? account.shell : "/bin/sh");
  env.set("TMPDIR", non_empty(caller.get("TMPDIR")).value_or("/tmp"));
  env.set("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (auto value = non_empty(caller.get(name))) env.set(name, *value);
  }
  // Applied last, so a definition's PATH replaces the fixed one.
  for (const auto& [name, value] : job.environment) env.set(name, value);
  return env;
}

}  // namespace tessaline::launchctl
