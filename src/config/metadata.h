// Free-form metadata: the `metadata` of client and server settings and the
// custom claims of JWT settings.
//
// A MetadataValue carries no tag; reading tries string, bool, number, list and
// map in that order and keeps the first that fits.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "config/errors.h"
#include "config/reader.h"
#include "config/writer.h"

namespace vorn::config {

struct MetadataValue;

// A string-keyed map of metadata values; written as the plain mapping.
struct MetadataMap {
  std::map<std::string, MetadataValue> inner;
  friend bool operator==(const MetadataMap&, const MetadataMap&);
};

// A number of the JSON model: unsigned, negative, or a finite double.
struct MetadataNumber {
  enum class Kind : std::uint8_t { UInt, Int, Float };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double as_double() const;
  friend bool operator==(const MetadataNumber&, const MetadataNumber&) = default;
};

// One untagged metadata value.
struct MetadataValue {
  enum class Kind : std::uint8_t { String, Bool, Number, List, Map };
  Kind kind = Kind::String;
  std::string string;
  bool boolean = false;
  MetadataNumber number;
  std::vector<MetadataValue> list;
  MetadataMap map;

  static MetadataValue of_string(std::string s);
  static MetadataValue of_bool(bool b);
  static MetadataValue of_uint(std::uint64_t u);
  static MetadataValue of_int(std::int64_t i);
  static MetadataValue of_double(double f);
  static MetadataValue of_list(std::vector<MetadataValue> l);
  static MetadataValue of_map(MetadataMap m);
  friend bool operator==(const MetadataValue&, const MetadataValue&);
};

// A null reads as an empty map here; optional holders test for null first.
ReadResult<MetadataMap> read_metadata_map(const Value& v, Ctx ctx);
ReadResult<MetadataValue> read_metadata_value(const Value& v, Ctx ctx);
// A NaN or infinite float has no JSON form: writers check a map with this first.
std::expected<void, TextError> check_writable(const MetadataMap& m);
void write_metadata_map(Writer& w, const MetadataMap& m);
void write_metadata_value(Writer& w, const MetadataValue& v);
std::string debug(const MetadataMap& m);
std::string debug(const MetadataValue& v);

}  // namespace vorn::config
