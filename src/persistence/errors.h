// StoreError: the one error type of the persistence component.
//
// The store's two kinds keep their fixed shapes, "storage backend error: {}"
// with SQLite's or the cipher's text and "i/o error: {}" with the operating
// system's; the session layer wraps them as its Persistence error. The reading
// of the JSON records kept in the store fails with the last two kinds, which the
// session layer turns into its PersistenceFormat and PersistenceSchemaMismatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace vorn::persistence {

class StoreError {
 public:
  enum class Kind : std::uint8_t {
    Storage,         // SQLite or the value cipher refused; the text says what
    Io,              // the store directory could not be made
    RecordFormat,    // a stored record is not the JSON it must be; the cause is the reader's error
    SchemaMismatch,  // a session record of another schema version
  };

  static StoreError storage(std::string text) { return StoreError(Kind::Storage, std::move(text)); }
  static StoreError io(const std::error_code& ec) { return StoreError(Kind::Io, ec.message()); }
  static StoreError record_format(std::string reader_error) {
    StoreError e(Kind::RecordFormat, {});
    e.cause_ = base::make_cause(std::move(reader_error));
    return e;
  }
  static StoreError schema_mismatch(std::uint32_t expected, std::uint64_t got) {
    StoreError e(Kind::SchemaMismatch, {});
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }

  Kind kind() const { return kind_; }
  // The payload text of Storage and Io.
  const std::string& text() const { return text_; }
  std::uint32_t expected_version() const { return expected_; }
  std::uint64_t got_version() const { return got_; }

  std::string display() const {
    switch (kind_) {
      case Kind::Storage: return "storage backend error: " + text_;
      case Kind::Io: return "i/o error: " + text_;
      case Kind::RecordFormat: return "failed to (de)serialize session persistence record";
      case Kind::SchemaMismatch:
        return "persisted session schema mismatch: expected " + std::to_string(expected_) + ", got " +
               std::to_string(got_);
    }
    return "persistence error";
  }
  // The variant's name, as debug output shows it.
  std::string_view debug_name() const {
    switch (kind_) {
      case Kind::Storage: return "Storage";
      case Kind::Io: return "Io";
      case Kind::RecordFormat: return "RecordFormat";
      case Kind::SchemaMismatch: return "SchemaMismatch";
    }
    return "Storage";
  }
  base::CausePtr cause() const { return cause_; }

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  base::CausePtr cause_;
  std::uint32_t expected_ = 0;
  std::uint64_t got_ = 0;
};

}  // namespace vorn::persistence
