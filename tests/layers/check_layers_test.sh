#!/usr/bin/env bash
# The layer checker on a copy of this tree: the tree as it is passes, and each planted fault (an
# upward include in the host, the engine, a test or a benchmark folder; a store's writer made
# outside src/store/; SQL on a table outside its owner in each way it can be written) fails naming
# the planted file and line. Harmless look-alikes pass.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-check-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The sources the checker reads, without the front-end packages.
(cd "$root" && find src config engine tests bench scripts/check-layers -type f \
   \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name check-layers \) -not -path '*/node_modules/*' -print0 |
   tar -c --null -T - | tar -x -C "$work")

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! out=$(bash "$work/scripts/check-layers" "$work" 2>&1); then
  fail "the unchanged tree does not pass:"$'\n'"$out"
fi

# plant <file> <expected text in the checker's output> <file's content>; empty expected: passes.
# A file of the tree planted over (an owner's own file) is put back afterwards.
plant() {
  local file="$1" expected="$2" content="$3" out rc kept=""
  mkdir -p "$(dirname "$work/$file")"
  if [ -e "$work/$file" ]; then kept="$work/$file.kept"; mv "$work/$file" "$kept"; fi
  printf '%s\n' "$content" >"$work/$file"
  out=$(bash "$work/scripts/check-layers" "$work" 2>&1)
  rc=$?
  rm -f "$work/$file"
  [ -z "$kept" ] || mv "$kept" "$work/$file"
  if [ -z "$expected" ]; then
    [ $rc -eq 0 ] || fail "$file should pass:"$'\n'"$content"$'\n'"$out"
  elif [ $rc -eq 0 ]; then
    fail "$file passed but should fail with \"$expected\":"$'\n'"$content"
  elif ! grep -qF -- "$expected" <<<"$out"; then
    fail "$file failed without \"$expected\":"$'\n'"$out"
  fi
}

# Upward includes.
plant src/jobs/planted.cpp 'src/jobs/planted.cpp:1: jobs may not include shell/app_state.h' '#include "shell/app_state.h"'
plant engine/model/planted.cpp 'engine/model/planted.cpp:2: engine may not include jobs/job_store.h' $'#include "core/utf8.h"\n#include "jobs/job_store.h"'
plant engine/planted.h 'engine/planted.h:1: engine may not include config/app_config.h' '#include "config/app_config.h"'
plant tests/core/planted_test.cpp 'tests/core/planted_test.cpp:1: tests/core may not include jobs/job_service.h' '#include "jobs/job_service.h"'
plant tests/engine/unit/planted_test.cpp 'tests/engine/unit/planted_test.cpp:1: tests/engine may not include shell/setup.h' '#include "shell/setup.h"'
plant tests/fake_engine/planted.cpp 'tests/fake_engine/planted.cpp:1: tests/fake_engine may not include core/files.h' '#include "core/files.h"'
plant tests/newfolder/planted_test.cpp 'folder tests/newfolder is missing from the layer table' '#include "core/files.h"'
plant src/core/planted.cpp 'includes ../jobs/job_store.h by a relative path' '#include "../jobs/job_store.h"'
# Within the agent interface, whose folders are layers of their own.
plant src/agent_api/methods/planted.cpp 'src/agent_api/methods/planted.cpp:1: agent_api/methods may not include agent_api/server/connection.h' '#include "agent_api/server/connection.h"'
plant src/agent_api/protocol/planted.h 'agent_api/protocol may not include agent_api/endpoint/socket_location.h' '#include "agent_api/endpoint/socket_location.h"'
plant src/agent_api/newfolder/planted.cpp 'folder src/agent_api/newfolder is missing from the layer table' '#include "agent_api/methods/agent_runtime.h"'
plant src/agent_api/server/planted.cpp '' $'#include "agent_api/methods/agent_runtime.h"\n#include "agent_api/endpoint/private_directory.h"\n#include "agent_api/server/connection.h"'
plant src/store/planted.cpp 'src/store/planted.cpp:1: store may not include jobs/job_service.h' '#include "jobs/job_service.h"'
# Headers private to their folder.
plant src/shell/planted.cpp 'src/shell/planted.cpp:1: jobs/job_store.h is private to its folder' '#include "jobs/job_store.h"'
plant tests/delivery/planted_test.cpp 'tests/delivery/planted_test.cpp:1: jobs/schema.h is private to its folder' '#include "jobs/schema.h"'
# Allowed includes and libraries' headers pass.
plant engine/model/planted.cpp '' $'#include <gdal.h>\n#include "core/utf8.h"\n#include "engine/model/model_import.h"'
plant tests/agent/planted_test.cpp '' $'#include "shell/test_host_fixture.h"\n#include "test_support/temp_dir.h"'

# The benchmarks are held to the layers too.
plant bench/agent/planted.cpp 'bench/agent/planted.cpp:1: jobs/job_store.h is private to its folder' '#include "jobs/job_store.h"'
plant bench/digest/planted.cpp 'bench/digest/planted.cpp:1: bench/digest may not include shell/setup.h' '#include "shell/setup.h"'
plant bench/newbench/planted.cpp 'folder bench/newbench is missing from the layer table' '#include "core/files.h"'
plant bench/agent/planted.cpp '' $'#include "shell/setup.h"\n#include "lib/scratch_folder.h"\n#include "agent_fixture.h"'

# A store's writer or access made outside the store layer, from its public headers.
plant src/delivery/planted.cpp 'src/delivery/planted.cpp:1:auto second = StoreAccess::open(std::move(db), "jobs");  <- a store'"'"'s writer made outside src/store/' \
  'auto second = StoreAccess::open(std::move(db), "jobs");'
plant src/agent_api/methods/planted.cpp 'writer made outside src/store/' 'GroupCommitWriter writer([&] { return open_store_file(path); });'
plant src/jobs/planted.cpp 'writer made outside src/store/' 'auto writer = std::make_shared<vaxo::GroupCommitWriter>(opener);'
plant bench/jobs/planted.cpp 'bench/jobs/planted.cpp:2:' $'// a store of its own\nauto store = std::make_shared<vaxo::StoreAccess>(std::move(db), "x");'
plant src/shell/planted.cpp 'writer made outside src/store/' 'OpenedStore again = open_store(path, opening).release_value();'
plant src/store/planted.cpp '' $'auto access = StoreAccess::open(std::move(db), "x");\nGroupCommitWriter writer(opener);'
plant src/delivery/planted.cpp '' $'// a GroupCommitWriter is made by StoreAccess::open alone\nstd::shared_ptr<StoreAccess> store = jobs.store();\nStoreAccess &access = *store;\nconst char *text = "StoreAccess::open(db)";'

# A connection opened outside the store layer.
plant src/delivery/planted.cpp 'src/delivery/planted.cpp:1:auto db = Database::open(path);  <- opens a database connection outside src/store/' \
  'auto db = Database::open(path);'
plant src/jobs/planted.cpp 'opens a database connection outside src/store/' 'auto db = vaxo::Database::open_read_only(path);'
plant src/store/planted.cpp '' 'auto db = Database::open(path);'

# SQL outside its owner, in each form.
plant src/shell/planted.cpp 'src/shell/planted.cpp:1: "SELECT status FROM jobs WHERE job_id=?1": SQL on table jobs' \
  'const char *sql = "SELECT status FROM jobs WHERE job_id=?1";'
plant src/shell/planted.cpp 'SQL on table job_events' 'const char *sql = "delete from job_events where topic=?1";'
plant src/shell/planted.cpp 'src/shell/planted.cpp:2: "SELECT status FROM jobs WHERE 1": SQL on table jobs' \
  $'// a statement split over two literals\nconst char *sql = "SELECT status FROM "\n                  "jobs WHERE 1";'
plant src/shell/planted.cpp 'SQL on table jobs' $'const char *sql = "SELECT status\\n"\n  "  FROM\\n"\n  "    jobs";'
plant src/shell/planted.cpp 'SQL on table job_events' 'const char *sql = "DELETE FROM \"job_events\" WHERE 1";'
plant src/shell/planted.cpp 'SQL on table jobs' 'const char *sql = "UPDATE `jobs` SET status=1";'
plant src/shell/planted.cpp 'SQL on table export_events' 'const char *sql = "SELECT 1 FROM [export_events]";'
plant src/shell/planted.cpp 'SQL on table jobs' 'const char *sql = "SELECT 1 FROM main.jobs";'
plant src/shell/planted.cpp 'SQL on table job_events' 'const char *sql = "SELECT 1 FROM \"main\" . \"job_events\"";'
plant src/shell/planted.cpp 'SQL on table artifacts' "const char *sql = \"UPDATE OR IGNORE artifacts SET state='x'\";"
plant src/delivery/planted.cpp 'SQL on table artifact_members' 'const char *sql = "SELECT path FROM artifact_members";'
plant src/jobs/planted.cpp 'SQL on table export_events' 'const char *sql = "INSERT INTO export_events(export_id) VALUES(?1)";'
plant src/shell/planted.cpp 'SQL on table audit_events' 'const char *sql = R"sql(INSERT INTO audit_events(kind) VALUES(1))sql";'
plant src/delivery/planted.h 'SQL on table conversion_plans' 'inline const char *sql = "select * from conversion_plans";'
plant src/shell/planted.cpp 'SQL on table approvals' 'const char *sql = "SELECT 1 FROM agent_jobs a JOIN approvals p ON 1";'
# The agent's tables have one owner among the method files.
plant src/agent_api/methods/planted.cpp 'src/agent_api/methods/planted.cpp:1: "UPDATE approvals SET decision=?1": SQL on table approvals belongs in src/agent_api/methods/agent_records.*' \
  'const char *sql = "UPDATE approvals SET decision=?1";'
plant src/agent_api/methods/planted.h 'SQL on table audit_events belongs in src/agent_api/methods/agent_records.*' \
  'inline const char *sql = "INSERT INTO audit_events(kind) VALUES(1)";'
# A join written with a comma, in the file of one of the tables' owners.
plant src/delivery/export_log.cpp 'src/delivery/export_log.cpp:1: "SELECT e.export_id FROM export_events e, jobs j WHERE j.job_id=e.job_id": SQL on table jobs' \
  'const char *sql = "SELECT e.export_id FROM export_events e, jobs j WHERE j.job_id=e.job_id";'
plant src/delivery/export_log.cpp 'SQL on table job_events' 'const char *sql = "SELECT 1 FROM export_events AS e , main.\"job_events\" AS j";'
plant src/delivery/export_log.cpp 'SQL on table artifacts' $'const char *sql = "SELECT 1 FROM export_events,"\n                  " artifacts";'
plant src/delivery/export_log.cpp '' 'const char *sql = "SELECT a, b FROM export_events WHERE x IN (1, 2) ORDER BY a, created_at";'
# Look-alikes pass: words in comments and prose, quotes in character literals, digit separators.
plant src/shell/planted.cpp '' $'// removes the rows from jobs that the sweep found\n/* SELECT * FROM jobs */\nconst char *text = "cannot read the jobs from the queue";\nchar quote = \'"\'; int n = 1\'000;\nconst char *after = "FROM the queue, jobs";'

if [ "$failures" -ne 0 ]; then
  echo "$failures planted case(s) went wrong" >&2
  exit 1
fi
echo "check-layers: every planted case behaved"
