// Statements of the forward journal: constant SQL with bound values, every
// SQLite failure turned into the forward journal error with it as cause.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>

#include "setup_core/forward/journal_error.hpp"
#include "setup_core/store/connection.hpp"

namespace vss::forward::detail {

[[nodiscard]] inline std::unexpected<RuntimeError> sql_failure(store::StoreFault cause) {
  RuntimeError error = new_forward_journal_error();
  error.source = std::move(cause);
  return std::unexpected(std::move(error));
}

// One bound value: text, blob, integer or NULL.
struct SqlValue {
  enum class Type : std::uint8_t { text, blob, integer, null };
  Type type = Type::null;
  std::string_view bytes;
  std::int64_t integer = 0;
  [[nodiscard]] static SqlValue text(std::string_view v) { return {Type::text, v, 0}; }
  [[nodiscard]] static SqlValue blob(std::string_view v) { return {Type::blob, v, 0}; }
  [[nodiscard]] static SqlValue number(std::int64_t v) { return {Type::integer, {}, v}; }
  [[nodiscard]] static SqlValue null() { return {}; }
};

// Prepares sql and binds ?1, ?2, ... in order.
[[nodiscard]] Result<store::Statement> prepare_bound(store::StoreConnection& connection, store::SqlText sql,
                                                     std::initializer_list<SqlValue> values);

// Runs sql to its end with the values bound; answers the rows it changed.
[[nodiscard]] Result<std::int64_t> execute_bound(store::StoreConnection& connection, store::SqlText sql,
                                                 std::initializer_list<SqlValue> values);

// A statement that must change exactly one row; none or more is the error.
[[nodiscard]] Status execute_one_row(store::StoreConnection& connection, store::SqlText sql,
                                     std::initializer_list<SqlValue> values);

}  // namespace vss::forward::detail
