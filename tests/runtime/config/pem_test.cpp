/*
 * Checks that DecodeFirstPemBlock finds the first well-formed block of a text and returns its
 * type, headers and decoded bytes, and that DecodeBase64 is strict about padding and alphabet.
 * Text before a block and malformed blocks are passed over, and without a good block the result is
 * empty.
 */
#include "runtime/config/pem.h"

#include <gtest/gtest.h>

namespace runtime::config {
namespace {

TEST(Pem, FirstWellFormedBlock) {
  struct Case {
    const char* name;
    std::string text;
    // An empty type means that no block may be found. Otherwise bytes is dereferenced too, so a
    // row that sets type must set both.
    std::optional<std::string> type, bytes;
  } cases[] = {
      {"plain", "-----BEGIN A-----\naGk=\n-----END A-----\n", "A", "hi"},
      {"no final line feed", "-----BEGIN A-----\naGk=\n-----END A-----", "A", "hi"},
      {"CRLF and trailing blanks", "-----BEGIN A----- \r\naG\r\nk=\r\n-----END A-----\t\r\n", "A",
       "hi"},
      {"text before", "comment\n-----BEGIN B C-----\naGk=\n-----END B C-----\n", "B C", "hi"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", "A", ""},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n", "A",
       "hi"},
      {"malformed first block is skipped",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", "B",
       "hi"},
      {"END of another type", "-----BEGIN A-----\naGk=\n-----END B-----\n", std::nullopt,
       std::nullopt},
      {"text after END on its line", "-----BEGIN A-----\naGk=\n-----END A----- x\n", std::nullopt,
       std::nullopt},
      {"no END", "-----BEGIN A-----\naGk=\n", std::nullopt, std::nullopt},
      {"BEGIN not at a line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", std::nullopt,
       std::nullopt},
      {"missing padding", "-----BEGIN A-----\naGk\n-----END A-----\n", std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto block = DecodeFirstPemBlock(c.text);
    if (!c.type) {
      EXPECT_FALSE(block.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(block.has_value()) << c.name;
    EXPECT_EQ(block->type, *c.type) << c.name;
    EXPECT_EQ(block->bytes, *c.bytes) << c.name;
  }
  // The table compares type and bytes, so the headers are checked separately.
  auto with_headers =
      DecodeFirstPemBlock("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n");
  ASSERT_TRUE(with_headers.has_value());
  EXPECT_EQ(with_headers->headers.at("Proc-Type"), "4,ENCRYPTED");
}

// Line breaks are skipped, but padding must complete a group of four and end the input: "YQ=" is
// one character short and "YQ==YQ==" goes on after its padding. The "-" of the URL-safe alphabet
// is refused.
TEST(Pem, Base64) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YW\nJj\r\n", "abc"},
      {"YQ=", std::nullopt},
      {"Y", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YW-j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace runtime::config
