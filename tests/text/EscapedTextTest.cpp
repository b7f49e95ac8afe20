// The escapers of text that leaves the process for a page or a scrape: each
// case is what a hostile name or value would do there.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "text/HtmlText.h"
#include "text/PrometheusText.h"

namespace zv {
namespace {

TEST(HtmlText, MarkupAndQuotesBecomeReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"&amp;", "&amp;amp;"},
      {"程序\\说明.txt", "程序\\说明.txt"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(HtmlEscaped(text), escaped) << text;
}

// A value can end neither its quotes nor its line, and reads back as it was.
TEST(PrometheusText, ALabelValueKeepsItsQuotesAndLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.0.0/16", "10.1.0.0/16"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"\"} 1\nzvud_fake 2", "\\\"} 1\\nzvud_fake 2"},
      {"程序", "程序"},
      {"", ""},
  };
  for (const auto& [value, escaped] : cases) {
    EXPECT_EQ(PrometheusLabelValue(value), escaped) << value;
    EXPECT_EQ(PrometheusLabel("site", value), "site=\"" + escaped + "\"");
  }
}

}  // namespace
}  // namespace zv
