/*
 * Tests the reading and writing of the daemon's JSON config. Reading accepts an object whose
 * daemon_id and backend_url are each present exactly once as strings, in either order, and ignores
 * other members at any depth. It refuses everything else with an error text that the cases match
 * by fragment. Writing gives four lines of JSON in one of two member orders, escapes the strings,
 * refuses text that is not UTF-8, and produces output that parses back to the same config.
 */
#include "daemon_manager/agentd_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace tessaline::daemon_manager {
namespace {

using ::testing::HasSubstr;
using testing::shown;

TEST(AgentdConfig, ReadsBothMembersInEitherOrderAndIgnoresOthers) {
  const AgentdConfig expected{"d-1", "wss://app.tessaline.dev/api/daemon/stream"};
  // The third text nests a numeric daemon_id inside another member, escapes a slash as "\/", and
  // ends with blanks and a line feed, all of which parse to the same config.
  for (const std::string text : {
           R"({"daemon_id":"d-1","backend_url":"wss://app.tessaline.dev/api/daemon/stream"})",
           "{\n  \"backend_url\": \"wss://app.tessaline.dev/api/daemon/stream\",\n  \"daemon_id\": \"d-1\"\n}",
           R"({"extra":{"daemon_id":5,"list":[1,{"x":null}]},"daemon_id":"d-1","log":true,)"
           R"("backend_url":"wss:\/\/app.tessaline.dev/api/daemon/stream"}  )" "\n",
       }) {
    const auto config = parse_agentd_config(text);
    ASSERT_TRUE(config) << shown(text) << ": " << config.error();
    EXPECT_EQ(*config, expected) << shown(text);
  }
}

TEST(AgentdConfig, RefusesWhatIsNotExactlyTheTwoStrings) {
  // Each case pairs an input with a fragment its error must contain. A NUL byte and a leading
  // byte-order mark get their own messages, while trailing content, a truncated object, invalid
  // UTF-8 and empty input all report a parse error.
  const struct {
    std::string text;
    std::string error;  // a fragment of the error text
  } cases[] = {
      {R"({"daemon_id":"a"})", "missing member \"backend_url\""},
      {R"({"backend_url":"u"})", "missing member \"daemon_id\""},
      {R"({"daemon_id":"a","backend_url":"u","daemon_id":"b"})", "duplicate member \"daemon_id\""},
      {R"({"daemon_id":"a","backend_url":"u","backend_url":"u"})", "duplicate member \"backend_url\""},
      {R"({"daemon_id":7,"backend_url":"u"})", "member \"daemon_id\" is a number, not a string"},
      {R"({"daemon_id":"a","backend_url":null})", "member \"backend_url\" is null, not a string"},
      {R"({"daemon_id":["a"],"backend_url":"u"})", "member \"daemon_id\" is an array, not a string"},
      {R"({"daemon_id":{"a":1},"backend_url":"u"})", "member \"daemon_id\" is an object, not a string"},
      {R"(["daemon_id","backend_url"])", "agentd.json is an array, not an object"},
      {R"("text")", "agentd.json is a string, not an object"},
      {R"({"daemon_id":"a","backend_url":"u"} x)", "parse error"},
      {R"({"daemon_id":"a","backend_url":"u"}{})", "parse error"},
      {R"({"daemon_id":"a","backend_url":"u")", "parse error"},
      {"", "parse error"},
      {std::string("{\"daemon_id\":\"a\",\"backend_url\":\"u\"}\0junk", 39), "a NUL byte is not JSON"},
      {"{\"daemon_id\":\"\xFF\",\"backend_url\":\"u\"}", "parse error"},
      {"\xEF\xBB\xBF{\"daemon_id\":\"a\",\"backend_url\":\"u\"}", "a byte-order mark is not JSON"},
      {"\xEF\xBB\xBF", "a byte-order mark is not JSON"},
  };
  for (const auto& c : cases) {
    const auto config = parse_agentd_config(c.text);
    ASSERT_FALSE(config) << shown(c.text);
    EXPECT_THAT(config.error(), HasSubstr(c.error)) << shown(c.text);
  }
}

TEST(AgentdConfig, WritesFourLinesWithoutAFinalLineFeed) {
  // The daemon_id holds a quote and a line feed, so both escapes appear in the written text.
  const AgentdConfig config{"d\"1\n", "wss://h.example/api/daemon/stream"};
  // key_order writes backend_url first, ahead of daemon_id; declaration_order writes daemon_id
  // first.
  EXPECT_EQ(serialize_agentd_config(config, MemberOrder::key_order).value(),
            "{\n  \"backend_url\": \"wss://h.example/api/daemon/stream\",\n  \"daemon_id\": \"d\\\"1\\n\"\n}");
  EXPECT_EQ(serialize_agentd_config(config, MemberOrder::declaration_order).value(),
            "{\n  \"daemon_id\": \"d\\\"1\\n\",\n  \"backend_url\": \"wss://h.example/api/daemon/stream\"\n}");
  // What is written reads back.
  EXPECT_EQ(parse_agentd_config(serialize_agentd_config(config, MemberOrder::key_order).value()).value(), config);
  // Characters beyond ASCII go out as UTF-8; a text that is not UTF-8 cannot be written.
  EXPECT_EQ(serialize_agentd_config({"\xC3\xA9", "u"}, MemberOrder::key_order).value(),
            "{\n  \"backend_url\": \"u\",\n  \"daemon_id\": \"\xC3\xA9\"\n}");
  // The byte 0xFF is not valid UTF-8, so serialization returns an error result instead of text.
  EXPECT_FALSE(serialize_agentd_config({"\xFF", "u"}, MemberOrder::key_order));
}

}  // namespace
}  // namespace tessaline::daemon_manager
