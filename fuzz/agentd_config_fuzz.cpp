// Fuzz target: agentd.json. The streaming reader must agree with a plain DOM parse of the same
// text wherever the DOM can judge (it cannot see a duplicate member); what it accepts must
// write in both member orders and read back to the same configuration.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon_manager/agentd_config.h"
#include "fuzz_check.h"

namespace {

using tessaline::daemon_manager::AgentdConfig;
using tessaline::daemon_manager::MemberOrder;
using tessaline::daemon_manager::parse_agentd_config;
using tessaline::daemon_manager::serialize_agentd_config;

void violated(std::string_view what, std::string_view input) {
  fuzz_check::violated("agentd_config_fuzz", what, input);
}

// Whether the DOM holds an object whose two members are strings.
bool dom_accepts(std::string_view text, AgentdConfig& out) {
  const auto dom = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (dom.is_discarded() || !dom.is_object()) return false;
  const auto id = dom.find("daemon_id");
  const auto url = dom.find("backend_url");
  if (id == dom.end() || url == dom.end() || !id->is_string() || !url->is_string()) return false;
  out = {id->get<std::string>(), url->get<std::string>()};
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_agentd_config(input);
  AgentdConfig dom;
  // The DOM parser stops at a NUL byte and judges only what comes before it; the reader
  // refuses such a text whole.
  const bool has_nul = input.find('\0') != std::string_view::npos;
  const bool dom_ok = !has_nul && dom_accepts(input, dom);
  if (parsed) {
    if (has_nul) violated("accepted a text holding a NUL byte", input);
    if (!dom_ok) violated("the reader accepts what a DOM parse refuses", input);
    if (*parsed != dom) violated("the reader and a DOM parse disagree on the members", input);
    if (!fuzz_check::well_formed(parsed->daemon_id) || !fuzz_check::well_formed(parsed->backend_url)) {
      violated("an accepted member is not UTF-8", input);
    }
    for (const auto order : {MemberOrder::key_order, MemberOrder::declaration_order}) {
      const auto written = serialize_agentd_config(*parsed, order);
      if (!written) violated("an accepted configuration cannot be written", input);
      if (!written->empty() && written->back() == '\n') violated("the written file ends with a line feed", input);
      const auto again = parse_agentd_config(*written);
      if (!again || *again != *parsed) violated("a written configuration reads back differently", input);
    }
  } else if (dom_ok && parsed.error().find("duplicate member") == std::string::npos) {
    violated("the reader refuses a configuration a DOM parse accepts, and not for a duplicate", input);
  }
  return 0;
}
