/*
 * Checks the emitter's exact output for one document that mixes comments, nesting, empty
 * containers and text needing quotes, then its columns at a wider indentation, and that a too
 * small indentation fails.
 */
#include "internal/export/yaml.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/tree/tree.h"

namespace ostrel::export_ {
namespace {

TEST(ExportYAMLTest, CommentsIndentationAndQuoting) {
  YAMLNode item = YAMLNode::Map();
  item.head_comment = {"first item"};
  // A bare yes would read back as a boolean in many parsers, so the expected output quotes it.
  item.map.emplace_back("name", YAMLNode::Scalar("yes"));
  item.map.emplace_back("port", YAMLNode::Scalar(443));
  // Text made of digits must stay text: it is quoted, while the integer 443 above is not.
  item.map.emplace_back("text", YAMLNode::Scalar("8080"));
  item.map.emplace_back("alpn", YAMLNode::FromTree(tree::Tree::array({"h2", "http/1.1"})));
  // Keys go in as b, a and come out sorted as a, b.
  item.map.emplace_back("opts", YAMLNode::FromTree(tree::ReadJSON(R"({"b":1,"a":{"y":[],"x":"line\nbreak"}})").value()));
  item.map.emplace_back("empty", YAMLNode::Map());
  YAMLNode second = YAMLNode::Map();
  second.map.emplace_back("name", YAMLNode::Scalar("日本 01"));
  YAMLNode list = YAMLNode::Seq();
  list.seq.push_back(item);
  list.seq.push_back(second);
  list.seq.push_back(YAMLNode::Scalar(tree::Tree()));
  YAMLNode doc = YAMLNode::Map();
  doc.head_comment = {"head one", "head two"};
  doc.map.emplace_back("proxies", list);

  auto two = WriteYAML(doc, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two,
            "# head one\n"
            "# head two\n"
            "proxies:\n"
            "  # first item\n"
            "  - name: \"yes\"\n"
            "    port: 443\n"
            "    text: \"8080\"\n"
            "    alpn:\n"
            "      - h2\n"
            "      - http/1.1\n"
            "    opts:\n"
            "      a:\n"
            "        x: \"line\\nbreak\"\n"
            "        \"y\": []\n"
            "      b: 1\n"
            "    empty: {}\n"
            "  - name: 日本 01\n"
            "  - null\n");

  auto four = WriteYAML(doc, 4);
  ASSERT_TRUE(four.has_value());
  // The list sits at column 4 and "- " takes two more, so port lands at column 6, not 8.
  EXPECT_NE(four->find("proxies:\n    # first item\n    - name: \"yes\"\n      port: 443\n"), std::string::npos)
      << *four;
  EXPECT_FALSE(WriteYAML(doc, 1).has_value());
}

}  // namespace
}  // namespace ostrel::export_
