#include "config/writer.h"

#include <cmath>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/text_reader.h"

namespace vorn::config {

struct Writer::YamlState {
  YAML::Emitter out;
};

Writer Writer::json(std::string& out) {
  Writer w;
  w.json_ = &out;
  return w;
}

Writer Writer::yaml() {
  Writer w;
  w.yaml_ = std::make_unique<YamlState>();
  return w;
}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void Writer::before_value() {
  if (!json_) return;
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) json_->push_back(',');
    first_.back() = false;
  }
}

void Writer::begin_map() {
  if (json_) {
    before_value();
    json_->push_back('{');
    first_.push_back(true);
  } else {
    yaml_->out << YAML::BeginMap;
  }
}
void Writer::end_map() {
  if (json_) {
    json_->push_back('}');
    first_.pop_back();
  } else {
    yaml_->out << YAML::EndMap;
  }
}
void Writer::begin_seq() {
  if (json_) {
    before_value();
    json_->push_back('[');
    first_.push_back(true);
  } else {
    yaml_->out << YAML::BeginSeq;
  }
}
void Writer::end_seq() {
  if (json_) {
    json_->push_back(']');
    first_.pop_back();
  } else {
    yaml_->out << YAML::EndSeq;
  }
}

namespace {
constexpr std::size_t kImplicitKeyMaxBytes = (1024 - 2) / 4;  // quotes, and four characters a byte
}  // namespace

void Writer::key(std::string_view k) {
  if (json_) {
    if (!first_.back()) json_->push_back(',');
    first_.back() = false;
    append_json_string(*json_, k);
    json_->push_back(':');
    after_key_ = true;
  } else {
    // YAML reads an implicit key ("k: v") of at most 1024 characters. The
    // emitter only counts the key's bytes, and an escape takes up to four
    // characters a byte: a key that may pass the limit once written is an
    // explicit one ("? k" then ": v"), which has no limit.
    if (k.size() > kImplicitKeyMaxBytes) yaml_->out << YAML::LongKey;
    yaml_->out << YAML::Key;
    string(k);
    yaml_->out << YAML::Value;
  }
}
void Writer::null() {
  if (json_) {
    before_value();
    *json_ += "null";
  } else {
    yaml_->out << YAML::Null;
  }
}
void Writer::boolean(bool v) {
  if (json_) {
    before_value();
    *json_ += v ? "true" : "false";
  } else {
    yaml_->out << YAML::TrueFalseBool << v;
  }
}
void Writer::uint(std::uint64_t v) {
  if (json_) {
    before_value();
    *json_ += std::to_string(v);
  } else {
    yaml_->out << static_cast<unsigned long long>(v);
  }
}
void Writer::sint(std::int64_t v) {
  if (json_) {
    before_value();
    *json_ += std::to_string(v);
  } else {
    yaml_->out << static_cast<long long>(v);
  }
}
void Writer::floating(double v) {
  // Shortest text that reads back to the same double, always with a fraction or
  // exponent so it stays a float on the way back.
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  if (json_) {
    before_value();
    *json_ += t;
  } else {
    yaml_->out << t;
  }
}
void Writer::string(std::string_view s) {
  if (json_) {
    before_value();
    append_json_string(*json_, s);
    return;
  }
  std::string text(s);
  bool needs_quotes = !resolve_plain_scalar(text).is_string();
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) needs_quotes = true;
  if (needs_quotes) yaml_->out << YAML::DoubleQuoted << text;
  else yaml_->out << text;
}

std::string Writer::yaml_text() const { return yaml_ ? std::string(yaml_->out.c_str()) : std::string(); }

}  // namespace vorn::config
