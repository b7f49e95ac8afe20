// JSON made by hand must read back as what was written, whatever a name holds.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "text/JsonText.h"

namespace zv {
namespace {

TEST(JsonText, EveryStringReadsBackAsItself) {
  // The NUL case passes its length, 12, because a string made from the bare literal would stop
  // after "nul ".
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "line\nfeed\r\ttab",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "<img src=x onerror=alert(1)>.exe & more",
      "说明.txt 😀",
      "</script><script>alert(1)</script>",
  };
  for (const std::string& text : cases) {
    const std::string quoted = JsonQuoted(text);
    // An independent parser does the reading, so a mistake in the quoting cannot be hidden by a
    // matching mistake in the reader.
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), text) << quoted;
    // Nothing in it can end a <script> or an HTML element around it.
    EXPECT_EQ(quoted.find_first_of("<>&"), std::string::npos) << quoted;
  }
}

TEST(JsonText, TheWriterPlacesCommasAndNests) {
  TJsonWriter json;
  // NaN has no JSON spelling and must come out as null. The count is the largest uint64_t, which a
  // detour through double would round.
  json.BeginObject()
      .String("name", "a")
      .Number("count", uint64_t{18446744073709551615u})
      .Number("share", 12.5)
      .Number("nan", std::numeric_limits<double>::quiet_NaN())
      .Bool("on", true)
      .Null("none")
      .BeginArray("items");
  // Continues inside the open array, where values carry no names and the writer must place the
  // commas between them.
  json.BeginObject().Number("n", uint64_t{1}).EndObject();
  json.BeginObject().EndObject();
  json.BeginArray().EndArray();
  // Closes items, then the empty object, then the root.
  json.EndArray().BeginObject("empty").EndObject().EndObject();

  // Parsing is itself a check: a missing or trailing comma, or an unclosed bracket, throws here.
  const nlohmann::json read = nlohmann::json::parse(json.Text());
  EXPECT_EQ(read["name"], "a");
  EXPECT_EQ(read["count"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(read["share"], 12.5);
  EXPECT_TRUE(read["nan"].is_null());
  EXPECT_EQ(read["on"], true);
  EXPECT_TRUE(read["none"].is_null());
  ASSERT_EQ(read["items"].size(), 3u);
  EXPECT_EQ(read["items"][0]["n"], 1);
  EXPECT_TRUE(read["items"][1].empty());
  EXPECT_TRUE(read["items"][2].is_array());
  EXPECT_TRUE(read["empty"].is_object());
}

}  // namespace
}  // namespace zv
