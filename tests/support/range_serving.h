// A file served over the test server as a server that honours Range and If-Range does, and as
// servers that get it wrong, for the tests of resumable downloads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tls_server.h"

namespace tessaline::testing {

// One file served the way a server that honours Range and If-Range does, and as some that
// do not: each answer may be cut after a number of its body's bytes (the connection then
// closes early, its Content-Length unmet).
struct RangeServing {
  std::string body;
  std::string validator_header = "ETag";
  std::string validator = "\"v1\"";
  // Bytes of the n-th answer's body sent before the connection drops; past the list, whole.
  std::vector<std::size_t> cuts;
  enum class Ranges { honoured, ignored, if_range_ignored, shifted, other_size, refused } ranges = Ranges::honoured;

  Route answer(const RecordedRequest& request) {
    const std::size_t n = answers++;
    std::size_t from = 0;
    const auto range = request.header("Range");
    const auto if_range = request.header("If-Range");
    const bool same = !if_range || *if_range == validator;
    if (range && ranges != Ranges::ignored && (same || ranges == Ranges::if_range_ignored)) {
      from = std::stoull(std::string(range->substr(6)));
    }
    Route route{.headers = {{validator_header, validator}, {"Accept-Ranges", "bytes"}}};
    if (range && ranges == Ranges::refused) {
      route.status = 416;
      route.headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
      return route;
    }
    std::string part = body.substr(std::min(from, body.size()));
    if (from > 0) {
      route.status = 206;
      std::size_t first = from, whole = body.size();
      if (ranges == Ranges::shifted) first = from - 1, part = body.substr(first);
      if (ranges == Ranges::other_size) whole = body.size() + 1, part += "x";
      route.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(whole - 1) + "/" + std::to_string(whole)});
    }
    route.content_length = part.size();
    route.body = n < cuts.size() ? part.substr(0, std::min(cuts[n], part.size())) : part;
    return route;
  }

  std::size_t answers = 0;
};

}  // namespace tessaline::testing
