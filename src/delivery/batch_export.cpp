/*
 * Exports a list of ready jobs into one destination folder. The folder is checked against the
 * protected application-data paths, then created and held open. Every job is checked exportable
 * before any copy starts. Each job then gets a distinct target name and is copied and logged
 * through export_and_record. CreatedFolders removes the folders the batch made whenever it returns
 * with nothing exported.
 */
#include "delivery/batch_export.h"

#include <unistd.h>

#include <cerrno>
#include <map>

#include "artifacts/output_formats.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/path_locations.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "core/utf8.h"
#include "delivery/export_artifact.h"
#include "delivery/export_log.h"
#include "delivery/export_output.h"
#include "delivery/exportable_job.h"
#include "delivery/output_naming.h"

namespace vaxo {

namespace {

// The input's stem is used only when it exists and is valid UTF-8; otherwise "converted" is used,
// as it also is when optional_suggested_name gives nothing. Folder formats get "-<suffix>", and a
// single-file format with no known extension falls back to ".dat".
std::string batch_file_name(const JobSnapshot &job) {
    auto stem = file_stem(job.input);
    std::string base = (stem && is_valid_utf8(*stem)) ? *stem : "converted";
    std::string name = optional_suggested_name(base).value_or("converted");
    if (!is_single_file_output(job.to))
        return name + "-" + directory_output_suffix(job.to);
    return name + "." + output_extension(job.to).value_or("dat");
}

std::string numbered_name(const std::string &name, uint64_t number) {
    auto stem = file_stem(name);
    auto extension = path_extension(name);
    if (stem && extension)
        return *stem + "-" + std::to_string(number) + "." + *extension;
    return name + "-" + std::to_string(number);
}

// The folders a batch creates for its destination (the folder and its missing ancestors, deepest
// first). A batch that ends with nothing exported removes those still empty, so a refused or
// failed batch leaves no empty folder behind.
class CreatedFolders {
public:
    // Walks upward while each path is missing, without following links, and stops at the root or
    // an empty path. It must run before the folders are created, since afterwards none of them is
    // missing.
    explicit CreatedFolders(const std::string &folder) {
        for (std::string path = folder; !path.empty() && path != "/" && file_kind_no_follow(path) == FileKind::Missing;
             path = parent_dir(path))
            m_paths.push_back(path);
    }
    ~CreatedFolders() {
        if (m_keep)
            return;
        // Deepest first, so each folder can be empty when its parent is tried. rmdir fails on a
        // folder that holds anything, and the loop stops there, leaving it and every ancestor.
        for (const std::string &path : m_paths)
            if (rmdir(path.c_str()) != 0)
                break;
    }
    void keep() { m_keep = true; }

private:
    std::vector<std::string> m_paths;
    bool m_keep = false;
};

}  // namespace

std::vector<std::string> batch_target_paths(const std::string &folder, const std::vector<JobSnapshot> &jobs) {
    std::map<std::string, uint64_t> name_table;
    std::vector<std::string> targets;
    targets.reserve(jobs.size());
    for (const JobSnapshot &job : jobs) {
        std::string name = batch_file_name(job);
        // Keys are lower-cased, so names that differ only in letter case collide. Example: jobs
        // named a.mp4, A.mp4 and a.mp4 get counts 1, 2 and 3, and end as a.mp4, A-2.mp4 and
        // a-3.mp4.
        uint64_t count = ++name_table[unicode_lower(name)];
        if (count > 1) {
            // The numbered name enters the table too, so a later job whose own name is that
            // numbered name is numbered in turn instead of landing on this job's copy.
            std::string numbered;
            // Numbering starts at the repeat count and climbs past any name already taken. A later
            // job itself named a-2.mp4 finds its own entry at count 2 and becomes a-2-2.mp4.
            for (uint64_t n = count;; ++n) {
                numbered = numbered_name(name, n);
                if (name_table.find(unicode_lower(numbered)) == name_table.end())
                    break;
            }
            name_table[unicode_lower(numbered)] = 1;
            name = numbered;
        }
        targets.push_back(join_path(folder, name));
    }
    return targets;
}

Result<BatchExportResult> export_batch_blocking(JobService &jobs, AuthService &auth, const BatchExportRequest &request) {
    const std::string subject_id = export_subject_id(auth);
    if (request.job_ids.empty() || trim_unicode_space(request.destination).empty())
        return make_coded_error("OUTPUT_PERMISSION_DENIED", "批量导出缺少任务或目标文件夹");

    const std::string folder = absolute_path(request.destination);
    // A NUL byte would cut the folder's path short at every system call.
    if (folder.find('\0') != std::string::npos)
        return make_coded_error("OUTPUT_PERMISSION_DENIED", "创建导出文件夹失败: " + os_message(EINVAL));
    const std::vector<std::string> protected_paths = export_protected_paths(jobs);
    for (const std::string &path : protected_paths)
        if (path_lies_within(folder, path))
            return make_coded_error("OUTPUT_PERMISSION_DENIED", "导出文件夹不能位于应用数据目录之内: " + folder);
    // Built before create_directories so that it records which folders this batch makes. From here
    // on, every return, whether an error or a result, runs its destructor.
    CreatedFolders created_folders(folder);
    if (auto created = create_directories(folder); created.is_error())
        return make_coded_error("OUTPUT_PERMISSION_DENIED", "创建导出文件夹失败: " + created.error());
    // Held from here on: every job's copy goes into this folder, whatever its path comes to name.
    auto held = ExportFolder::of_path(folder);
    if (held.is_error())
        return make_coded_error("OUTPUT_PERMISSION_DENIED", "创建导出文件夹失败: " + held.error());

    std::vector<JobSnapshot> snapshots;
    snapshots.reserve(request.job_ids.size());
    // One unexportable job refuses the whole batch before any copy is made, and the folders just
    // created are then removed again.
    for (const std::string &job_id : request.job_ids) {
        auto job = exportable_job(jobs, job_id);
        if (job.is_error()) {
            // A refusal names the job it is about.
            Error refused = job.release_error();
            if (!refused.code.empty())
                refused.text += ": " + job_id;
            return refused;
        }
        snapshots.push_back(job.release_value());
    }
    const std::vector<std::string> targets = batch_target_paths(folder, snapshots);

    BatchExportResult answer;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const JobSnapshot &job = snapshots[i];
        const std::string &job_id = request.job_ids[i];
        const std::string export_id = new_export_id();
        const std::string target = lossy_utf8(targets[i]);
        ExportOutcome outcome =
            export_and_record(jobs, {export_id, job_id, subject_id, job.output, target, job.to, request.overwrite, &*held});
        // A log failure ends the batch with the store's error. Copies already exported stay, and
        // so does their folder, because rmdir cannot remove it while it holds them.
        if (outcome.log_failed)
            return outcome.status.release_error();
        if (outcome.status.is_error())
            answer.results.push_back({export_id, job_id, false, target, subject_id, outcome.status.error()});
        else
            answer.results.push_back({export_id, job_id, true, target, subject_id, kExportSavedMessage});
    }
    for (const ExportResult &result : answer.results)
        answer.exported += result.success ? 1 : 0;
    answer.failed = answer.results.size() - answer.exported;
    // The created folders are kept once at least one copy was exported; overall success also
    // requires that no job failed.
    if (answer.exported > 0)
        created_folders.keep();
    answer.success = answer.failed == 0;
    return answer;
}

}  // namespace vaxo
