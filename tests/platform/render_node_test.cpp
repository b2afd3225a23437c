#include "platform/linux/render_node.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessaline::platform {
namespace {

TEST(RenderNode, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    std::vector<std::string> entries;  // names in the folder; "-" : no folder at all
    bool expected;
  };
  const Case cases[] = {
      {{"-"}, false},
      {{}, false},
      {{"card0"}, false},  // a display device alone, as simpledrm or a VM without 3D gives
      {{"card0", "by-path"}, false},
      {{"renderD128"}, true},
      {{"card1", "renderD129", "by-path"}, true},
      {{"renderD"}, false},
      {{"renderDx1"}, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto dri = dir.path() / "dri";
    if (c.entries != std::vector<std::string>{"-"}) {
      std::filesystem::create_directories(dri);
      for (const std::string& name : c.entries) std::ofstream(dri / name) << "";
    }
    std::string listing;
    for (const std::string& name : c.entries) listing += name + " ";
    EXPECT_EQ(has_render_node(dri), c.expected) << "entries: " << listing;
  }
}

}  // namespace
}  // namespace tessaline::platform
