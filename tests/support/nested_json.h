// JSON text nested to a chosen depth, for the tests of the nesting bound.
#pragma once

#include <cstddef>
#include <string>

namespace qz::test {

// `depth` openers, `middle`, then as many closers.
inline std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                          const std::string& middle = "") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + middle.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += middle;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace qz::test
