// The table renderer's edges that no listing reaches: rows and widths of
// different lengths, a cell wider than its column, text that is not UTF-8
// (which the wire refuses, so no listing shows it).
#include <gtest/gtest.h>

#include "vornctl/commands/tables.h"

namespace vorn::vornctl::commands::tables {
namespace {

TEST(Tables, ARowPrintsTheColumnsBothCellsAndWidthsHaveAndCutsNothing) {
  struct Case {
    std::vector<std::string> cells;
    std::vector<std::size_t> widths;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "ignored"}, {3, 2}, "  a    b \n"},
      {{"a"}, {3, 2, 9}, "  a  \n"},
      {{"longer than its column", ""}, {4, 3}, "  longer than its column     \n"},
      {{}, {4}, "  \n"},
      // A byte that starts no character is never written raw (0x80..0x9F are C1
      // controls to an 8-bit terminal): it shows as its \xNN escape, a column
      // for each of its four characters.
      {{"\x80\x80x", "\xe2\x86\x94"}, {10, 2}, "  \\x80\\x80x   \xe2\x86\x94 \n"},
      // Wide characters take two columns, combining marks none.
      {{"节点", "e\xcc\x81", "x"}, {5, 2, 1}, "  节点   e\xcc\x81   x\n"},
      {{"ＡＢ", "ｶﾅ"}, {4, 3}, "  ＡＢ  ｶﾅ \n"},
  };
  for (const Case& c : cases) {
    std::string out;
    print_row(out, c.cells, c.widths);
    EXPECT_EQ(out, c.line);
  }
}

}  // namespace
}  // namespace vorn::vornctl::commands::tables
