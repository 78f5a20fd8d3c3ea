#pragma once
// A look at a database in one line, for assertions.
#include <string>

#include "core/sqlite.h"

namespace vaxo {

// First column of the first row of a query, as text (empty when there is none).
inline std::string query_text(Database &db, const std::string &sql) {
    auto stmt = db.prepare(sql);
    if (stmt.is_error())
        return "error: " + stmt.error();
    auto row = stmt->step();
    if (row.is_error() || !row.value())
        return {};
    if (stmt->column_is_null(0))
        return "NULL";
    auto text = stmt->column_text(0);
    if (text.ok())
        return text.value();
    auto number = stmt->column_int64(0);
    return number.ok() ? std::to_string(number.value()) : std::string("?");
}

}  // namespace vaxo
