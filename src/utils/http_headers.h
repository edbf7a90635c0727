#pragma once
// The header fields of an HTTP message, as the server's handlers and the
// probe client exchange them: no HTTP library is needed to read or write
// them, so only the files that do the I/O include one.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pulsevane::utils {

// Fields in the order they were added; names compare without regard to
// case, as HTTP's do. Values are kept as given.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Replaces every field named `name` by one field with `value`, in the
  // place of the first.
  void Set(std::string_view name, std::string_view value);
  // Adds a field, also when one of that name is there.
  void Add(std::string_view name, std::string_view value);
  void Erase(std::string_view name);

  // The value of the first field named `name`.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The same, or an empty text when there is none.
  std::string_view Value(std::string_view name) const { return Get(name).value_or(std::string_view{}); }
  std::size_t Count(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace pulsevane::utils
