// One writer for both output forms of configuration records.
//
// Records write themselves member by member into a Writer; in JSON mode it
// appends compact JSON straight to the caller's buffer (one pass, no tree), in
// YAML mode it drives a YAML emitter. Strings that a YAML reader would take as
// something else ("true", "8", "~", "") are quoted, so what is written reads
// back as the same value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::config {

class Writer {
 public:
  static Writer json(std::string& out);
  static Writer yaml();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  void begin_map();
  void end_map();
  void key(std::string_view k);
  void begin_seq();
  void end_seq();
  void null();
  void boolean(bool v);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void floating(double v);
  void string(std::string_view s);

  // The YAML text written so far (YAML mode).
  std::string yaml_text() const;

 private:
  struct YamlState;
  Writer() = default;
  void before_value();

  std::string* json_ = nullptr;
  std::vector<bool> first_;  // per open JSON collection: nothing written yet
  bool after_key_ = false;
  std::unique_ptr<YamlState> yaml_;
};

// JSON string escaping: \" \\ \b \t \n \f \r, other controls as \u00xx, the rest as is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace vorn::config
