/*
 * Prepares statements and binds values to ?1, ?2 and so on in order, then runs them to completion
 * and reports the rows changed through sqlite3_changes64. Every SQLite fault becomes the journal
 * error.
 */
#include "forward/journal_sql.hpp"

#include <sqlite3.h>

#include "forward/journal_failure.hpp"

namespace vss::forward::detail {

Result<store::Statement> prepare_bound(store::StoreConnection& connection, store::SqlText sql,
                                       std::initializer_list<SqlValue> values) {
  auto statement = store::Statement::prepare(connection, sql);
  if (!statement) return sql_failure(std::move(statement.error()));
  int index = 1;
  for (const SqlValue& value : values) {
    store::StoreStatus bound;
    switch (value.type) {
      case SqlValue::Type::text: bound = statement->bind_text(index, value.bytes); break;
      case SqlValue::Type::blob: bound = statement->bind_blob(index, value.bytes); break;
      case SqlValue::Type::integer: bound = statement->bind_integer(index, value.integer); break;
      case SqlValue::Type::null: break;  // an unbound parameter is NULL
    }
    if (!bound) return sql_failure(std::move(bound.error()));
    // The index advances for NULL values too, so positions hold: {text, null, number} binds ?1 and
    // ?3, and ?2 stays NULL.
    ++index;
  }
  return std::move(*statement);
}

Result<std::int64_t> execute_bound(store::StoreConnection& connection, store::SqlText sql,
                                   std::initializer_list<SqlValue> values) {
  auto statement = prepare_bound(connection, sql, values);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Stepping continues until step answers no row, so any rows a statement returns are read and
  // dropped.
  for (;;) {
    auto row = statement->step();
    if (!row) return sql_failure(std::move(row.error()));
    if (!*row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(connection.get()));
}

Status execute_one_row(store::StoreConnection& connection, store::SqlText sql, std::initializer_list<SqlValue> values) {
  auto changed = execute_bound(connection, sql, values);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // For example, an UPDATE that matched nothing fails with "a guarded statement changed 0 rows".
  if (*changed != 1) return check_failure("a guarded statement changed " + std::to_string(*changed) + " rows");
  return {};
}

}  // namespace vss::forward::detail
