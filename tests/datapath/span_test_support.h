// The spans an event was logged in, for tests that check where a line belongs.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"

namespace vorn::datapath::test {

// The spans of an event's SpanNode chain, innermost first, as "name{k=v,...}".
inline std::vector<std::string> span_chain(const log::Event& e) {
  std::vector<std::string> out;
  for (const log::SpanNode* s = e.spans.get(); s != nullptr; s = s->parent.get()) {
    std::string text = s->name + "{";
    for (std::size_t i = 0; i < s->fields.size(); ++i)
      text += (i ? "," : "") + s->fields[i].key + "=" + s->fields[i].value;
    out.push_back(text + "}");
  }
  return out;
}

}  // namespace vorn::datapath::test
