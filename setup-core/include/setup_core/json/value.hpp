// The system's JSON value: objects keep insertion order and unique keys;
// unsigned, negative and floating-point numbers stay distinguishable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vss::json {

class Value;
struct Member;

// An object: members in insertion order, keys unique. Inserting a key that
// is already present replaces its value in place (the position stays).
// Objects past a few dozen members keep a hash index of member positions so
// that reading an object with many members stays linear; any mutable access
// to the member list drops the index, and the next mutating look-up
// rebuilds it.
class Object {
 public:
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& insert(std::string key, Value value);
  // Appends without looking for an existing key. REQUIRES: key is absent.
  Value& append_unique(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  [[nodiscard]] const std::vector<Member>& members() const { return members_; }
  // Mutable access may change keys, so it drops the index.
  [[nodiscard]] std::vector<Member>& members() { index_.clear(); return members_; }
  [[nodiscard]] std::vector<Member>::const_iterator begin() const;
  [[nodiscard]] std::vector<Member>::const_iterator end() const;
  [[nodiscard]] std::vector<Member>::iterator begin();
  [[nodiscard]] std::vector<Member>::iterator end();

  friend bool operator==(const Object& a, const Object& b);

 private:
  static constexpr std::size_t index_threshold = 32;
  static constexpr std::uint32_t empty_slot = 0;

  // Position of key, or npos; uses the index when it is current.
  [[nodiscard]] std::size_t position(std::string_view key) const;
  void rebuild_index();
  void index_add(std::size_t position);

  std::vector<Member> members_;
  // Open addressing over member positions (position + 1; 0 is empty); the
  // size is a power of two at least twice the member count, or zero when
  // there is no current index.
  std::vector<std::uint32_t> index_;
};

using Array = std::vector<Value>;

class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(std::string_view s) : data_(std::string(s)) {}
  explicit Value(const char* s) : data_(std::string(s)) {}
  explicit Value(Array a) : data_(std::move(a)) {}
  explicit Value(Object o) : data_(std::move(o)) {}

  static Value unsigned_integer(std::uint64_t u) { Value v; v.data_ = Unsigned{u}; return v; }
  // A negative integer; a non-negative argument is stored as unsigned.
  static Value integer(std::int64_t i) {
    if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
    Value v; v.data_ = Negative{i}; return v;
  }
  static Value floating(double d) { Value v; v.data_ = Floating{d}; return v; }
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  [[nodiscard]] Type type() const { return static_cast<Type>(data_.index()); }
  [[nodiscard]] bool is_null() const { return type() == Type::null; }
  [[nodiscard]] bool is_bool() const { return type() == Type::boolean; }
  [[nodiscard]] bool is_unsigned() const { return type() == Type::unsigned_integer; }
  [[nodiscard]] bool is_negative() const { return type() == Type::negative_integer; }
  [[nodiscard]] bool is_integer() const { return is_unsigned() || is_negative(); }
  [[nodiscard]] bool is_floating() const { return type() == Type::floating; }
  [[nodiscard]] bool is_number() const { return is_integer() || is_floating(); }
  [[nodiscard]] bool is_string() const { return type() == Type::string; }
  [[nodiscard]] bool is_array() const { return type() == Type::array; }
  [[nodiscard]] bool is_object() const { return type() == Type::object; }

  // REQUIRES: the value has the asked type.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<Unsigned>(data_).v; }
  [[nodiscard]] std::int64_t as_negative() const { return std::get<Negative>(data_).v; }
  [[nodiscard]] double as_floating() const { return std::get<Floating>(data_).v; }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(data_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(data_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(data_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(data_); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(data_); }

  // Convenience: the member of an object, or null when this is not an
  // object or has no such member.
  [[nodiscard]] const Value* get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  struct Unsigned { std::uint64_t v; bool operator==(const Unsigned&) const = default; };
  struct Negative { std::int64_t v; bool operator==(const Negative&) const = default; };
  struct Floating { double v; bool operator==(const Floating&) const = default; };
  std::variant<std::monostate, bool, Unsigned, Negative, Floating, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;

// Defined here, where Member is complete.
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { index_.clear(); return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { index_.clear(); return members_.end(); }

inline std::size_t Object::position(std::string_view key) const {
  if (!index_.empty()) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = index_[slot];
      if (entry == empty_slot) return std::string_view::npos;
      if (members_[entry - 1].key == key) return entry - 1;
    }
  }
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].key == key) return i;
  return std::string_view::npos;
}
inline void Object::index_add(std::size_t position) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(members_[position].key) & mask;
  while (index_[slot] != empty_slot) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(position + 1);
}
inline void Object::rebuild_index() {
  index_.clear();
  // Positions are stored in 32 bits; an object beyond that stays unindexed.
  if (members_.size() < index_threshold || members_.size() >= 0x7fffffffu) return;
  std::size_t capacity = 64;
  while (capacity < members_.size() * 2) capacity *= 2;
  index_.assign(capacity, empty_slot);
  for (std::size_t i = 0; i < members_.size(); ++i) index_add(i);
}
inline const Value* Object::find(std::string_view key) const {
  const std::size_t at = position(key);
  return at == std::string_view::npos ? nullptr : &members_[at].value;
}
inline Value* Object::find(std::string_view key) {
  if (index_.empty() && members_.size() >= index_threshold) rebuild_index();
  const std::size_t at = position(key);
  return at == std::string_view::npos ? nullptr : &members_[at].value;
}
inline Value& Object::insert(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append_unique(std::move(key), std::move(value));
}
inline Value& Object::append_unique(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  if (!index_.empty() && members_.size() * 2 <= index_.size())
    index_add(members_.size() - 1);
  else if (members_.size() >= index_threshold)
    rebuild_index();
  return members_.back().value;
}
inline bool Object::erase(std::string_view key) {
  const std::size_t at = position(key);
  if (at == std::string_view::npos) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(at));
  rebuild_index();
  return true;
}
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace vss::json
