/*
 * Turns the bytes of a property list into a JobDefinition and fails on the first key with the
 * wrong type. parse_job_definition parses the whole list into one libplist tree owned by PlistPtr,
 * then passes the root dictionary to one helper per key. Each helper returns a default when its
 * key is absent, and an error naming the key when its value has the wrong shape. Every value is
 * copied out as a std::string, bool, enum or duration, so the finished job holds no libplist node.
 */
#include "job_definition.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace tessaline::launchctl {
namespace {

// Lets unique_ptr release a whole plist tree, so each early return in parse_job_definition frees
// it.
struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Releases with std::free the key text that plist_dict_next_item hands to the caller.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

// A null node matches no type, so a missing key fails any type test instead of reaching
// plist_get_node_type.
bool is_type(plist_t node, plist_type type) { return node != nullptr && plist_get_node_type(node) == type; }

// A string node's text, which may hold any byte but NUL (a NUL cannot reach argv or environ).
std::optional<std::string> string_value(plist_t node) {
  if (!is_type(node, PLIST_STRING)) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  // Copies by the reported length rather than up to the first NUL, so the check below sees an
  // embedded NUL; "a\0b" of length 3 is rejected.
  std::string out(text, static_cast<std::size_t>(length));
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Only a boolean node counts: the string "true" or the integer 1 give nothing, and the caller
// reports a type error.
std::optional<bool> bool_value(plist_t node) {
  if (!is_type(node, PLIST_BOOLEAN)) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// An absent key gives an empty optional and no error; a present key that is not a string gives an
// error naming the key.
Result<std::optional<std::string>> optional_string(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return std::optional<std::string>();
  auto value = string_value(node);
  if (!value) return Err(std::string(key) + " must be a string");
  return value;
}

// Any one non-string element fails the whole array; none is skipped.
Result<std::vector<std::string>> program_arguments(plist_t dict) {
  plist_t node = plist_dict_get_item(dict, "ProgramArguments");
  if (node == nullptr) return Err("ProgramArguments is missing");
  if (!is_type(node, PLIST_ARRAY)) return Err("ProgramArguments must be an array of strings");
  std::vector<std::string> out;
  const std::uint32_t size = plist_array_get_size(node);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto value = string_value(plist_array_get_item(node, i));
    if (!value) return Err("ProgramArguments must be an array of strings");
    out.push_back(std::move(*value));
  }
  // An empty array or an empty first element leaves no program to run.
  if (out.empty() || out.front().empty()) return Err("ProgramArguments must name a program");
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> environment_variables(plist_t dict) {
  std::vector<std::pair<std::string, std::string>> out;
  plist_t node = plist_dict_get_item(dict, "EnvironmentVariables");
  // An absent EnvironmentVariables is an empty list, not an error.
  if (node == nullptr) return out;
  if (!is_type(node, PLIST_DICT)) return Err("EnvironmentVariables must be a dictionary of strings");
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  // The iterator is released with std::free on every way out of the loop, the error returns
  // included.
  std::unique_ptr<void, void (*)(void*)> owned_iter(iter, std::free);
  for (;;) {
    char* raw_key = nullptr;
    plist_t value_node = nullptr;
    plist_dict_next_item(node, iter, &raw_key, &value_node);
    // A null key marks the end of the dictionary.
    if (raw_key == nullptr) break;
    const std::unique_ptr<char, FreeText> key(raw_key);
    const std::string name(key.get());
    // An empty name or one holding '=' cannot form a NAME=value entry: "A=B" would read back as
    // variable A.
    if (name.empty() || name.find('=') != std::string::npos) {
      return Err("EnvironmentVariables holds an invalid variable name \"" + name + "\"");
    }
    auto value = string_value(value_node);
    if (!value) return Err("EnvironmentVariables: " + name + " must be a string");
    out.emplace_back(name, std::move(*value));
  }
  return out;
}

Result<KeepAlive> keep_alive(plist_t dict) {
  plist_t node = plist_dict_get_item(dict, "KeepAlive");
  if (node == nullptr) return KeepAlive::never;
  // A boolean decides directly: true restarts always, false never.
  if (auto flag = bool_value(node)) return *flag ? KeepAlive::always : KeepAlive::never;
  if (!is_type(node, PLIST_DICT)) return Err("KeepAlive must be a boolean or a dictionary");
  plist_t successful_exit = plist_dict_get_item(node, "SuccessfulExit");
  // The other conditions launchd knows (network state, paths, other jobs) have no meaning
  // here; without SuccessfulExit nothing brings the job back.
  if (successful_exit == nullptr) return KeepAlive::never;
  auto flag = bool_value(successful_exit);
  if (!flag) return Err("KeepAlive: SuccessfulExit must be a boolean");
  // SuccessfulExit true restarts only after a success, false only after a failure.
  return *flag ? KeepAlive::after_success : KeepAlive::after_failure;
}

Result<std::chrono::seconds> throttle_interval(plist_t dict) {
  plist_t node = plist_dict_get_item(dict, "ThrottleInterval");
  // Absent gives 10 seconds, the same default JobDefinition holds.
  if (node == nullptr) return std::chrono::seconds(10);
  // Only an unsigned integer node passes; a real such as 1.5 is refused, not rounded.
  if (!is_type(node, PLIST_UINT)) return Err("ThrottleInterval must be a whole number of seconds");
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  // The parser keeps a negative integer as its two's complement: far beyond this bound.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return Err("ThrottleInterval must be a whole number of seconds");
  }
  // The bound above keeps this cast exact: at most 2147483647 seconds.
  return std::chrono::seconds(static_cast<std::int64_t>(value));
}

}  // namespace

// The tests run in order, so the error names the first problem met: "" fails as empty, and ".."
// passes the length and slash tests and fails on its leading dot.
Result<void> check_label(std::string_view label) {
  if (label.empty()) return Err("the label is empty");
  if (label.size() > kMaxLabelLength) {
    return Err("the label is longer than " + std::to_string(kMaxLabelLength) + " bytes");
  }
  if (label.find('/') != std::string_view::npos || label.find('\0') != std::string_view::npos) {
    return Err("the label holds a '/' or a NUL byte");
  }
  // This rules out "." and "..", which would name the directory itself or its parent.
  if (label.front() == '.') return Err("the label starts with '.'");
  return {};
}

Result<JobDefinition> parse_job_definition(std::string_view bytes) {
  // The 1 MiB bound also keeps the cast to a 32-bit size below exact.
  if (bytes.empty() || bytes.size() > kMaxDefinitionBytes) return Err("not a property list");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  const PlistPtr root(raw);
  // A parse that yields no node leaves raw null, so the root is empty.
  if (!root) return Err("not a property list");
  if (!is_type(root.get(), PLIST_DICT)) return Err("the property list is not a dictionary");
  plist_t dict = root.get();

  JobDefinition job;
  auto label = string_value(plist_dict_get_item(dict, "Label"));
  if (!label) return Err("Label is missing or not a string");
  // The label is quoted before the reason, as in Label "a/b": the label holds a '/' or a NUL byte.
  if (auto valid = check_label(*label); !valid) return Err("Label \"" + *label + "\": " + valid.error());
  job.label = std::move(*label);

  auto arguments = program_arguments(dict);
  if (!arguments) return Err(arguments.error());
  job.program_arguments = std::move(*arguments);

  auto environment = environment_variables(dict);
  if (!environment) return Err(environment.error());
  job.environment = std::move(*environment);

  // Absent RunAtLoad keeps the default false; a present one must be a boolean.
  if (plist_t node = plist_dict_get_item(dict, "RunAtLoad")) {
    auto flag = bool_value(node);
    if (!flag) return Err("RunAtLoad must be a boolean");
    job.run_at_load = *flag;
  }

  auto keep = keep_alive(dict);
  if (!keep) return Err(keep.error());
  job.keep_alive = *keep;

  auto throttle = throttle_interval(dict);
  if (!throttle) return Err(throttle.error());
  job.throttle_interval = *throttle;

  auto out_path = optional_string(dict, "StandardOutPath");
  if (!out_path) return Err(out_path.error());
  job.standard_out_path = std::move(*out_path);
  auto err_path = optional_string(dict, "StandardErrorPath");
  if (!err_path) return Err(err_path.error());
  job.standard_error_path = std::move(*err_path);
  return job;
}

}  // namespace tessaline::launchctl
