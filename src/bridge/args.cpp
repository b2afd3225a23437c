/*
 * Reads typed values from a command invocation's argument object for its handler. Every accessor
 * goes through find, which locates the key and decides what absence or null means. The required
 * scalar accessors then go through typed, which checks the JSON type before get converts the
 * value. Failures come back as error results whose text is built by error and names the key and
 * the command. Args keeps a reference to the invocation, so it must not outlive it.
 */
#include "bridge/args.h"

namespace tessaline::bridge {

std::string Args::error(std::string_view key, std::string_view problem) const {
  return "invalid args `" + std::string(key) + "` for command `" + invocation_.command + "`: " +
         std::string(problem);
}

Result<const Json*> Args::find(std::string_view key, bool optional) const {
  const auto it = invocation_.args.find(std::string(key));
  // A required key that is present but null is returned as is, so value yields null and the typed
  // accessors report "got null"; only an optional key treats null as absent.
  if (it == invocation_.args.end() || (optional && it->is_null())) {
    if (optional) return nullptr;
    return Err(error(key, "missing required key"));
  }
  return &*it;
}

Result<const Json*> Args::typed(std::string_view key, bool (*is)(const Json&), const char* expected) const {
  auto v = find(key, false);
  if (!v) return Err(v.error());
  if (!is(**v)) return Err(error(key, std::string("expected ") + expected + ", got " + (*v)->type_name()));
  return *v;
}

Result<std::string> Args::string(std::string_view key) const {
  auto v = typed(key, [](const Json& j) { return j.is_string(); }, "a string");
  if (!v) return Err(v.error());
  return (*v)->get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = typed(key, [](const Json& j) { return j.is_boolean(); }, "a boolean");
  if (!v) return Err(v.error());
  return (*v)->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return Err(v.error());
  // An absent or null key gives an empty optional, not an error.
  if (*v == nullptr) return std::optional<bool>();
  if (!(*v)->is_boolean()) return Err(error(key, std::string("expected a boolean or null, got ") + (*v)->type_name()));
  return std::optional<bool>((*v)->get<bool>());
}

Result<std::int64_t> Args::integer(std::string_view key) const {
  auto v = typed(key, [](const Json& j) { return j.is_number_integer(); }, "an integer");
  if (!v) return Err(v.error());
  return (*v)->get<std::int64_t>();
}

Result<double> Args::number(std::string_view key) const {
  // is_number also accepts integers, so 3 is returned as 3.0.
  auto v = typed(key, [](const Json& j) { return j.is_number(); }, "a number");
  if (!v) return Err(v.error());
  return (*v)->get<double>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return Err(v.error());
  if (*v == nullptr) return std::optional<std::string>();
  if (!(*v)->is_string()) return Err(error(key, std::string("expected a string or null, got ") + (*v)->type_name()));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::optional<Json>> Args::optional_value(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return Err(v.error());
  if (*v == nullptr) return std::optional<Json>();
  return std::optional<Json>(**v);
}

Result<Json> Args::value(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return Err(v.error());
  return **v;
}

}  // namespace tessaline::bridge
