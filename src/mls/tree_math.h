// Array-representation tree math of RFC 9420 (appendix C). Nodes are numbered
// in-order: leaf i is node 2i, parents sit at odd indices, the root of a tree
// of n leaves (n a power of two) is node n - 1. Level-0 nodes are leaves.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace vorn::mls::tree_math {

inline std::uint32_t level(std::uint32_t x) {
  return static_cast<std::uint32_t>(std::countr_one(x));
}
inline std::uint32_t node_width(std::uint32_t leaves) { return leaves == 0 ? 0 : 2 * (leaves - 1) + 1; }
inline std::uint32_t root(std::uint32_t leaves) {
  const std::uint32_t w = node_width(leaves);
  return (std::uint32_t{1} << (std::bit_width(w) - 1)) - 1;
}
inline std::uint32_t left(std::uint32_t x) {
  const std::uint32_t k = level(x);
  return k == 0 ? x : x ^ (std::uint32_t{1} << (k - 1));
}
inline std::uint32_t right(std::uint32_t x) {
  const std::uint32_t k = level(x);
  return k == 0 ? x : x ^ (std::uint32_t{3} << (k - 1));
}
inline std::uint32_t parent(std::uint32_t x) {
  const std::uint32_t k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (std::uint32_t{1} << k)) ^ (b << (k + 1));
}
inline std::uint32_t sibling(std::uint32_t x) {
  const std::uint32_t p = parent(x);
  return x < p ? right(p) : left(p);
}
inline bool is_leaf(std::uint32_t x) { return (x & 1) == 0; }
inline std::uint32_t leaf_node(std::uint32_t leaf_index) { return 2 * leaf_index; }

// Parents of x from its own parent up to the root (empty for the root).
inline std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t leaves) {
  std::vector<std::uint32_t> d;
  const std::uint32_t r = root(leaves);
  while (x != r) {
    x = parent(x);
    d.push_back(x);
  }
  return d;
}

// The siblings of x and of each node of its direct path but the root.
inline std::vector<std::uint32_t> copath(std::uint32_t x, std::uint32_t leaves) {
  std::vector<std::uint32_t> c;
  const std::uint32_t r = root(leaves);
  while (x != r) {
    c.push_back(sibling(x));
    x = parent(x);
  }
  return c;
}

// True when node x lies in the subtree rooted at `top`.
inline bool in_subtree(std::uint32_t x, std::uint32_t top) {
  const std::uint32_t k = level(top);
  const std::uint32_t span = (std::uint32_t{1} << k) - 1;  // nodes either side of the subtree's root
  return x + span >= top && x <= top + span;
}

}  // namespace vorn::mls::tree_math
