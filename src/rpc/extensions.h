// A request's typed side table: values that request layers attach for the layers and
// handlers after them (the auth layer's verified claims), found by their type.
// At most one value per type; inserting again replaces it.
#pragma once

#include <any>
#include <typeindex>
#include <utility>
#include <vector>

namespace vorn::rpc {

class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& [type, v] : entries_)
      if (type == std::type_index(typeid(T))) {
        v = std::move(value);
        return;
      }
    entries_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  const T* get() const {
    for (const auto& [type, v] : entries_)
      if (type == std::type_index(typeid(T))) return std::any_cast<T>(&v);
    return nullptr;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::type_index, std::any>> entries_;
};

}  // namespace vorn::rpc
