// Values the application registers once at start-up and the commands look up by type. One
// value per type; the map is guarded by one mutex and is only read after start-up.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tarsel::host {

class ManagedState {
 public:
  // Returns false (and keeps the first value) when a value of this type is already registered.
  template <typename T>
  bool insert_state(std::shared_ptr<T> value) {
    const std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of type T, or null when none is.
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> lookup_state() const {
    const std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tarsel::host
