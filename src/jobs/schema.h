#pragma once
// The job tables' schema batch run at every open of jobs.sqlite3 (the other owners of tables in
// the file create their own), and the migration statements. The batch drops the two indexes older
// hosts made that no statement reads (listing follows queue_seq; every event has the same topic
// and its number is the row's own key): each only added a page to every commit of a job or an
// event.
namespace vaxo {

inline constexpr const char *kJobsSchemaBatch = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY,
  input TEXT NOT NULL,
  output TEXT NOT NULL,
  dst_format TEXT NOT NULL,
  src_format TEXT,
  overwrite INTEGER NOT NULL DEFAULT 0,
  request_json TEXT NOT NULL,
  status TEXT NOT NULL,
  progress REAL NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  stdout TEXT NOT NULL DEFAULT '',
  stderr TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER
);
DROP INDEX IF EXISTS jobs_created_at;
CREATE TABLE IF NOT EXISTS job_events (
  event_sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  topic TEXT NOT NULL,
  job_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
DROP INDEX IF EXISTS job_events_topic_sequence;
)SQL";

inline constexpr const char *kOverwriteMigration =
    "ALTER TABLE jobs ADD COLUMN overwrite INTEGER NOT NULL DEFAULT 0";

// Columns kept beside the job record, each added once (the statement fails harmlessly after):
// the instance that runs the job, its engine's pid and start identity, and the queue order.
inline constexpr const char *kRunColumnMigrations[] = {
    "ALTER TABLE jobs ADD COLUMN owner TEXT",
    "ALTER TABLE jobs ADD COLUMN engine_pid INTEGER",
    "ALTER TABLE jobs ADD COLUMN engine_started TEXT",
    "ALTER TABLE jobs ADD COLUMN queue_seq INTEGER",
};

// How far job event numbers are reserved on the disk (one row; see GroupCommitWriter).
inline constexpr const char *kEventNumberReserveTable =
    "CREATE TABLE IF NOT EXISTS job_event_numbers (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "reserved_through INTEGER NOT NULL)";

// Jobs stored before the queue order existed are numbered in their creation order, after any
// numbered ones; then the list reads by number, whatever the clock said.
inline constexpr const char *kQueueOrderBatch = R"SQL(
UPDATE jobs SET queue_seq = numbered.n + (SELECT COALESCE(MAX(queue_seq), 0) FROM jobs)
  FROM (SELECT rowid AS r, ROW_NUMBER() OVER (ORDER BY created_at, rowid) AS n FROM jobs WHERE queue_seq IS NULL)
    AS numbered
 WHERE jobs.rowid = numbered.r;
CREATE INDEX IF NOT EXISTS jobs_queue_seq ON jobs(queue_seq DESC);
)SQL";

}  // namespace vaxo
