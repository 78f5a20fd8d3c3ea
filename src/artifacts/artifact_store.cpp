/*
 * Registers a job's staged output as an artifact and later finds what may be removed.
 * prepare_artifact walks the staged file or directory into members, each with a path relative to
 * its root, a size and a SHA-256 digest, sorts them by path and folds them into one artifact
 * digest; write_artifact_rows then stores the artifact row and its member rows.
 * create_artifact_tables must have run on the database first. For clean-up, expired_artifacts
 * lists rows past their retention time for drop_artifact_row, and abandoned_attempts lists old
 * attempt directories that no stored private_uri points into.
 */
#include "artifacts/artifact_store.h"
#include "artifacts/output_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

// The two indexes older hosts made that no statement reads (the members' key begins with their
// artifact; nothing looks artifacts up by state) are dropped: each only added a page to every
// commit that registers a result.
constexpr const char *kArtifactTables = R"SQL(
CREATE TABLE IF NOT EXISTS artifacts (
  artifact_id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  attempt_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  private_uri TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  previewable INTEGER NOT NULL DEFAULT 0,
  retention_until INTEGER,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS artifacts_job_attempt ON artifacts(job_id, attempt_id);
DROP INDEX IF EXISTS artifacts_state_created;
CREATE TABLE IF NOT EXISTS artifact_members (
  artifact_id TEXT NOT NULL REFERENCES artifacts(artifact_id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'content',
  PRIMARY KEY (artifact_id, relative_path)
);
DROP INDEX IF EXISTS artifact_members_artifact;
)SQL";

}  // namespace

// The whole script runs each time; IF NOT EXISTS and IF EXISTS make a repeated run leave an
// existing database as it is.
Status create_artifact_tables(Database &db) { return db.exec(kArtifactTables); }

namespace {

// When path_starts_with places the path under the root, the member path is the components after
// the root joined by '/'; for example, root /a/b and path /a/b/c/d.txt give c/d.txt. Otherwise the
// path is kept whole, and an empty result falls back to the file name, then to "artifact".
std::string relative_member_path(const std::string &path, const std::string &root) {
    std::string relative = path;
    auto path_parts = path_components(path);
    auto root_parts = path_components(root);
    if (path_starts_with(path, root)) {
        relative.clear();
        for (size_t i = root_parts.size(); i < path_parts.size(); ++i) {
            if (!relative.empty())
                relative += '/';
            relative += path_parts[i];
        }
    }
    // The path is made valid UTF-8 before backslashes become slashes, so every stored member path
    // is text with one separator.
    relative = lossy_utf8(relative);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.empty()) {
        auto name = file_name(path);
        relative = name ? lossy_utf8(*name) : "artifact";
    }
    return relative;
}

// These are the texts walk_output puts in front of its failures for a member that cannot be
// inspected or is not a file.
const OutputWalkTexts kMemberTexts{"inspect artifact member ", "artifact member is not a file: "};

// Statements with one text parameter that answer nothing; failures are the library's message.
Status run_with_text(Database &db, const char *sql, const std::string &value) {
    auto stmt = TRY(db.prepare(sql));
    TRY(stmt.bind(1, value));
    return stmt.run();
}

}  // namespace

// A staged file's members are named relative to its directory; a staged directory is its own root.
std::string artifact_root(const std::string &staged_path) {
    return is_directory(staged_path) ? staged_path : parent_dir(staged_path);
}

Result<std::vector<ArtifactMember>> artifact_members(const std::string &root, const std::string &staged_path) {
    // The walk only finds the files; they are digested together afterwards. A walk that fails
    // still has the files before its failure digested, so a file that cannot be read ahead of
    // the failing entry is the one reported, as in a walk that digests as it goes.
    std::vector<FileToDigest> files;
    Status walked = walk_output(staged_path, kMemberTexts, [&](const std::string &path, const struct stat &info) {
        files.push_back({path, static_cast<uint64_t>(info.st_size)});
        return Status{};
    });
    // digests is indexed like files, which the loop below relies on to pair each path with its
    // digest and size.
    auto digests = TRY(sha256_files(files));
    TRY(walked);
    std::vector<ArtifactMember> members;
    members.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        members.push_back({relative_member_path(files[i].path, root), digests[i].sha256, digests[i].size_bytes});
    // Sorting by path gives the order artifact_digest is meant to receive; the sort is stable, so
    // members with equal paths keep their walk order.
    std::stable_sort(members.begin(), members.end(),
                     [](const ArtifactMember &a, const ArtifactMember &b) { return a.relative_path < b.relative_path; });
    return members;
}

// Each member adds its path, a zero byte, its size as eight little-endian bytes, its digest text
// and another zero byte. The zero after the path keeps one path from running into the size bytes.
// For example, size 258 gives 02 01 00 00 00 00 00 00.
std::string artifact_digest(const std::vector<ArtifactMember> &sorted_members) {
    Sha256 hasher;
    const char zero = 0;
    for (const auto &member : sorted_members) {
        hasher.update(member.relative_path);
        hasher.update(&zero, 1);
        uint8_t size_le[8];
        for (int i = 0; i < 8; ++i)
            size_le[i] = static_cast<uint8_t>(member.size_bytes >> (8 * i));
        hasher.update(size_le, sizeof size_le);
        hasher.update(member.sha256);
        hasher.update(&zero, 1);
    }
    return hex_digest(hasher.finish());
}

Result<PreparedArtifact> prepare_artifact(const std::string &job_id, const std::string &format,
                                          const std::string &staged_path, uint64_t size_bytes, bool previewable) {
    PreparedArtifact artifact;
    const bool directory = is_directory(staged_path);
    std::string root = directory ? staged_path : parent_dir(staged_path);
    artifact.members = TRY(artifact_members(root, staged_path));
    if (artifact.members.empty())
        return make_error("artifact contains no files");
    // The id comes from the job id alone, so every attempt of one job maps to one artifacts row,
    // which INSERT OR REPLACE overwrites.
    artifact.artifact_id = "artifact-" + job_id;
    artifact.job_id = job_id;
    artifact.digest = artifact_digest(artifact.members);
    // A directory's kind is "directory" whatever the format; a single file keeps the caller's
    // format.
    artifact.kind = directory ? "directory" : format;
    artifact.private_uri = lossy_utf8(staged_path);
    // The size is the caller's figure, not a sum of the members' sizes.
    artifact.size_bytes = size_bytes;
    artifact.previewable = previewable;
    return artifact;
}

Status write_artifact_rows(Database &db, const PreparedArtifact &artifact, int64_t attempt_id) {
    // Members of an earlier registration under this id are deleted first, so the inserts below
    // cannot clash on the (artifact_id, relative_path) key.
    if (auto reset = run_with_text(db, "DELETE FROM artifact_members WHERE artifact_id=?1", artifact.artifact_id);
        reset.is_error())
        return in_context("reset artifact members: ", reset.failure());

    Status row = [&]() -> Status {
        auto stmt = TRY(db.prepare("INSERT OR REPLACE INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,"
                                   "size_bytes,sha256,previewable,retention_until,state,created_at)\n"
                                   "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'ready',?10)"));
        TRY(stmt.bind(1, artifact.artifact_id));
        TRY(stmt.bind(2, artifact.job_id));
        TRY(stmt.bind(3, attempt_id));
        TRY(stmt.bind(4, artifact.kind));
        TRY(stmt.bind(5, artifact.private_uri));
        TRY(stmt.bind(6, static_cast<int64_t>(artifact.size_bytes)));
        TRY(stmt.bind(7, artifact.digest));
        TRY(stmt.bind(8, artifact.previewable));
        // The row expires kArtifactRetentionSeconds after it is written; expired_artifacts later
        // compares retention_until against its reference time.
        TRY(stmt.bind(9, now() + kArtifactRetentionSeconds));
        TRY(stmt.bind(10, now()));
        return stmt.run();
    }();
    if (row.is_error())
        return in_context("register artifact: ", row.failure());

    for (const auto &member : artifact.members) {
        Status inserted = [&]() -> Status {
            // Each member prepares its own statement; a failure returns at that member, and the
            // members inserted before it are not removed here.
            auto stmt = TRY(db.prepare("INSERT INTO artifact_members(artifact_id,relative_path,size_bytes,sha256,role) "
                                       "VALUES (?1,?2,?3,?4,?5)"));
            TRY(stmt.bind(1, artifact.artifact_id));
            TRY(stmt.bind(2, member.relative_path));
            TRY(stmt.bind(3, static_cast<int64_t>(member.size_bytes)));
            TRY(stmt.bind(4, member.sha256));
            TRY(stmt.bind(5, "content"));
            return stmt.run();
        }();
        if (inserted.is_error())
            return in_context("register artifact member: ", inserted.failure());
    }
    return {};
}

// A step failure on the first row fails the scan; a later failure ends it with the paths read so
// far. Rows whose text cannot be read are skipped.
Result<std::vector<std::string>> artifact_private_uris(Database &db) {
    std::vector<std::string> paths;
    auto stmt = db.prepare("SELECT DISTINCT private_uri FROM artifacts");
    if (stmt.is_error())
        return in_context("scan failed: ", stmt.failure());
    bool first = true;
    while (true) {
        auto row = stmt->step();
        if (row.is_error()) {
            if (first)
                return in_context("read failed: ", row.failure());
            break;
        }
        first = false;
        if (!row.value())
            break;
        if (auto text = stmt->column_text(0); text.ok())
            paths.push_back(text.release_value());
    }
    return paths;
}

// Failures go to diagnostic instead of an error result: a failed prepare or step yields what was
// read so far, and a row with an unreadable column is skipped while the scan goes on.
std::vector<ExpiredArtifact> expired_artifacts(Database &db, int64_t reference_now) {
    std::vector<ExpiredArtifact> expired;
    // Rows without retention_until never expire, and the comparison is strict, so a row whose
    // limit equals reference_now is kept.
    auto stmt = db.prepare("SELECT artifact_id,private_uri,job_id FROM artifacts\n"
                           "WHERE retention_until IS NOT NULL AND retention_until<?1");
    if (stmt.is_error()) {
        diagnostic("artifact retention scan failed: " + stmt.error());
        return expired;
    }
    ignore_failure(stmt->bind(1, reference_now), "the index matches the statement; an unbound limit only finds nothing until a later sweep");
    bool first = true;
    while (true) {
        auto row = stmt->step();
        if (row.is_error()) {
            diagnostic((first ? "artifact retention read failed: " : "artifact retention row failed: ") + row.error());
            break;
        }
        first = false;
        if (!row.value())
            break;
        auto id = stmt->column_text(0);
        auto uri = stmt->column_text(1);
        auto job = stmt->column_text(2);
        if (id.is_error() || uri.is_error() || job.is_error()) {
            diagnostic("artifact retention row failed: " +
                       (id.is_error() ? id.error() : uri.is_error() ? uri.error() : job.error()));
            continue;
        }
        expired.push_back({id.release_value(), uri.release_value(), job.release_value()});
    }
    return expired;
}

// Only the artifacts row is deleted here; removing its members rests on the schema's ON DELETE
// CASCADE.
Status drop_artifact_row(Database &db, const std::string &artifact_id) {
    return run_with_text(db, "DELETE FROM artifacts WHERE artifact_id=?1", artifact_id);
}

// Returns attempt directories under each job directory of jobs_dir when job_may_run reports the
// job as ended, no private_uri lies within the directory, and the directory is older than the
// retention period. If the URIs cannot be read, nothing is returned, so nothing counts as
// abandoned.
std::vector<std::string> abandoned_attempts(Database &db, const std::string &jobs_dir, int64_t reference_now,
                                            const std::function<bool(const std::string &job_id)> &job_may_run) {
    std::vector<std::string> abandoned;
    auto uris = artifact_private_uris(db);
    if (uris.is_error()) {
        diagnostic("abandoned attempt " + uris.error());
        return abandoned;
    }
    const std::vector<std::string> &referenced = uris.value();

    auto list_directories = [](const std::string &dir) {
        std::vector<std::string> out;
        // A directory that cannot be opened lists as empty.
        DIR *handle = opendir(dir.c_str());
        if (!handle)
            return out;
        while (dirent *entry = readdir(handle)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = join_path(dir, name);
            // Links are never followed by the clean-up: a link is not a directory to enter.
            if (file_kind_no_follow(path) == FileKind::Directory)
                out.push_back(path);
        }
        closedir(handle);
        return out;
    };

    const int64_t max_age_ns = kArtifactRetentionSeconds * 1'000'000'000LL;
    // The clean-up runs beside the workers: a job that runs (or waits to) may be reusing an old
    // attempt directory of its own.
    auto job_is_unended = [&](const std::string &job_dir) {
        auto name = file_name(job_dir);
        return name && job_may_run(*name);
    };
    for (const auto &job_dir : list_directories(jobs_dir)) {
        if (job_is_unended(job_dir))
            continue;
        for (const auto &attempt_dir : list_directories(job_dir)) {
            // A stored URI may spell the directory either as listed or in its canonical form; a
            // match on either ties the directory to an artifact.
            auto canonical = canonical_path(attempt_dir);
            bool tied = false;
            for (const auto &path : referenced)
                if (path_starts_with(path, attempt_dir) || (canonical && path_starts_with(path, *canonical))) {
                    tied = true;
                    break;
                }
            if (tied)
                continue;
            struct stat st;
            // lstat reads the directory's own time and not a link target's; a directory that is
            // gone since it was listed is skipped.
            if (lstat(attempt_dir.c_str(), &st) != 0)
                continue;
            // The reference is a whole second: the age is counted from its start.
            int64_t age_ns = (reference_now - st.st_mtim.tv_sec) * 1'000'000'000LL - st.st_mtim.tv_nsec;
            // For example, reference_now 1000 and an mtime of 999.25 s give an age of 0.75 s. An
            // mtime after the reference gives a negative age and is skipped, and so is an age
            // exactly at the limit.
            if (age_ns < 0 || age_ns <= max_age_ns)
                continue;
            abandoned.push_back(attempt_dir);
        }
    }
    return abandoned;
}

}  // namespace vaxo
