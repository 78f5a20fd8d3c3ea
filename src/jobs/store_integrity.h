#pragma once
// The check of the whole job store at open: every page of the file (every table and index, the
// agent's too) is read over once, so damage is found at the start and kept aside with its one
// notice, instead of failing later statements one by one.
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace vaxo {

// What opening found wrong with the store, and whether that is damage to keep aside.
struct OpenProblem {
    std::string text;
    bool damaged = false;
};

// Whether a failure's code says the file is damaged.
bool is_damaged_store(int code);

// Checks the store open on `db` (its file at `path`): none when it is sound.
std::optional<OpenProblem> check_store_integrity(Database &db, const std::string &path);

}  // namespace vaxo
