/*
 * Typed readers for the named arguments of one invocation, held in the JSON object
 * invocation_.args. Each reader finds the key through find, checks its JSON type and converts it.
 * A failure comes back as an error text naming the key, the command and the problem. Required
 * readers treat a missing key as an error, while optional_boolean treats a missing key or null as
 * an empty answer.
 */
#include "platform/args.h"

namespace tessaline::platform {

std::string Args::error(std::string_view key, std::string_view problem) const {
  return "invalid args `" + std::string(key) + "` for command `" + invocation_.command + "`: " +
         std::string(problem);
}

Result<const Json*> Args::find(std::string_view key, bool optional) const {
  const auto it = invocation_.args.find(std::string(key));
  // A null value counts as absent only when optional. For a required key it is returned, so the
  // caller's type check reports "got null".
  if (it == invocation_.args.end() || (optional && it->is_null())) {
    if (optional) return nullptr;
    return Err(error(key, "missing required key"));
  }
  return &*it;
}

namespace {
std::string type_problem(const char* expected, const Json& got) {
  return std::string("expected ") + expected + ", got " + got.type_name();
}
}  // namespace

Result<std::string> Args::string(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return Err(v.error());
  if (!(*v)->is_string()) return Err(error(key, type_problem("a string", **v)));
  return (*v)->get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return Err(v.error());
  if (!(*v)->is_boolean()) return Err(error(key, type_problem("a boolean", **v)));
  return (*v)->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return Err(v.error());
  if (*v == nullptr) return std::optional<bool>();
  if (!(*v)->is_boolean()) return Err(error(key, type_problem("a boolean or null", **v)));
  return std::optional<bool>((*v)->get<bool>());
}

Result<std::int64_t> Args::integer(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return Err(v.error());
  if (!(*v)->is_number_integer()) return Err(error(key, type_problem("an integer", **v)));
  return (*v)->get<std::int64_t>();
}

// Integers pass is_number as well and are converted to double.
Result<double> Args::number(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return Err(v.error());
  if (!(*v)->is_number()) return Err(error(key, type_problem("a number", **v)));
  return (*v)->get<double>();
}

// Accepts any JSON type, null included, and returns a copy of it.
Result<Json> Args::value(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return Err(v.error());
  return **v;
}

}  // namespace tessaline::platform
