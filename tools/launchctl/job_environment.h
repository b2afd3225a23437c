// The variables a job starts with, built like launchd's per-user base environment and then
// overlaid with the definition's EnvironmentVariables. Nothing else of the caller's
// environment reaches the job: a job loaded from a terminal and one loaded at login see the
// same variables.
#pragma once

#include <sys/types.h>

#include <string>

#include "job_definition.h"
#include "support/process.h"

namespace tessaline::launchctl {

// The user's entry in the account database; fields are empty when there is none.
struct Account {
  std::string name;
  std::string home;
  std::string shell;
};
Account account_of(uid_t uid);

// HOME (the caller's, else the account's), USER and LOGNAME (the account's name, else the
// caller's USER), SHELL (the account's, else /bin/sh), TMPDIR (the caller's, else /tmp),
// PATH /usr/bin:/bin:/usr/sbin:/sbin, and, where the caller has them, DBUS_SESSION_BUS_ADDRESS
// and XDG_RUNTIME_DIR so that the job reaches the session's Secret Service. Then every
// variable of the definition, replacing a base one of the same name.
Environment job_environment(const JobDefinition& job, const Environment& caller, const Account& account);

}  // namespace tessaline::launchctl
