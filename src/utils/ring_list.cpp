/*
 * Implements the cyclic string list: Next wraps the index by modulo so it stays in range, and an
 * empty ring yields a shared empty string.
 */
#include "utils/ring_list.h"

#include <utility>

namespace pulsevane::utils {

RingList RingList::FromSlice(std::vector<std::string> arr) {
  RingList r;
  r.list_ = std::move(arr);
  return r;
}

const std::string& RingList::Value() const {
  static const std::string kEmpty;
  return list_.empty() ? kEmpty : list_[next_];
}

void RingList::Next() {
  if (!list_.empty()) next_ = (next_ + 1) % list_.size();
}

}  // namespace pulsevane::utils
