// Drives the export and preview code on real files for bench/export/run.sh.
//   export_bench export <staged> <destination> <format>   copies as an export does
//   export_bench export-recorded <staged> <destination> <format> <records>
//                                                         the same with the record an export of the
//                                                         application keeps until it ends
//   export_bench preview <file>                           answers the file through the preview
//                                                         scheme and writes its body to stdout
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/time.h"
#include "delivery/export_output.h"
#include "delivery/preview.h"
#include "jobs/job_service.h"
#include "lib/scratch_folder.h"

using namespace vaxo;

// Runs one preview end to end: a scratch job store gets a ready job whose output path is a link to
// the given file, and the preview scheme is asked for that job's root. Exit codes are 2 when setup
// fails, 1 when the preview fails and 0 when the body reaches stdout.
static int preview(const std::string &file) {
    std::string data = bench_scratch_folder("preview-bench");
    if (data.empty())
        return 2;
    // The engine path points into the scratch folder, where no engine exists; the preview only
    // reads the store and the staged file.
    auto jobs = JobService::open(data + "/jobs.sqlite3", data + "/no-engine");
    if (!jobs) {
        fprintf(stderr, "%s\n", jobs.error().c_str());
        return 2;
    }
    std::string job_id = new_job_id();
    // The link sits where a job's first attempt keeps its output, so the row inserted below can
    // name it as the job's output.
    std::string staged = join_path(data, "jobs/" + job_id + "/attempt-1/model.glb");
    (void)create_directories(parent_dir(staged));
    if (symlink(absolute_path(file).c_str(), staged.c_str()) != 0)  // "root" follows links
        return 2;
    // The row is written with a synced commit and already has status 'ready', so the preview finds
    // a finished job with the staged link as its output.
    auto inserted = (*jobs)->store()->write_synced([&](Database &db) -> Status {
        auto stmt = TRY(db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,created_at) "
                                   "VALUES (?1,'/in/x.obj',?2,'glb','{}','ready',?3)"));
        TRY(stmt.bind(1, job_id));
        TRY(stmt.bind(2, staged));
        TRY(stmt.bind(3, now()));
        return stmt.run();
    });
    if (inserted.is_error())
        return 2;
    // With a job id of "job-1", the request is GET "/job-1/root".
    PreviewResponse response = preview_response(**jobs, PreviewRequest{"GET", "/" + job_id + "/root", {}});
    int rc = 0;
    if (response.status != 200 || !response.file) {
        fprintf(stderr, "preview answered %d: %s\n", response.status, response.body.c_str());
        rc = 1;
    } else if (auto sent = write_preview_body(*response.file, STDOUT_FILENO); sent.is_error()) {
        fprintf(stderr, "%s\n", sent.error().c_str());
        rc = 1;
    }
    (void)remove_path(data);
    return rc;
}

int main(int argc, char **argv) {
    // Each mode needs its exact argument count. Anything else prints the usage and exits 2.
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "export" && argc == 5) {
        Status done = export_output(argv[2], argv[3], argv[4], false);
        if (done.is_error()) {
            fprintf(stderr, "%s\n", done.error().c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "export-recorded" && argc == 6) {
        // When the destination's folder cannot be resolved, its error becomes the result and
        // place_export is never called. A destination with no file name passes an empty name.
        auto folder = destination_folder(argv[3]);
        auto placed = folder ? place_export(argv[2], *folder, file_name(argv[3]).value_or(""), argv[4], false,
                                            {{}, argv[5], "export-bench"})
                             : Result<PlacedExport>(folder.release_error());
        if (placed.is_error()) {
            fprintf(stderr, "%s\n", placed.error().c_str());
            return 1;
        }
        // Commit runs only once placement has succeeded; a failed placement exits 1 before
        // reaching it.
        placed->commit();
        return 0;
    }
    if (mode == "preview" && argc == 3)
        return preview(argv[2]);
    fprintf(stderr, "usage: export_bench export <staged> <destination> <format> | export-recorded <staged> "
                    "<destination> <format> <records> | preview <file>\n");
    return 2;
}
