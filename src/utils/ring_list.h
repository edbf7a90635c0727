#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pulsevane::utils {

// A cyclic list of strings. No lock: the owner serialises access. To change
// the contents, build a new ring with FromSlice; it starts at the first
// element.
//
// An empty ring is valid: Value() returns an empty string and Next() does
// nothing. Callers that need an element check Empty() first.
class RingList {
 public:
  RingList() = default;
  static RingList FromSlice(std::vector<std::string> arr);

  const std::string& Value() const;
  void Next();
  std::size_t Size() const { return list_.size(); }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<std::string> list_;
  std::size_t next_ = 0;
};

}  // namespace pulsevane::utils
