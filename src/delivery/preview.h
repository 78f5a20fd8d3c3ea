#pragma once
// The vaxo-preview scheme: answers one file of a ready glb, gltf or 3dtiles result, found by the
// job id and the file's relative path. Bodies of files are handed back open, to be streamed.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "jobs/job_service.h"

namespace vaxo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PreviewRequest {
    std::string method;
    std::string uri;  // "vaxo-preview://localhost/<job>/<asset>", or just the path "/<job>/<asset>"
    HeaderList headers;
};

// An open file to stream as a response body; closes itself.
class PreviewFile {
public:
    PreviewFile(int fd, uint64_t size, std::string path) : m_fd(fd), m_size(size), m_path(std::move(path)) {}
    PreviewFile(PreviewFile &&other) noexcept;
    PreviewFile &operator=(PreviewFile &&other) noexcept;
    PreviewFile(const PreviewFile &) = delete;
    PreviewFile &operator=(const PreviewFile &) = delete;
    ~PreviewFile();

    int fd() const { return m_fd; }
    uint64_t size() const { return m_size; }
    const std::string &path() const { return m_path; }
    // Hands the descriptor over to the caller, who closes it.
    int release_fd();

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    std::string m_path;
};

struct PreviewResponse {
    int status = 200;
    HeaderList headers;
    std::string body;                 // a message (failures)
    std::unique_ptr<PreviewFile> file;  // the file to stream (success)
};

PreviewResponse preview_response(JobService &jobs, const PreviewRequest &request);

// The canonical path of the file a validated job's asset path names, or the failure text.
Result<std::string> preview_asset_path(const JobSnapshot &job, const std::string &asset_path);

// Content-Type by the last extension of a path, ASCII case ignored.
std::string preview_content_type(const std::string &path);

// Writes the whole file from its start to `out_fd` (sendfile, then read/write).
Status write_preview_body(const PreviewFile &file, int out_fd);
// Reads the whole file into memory (small files, tests).
Result<std::string> read_preview_body(const PreviewFile &file);

}  // namespace vaxo
