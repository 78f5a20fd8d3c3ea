/*
 * Serves a succeeded job's output to the previewer. preview_response splits the request path into
 * a job id and an asset path, checks the job and its format, and resolves the asset through
 * preview_asset_path. That function canonicalises the asset and keeps it inside the output; for a
 * separate glTF it keeps it to the document and the files the document references. The file is
 * opened without following a final link and handed over as a PreviewFile that owns the descriptor.
 * write_preview_body and read_preview_body then read it by offset up to the size taken at open.
 */
#include "delivery/preview.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "artifacts/output_formats.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/percent_text.h"
#include "core/utf8.h"

namespace vaxo {

// The source is left at -1, so only one object ever closes the descriptor.
PreviewFile::PreviewFile(PreviewFile &&other) noexcept
    : m_fd(other.m_fd), m_size(other.m_size), m_path(std::move(other.m_path)) {
    other.m_fd = -1;
}

PreviewFile &PreviewFile::operator=(PreviewFile &&other) noexcept {
    if (this != &other) {
        // The descriptor held before is closed before the other's is taken.
        if (m_fd >= 0)
            close(m_fd);
        m_fd = other.m_fd;
        m_size = other.m_size;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

PreviewFile::~PreviewFile() {
    if (m_fd >= 0)
        close(m_fd);
}

// After release the caller owns the descriptor, and the destructor no longer closes it.
int PreviewFile::release_fd() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::string preview_content_type(const std::string &path) {
    auto extension = path_extension(path);
    if (!extension || !is_valid_utf8(*extension))
        return "application/octet-stream";
    // Extensions compare case-insensitively, e.g. MODEL.GLB is model/gltf-binary; unknown or
    // non-UTF-8 ones are served as octet-stream.
    std::string ext = ascii_lower(*extension);
    if (ext == "glb")
        return "model/gltf-binary";
    if (ext == "gltf" || ext == "json")
        return "application/json";
    if (ext == "png")
        return "image/png";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "webp")
        return "image/webp";
    if (ext == "ktx2")
        return "image/ktx2";
    return "application/octet-stream";
}

namespace {

// The path of the request URI without query or fragment ("/" when empty): a leading scheme and
// its "//" authority are skipped; a bare path is taken as it is.
std::string request_path(const std::string &uri) {
    std::string_view rest = uri;
    size_t colon = rest.find_first_of(":/?#");
    bool has_scheme = colon != std::string_view::npos && colon > 0 && rest[colon] == ':' &&
                      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
    for (size_t i = 1; has_scheme && i < colon; ++i) {
        char c = rest[i];
        has_scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '-' || c == '.';
    }
    if (has_scheme) {
        rest = rest.substr(colon + 1);
        if (rest.substr(0, 2) == "//") {
            rest = rest.substr(2);
            size_t path_start = rest.find_first_of("/?#");
            // An authority with no path leaves nothing, which is answered as "/".
            rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
        }
    }
    size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    if (rest.empty())
        return "/";
    return std::string(rest);
}

std::string realpath_failure(const std::string &prefix) { return prefix + os_message(errno); }

Result<std::string> canonical_or(const std::string &path, const std::string &failure_prefix) {
    // A decoded %00 would cut the path short and resolve some other file.
    if (path.find('\0') != std::string::npos)
        return make_error(failure_prefix + os_message(EINVAL));
    // realpath resolves every link and ".." and fails for an entry that does not exist, so later
    // checks compare real locations.
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return make_error(realpath_failure(failure_prefix));
    std::string out = resolved;
    free(resolved);
    return out;
}

// Plain names only: ".." anywhere or "." first is invalid; later "." segments vanish.
std::optional<std::vector<std::string>> asset_segments(const std::string &asset_path) {
    std::vector<std::string> out;
    size_t start = 0;
    bool first = true;
    // Scanning up to and including size lets a trailing slash yield a last empty segment, which is
    // skipped.
    while (start <= asset_path.size()) {
        size_t slash = asset_path.find('/', start);
        std::string segment =
            asset_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // E.g. "tex/./a.png" gives [tex, a.png], while "./a.png" and "a/../b" are refused and ""
        // or "//" gives none.
        if (segment == "..")
            return std::nullopt;
        if (segment == ".") {
            if (first)
                return std::nullopt;
        } else if (!segment.empty()) {
            out.push_back(segment);
        }
        first = false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string join_segments(const std::vector<std::string> &segments) {
    std::string out;
    for (const std::string &segment : segments) {
        if (!out.empty())
            out += '/';
        out += segment;
    }
    return out;
}

// Whether a glTF's buffers or images reference the asset (as written, or percent-decoded).
bool referenced_by_gltf(const std::string &gltf_path, const std::vector<std::string> &segments) {
    for (const std::string &uri : gltf_referenced_files(gltf_path)) {
        for (const std::string &form : gltf_uri_paths(uri)) {
            std::vector<std::string> parts;
            // "." components are dropped, so "./tex/a.png" in the glTF matches the segments [tex,
            // a.png].
            for (const std::string &part : path_components(form))
                if (part != ".")
                    parts.push_back(part);
            if (parts == segments)
                return true;
        }
    }
    return false;
}

Result<std::string> contained_candidate(const std::string &base, const std::vector<std::string> &segments,
                                        const std::string &asset_path) {
    std::string candidate =
        TRY(canonical_or(join_path(base, join_segments(segments)), "open preview asset " + asset_path + ": "));
    // The test runs on the canonical path, so a link inside the output that resolves outside it
    // fails here.
    if (!path_starts_with(candidate, base))
        return make_error("preview asset escapes the output directory");
    return candidate;
}

PreviewResponse failure_response(const std::string &message) {
    PreviewResponse response;
    // Every failure after the job id is parsed answers 404 with the same open CORS header,
    // whatever its cause.
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}};
    response.body = message;
    return response;
}

}  // namespace

Result<std::string> preview_asset_path(const JobSnapshot &job, const std::string &asset_path) {
    auto segments = asset_segments(asset_path);
    if (!segments)
        return make_error("invalid preview asset path");
    const std::string staged = job.output;
    if (is_single_file_output(job.to)) {
        // "root" names the single output file itself.
        if (asset_path == "root")
            return canonical_or(staged, "open preview output " + lossy_utf8(staged) + ": ");
        if (!is_separate_gltf_output(job.to))
            return make_error("single-file preview has no external assets");
        // Assets of a separate glTF resolve against the folder that holds the document.
        std::string base = TRY(canonical_or(parent_dir(staged), "open preview directory: "));
        // Only the document itself and its own buffers and images are served, never the
        // attempt's other files.
        auto own_name = file_name(staged);
        bool is_document = segments->size() == 1 && own_name && segments->front() == *own_name;
        if (!is_document && !referenced_by_gltf(staged, *segments))
            return make_error("preview asset is not referenced by the model");
        std::string candidate = TRY(contained_candidate(base, *segments, asset_path));
        // The attempt's own files beside the document stay private even when the document names
        // them (directly or through a link).
        auto name = file_name(candidate);
        // Only files directly in that folder are refused, and only these four names.
        if (name && path_equals(parent_dir(candidate), base))
            for (const char *private_file : {"request.json", "result.json", "progress.ndjson", "stderr.log"})
                if (*name == private_file)
                    return make_error("preview asset is not referenced by the model");
        return candidate;
    }
    // A directory output serves any file under it, with no reference check.
    std::string base = TRY(canonical_or(staged, "open preview directory " + lossy_utf8(staged) + ": "));
    return contained_candidate(base, *segments, asset_path);
}

PreviewResponse preview_response(JobService &jobs, const PreviewRequest &request) {
    // The path is decoded before it is split, so an encoded %2F separates segments like a real
    // slash.
    std::string decoded = lossy_utf8(percent_decode_lenient(request_path(request.uri)));
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t slash = decoded.find('/', start);
        std::string segment = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Empty segments are dropped, so "//job//a.png" gives the job id and "a.png".
        if (!segment.empty())
            segments.push_back(segment);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (segments.empty()) {
        PreviewResponse response;
        response.status = 400;
        response.body = "missing job id";
        return response;
    }
    const std::string job_id = segments.front();
    // With only a job id the asset path is empty, which asset_segments refuses, so the output file
    // itself must be asked for as "root".
    std::string asset_path = join_segments(std::vector<std::string>(segments.begin() + 1, segments.end()));

    auto job = jobs.get(job_id);
    // A failed lookup and a missing job are both answered 404.
    if (!job)
        return failure_response(job.error());
    if (!*job)
        return failure_response("preview job was not found");
    const JobSnapshot &snapshot = **job;
    if (!is_successful_status(snapshot.status))
        return failure_response("preview is available only for validated artifacts");
    if (!is_previewable_format(snapshot.to))
        return failure_response("preview is not available for this output format");

    auto path = preview_asset_path(snapshot, asset_path);
    if (!path)
        return failure_response(path.error());

    // The path is canonical, so its last component is no link: one found there now was swapped in
    // since the containment test and is not followed.
    int fd = open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return failure_response("read preview asset " + lossy_utf8(*path) + ": " + os_message(errno));
    struct stat st;
    int stat_rc = fstat(fd, &st);
    if (stat_rc != 0 || !S_ISREG(st.st_mode)) {
        // A directory is reported as EISDIR and any other non-regular entry as EINVAL.
        int code = stat_rc != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        close(fd);
        return failure_response("read preview asset " + lossy_utf8(*path) + ": " + os_message(code));
    }
    // Blocking mode is restored for the reads that follow; when F_GETFL fails the flags stay as
    // they are.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    PreviewResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", preview_content_type(*path)},
                        {"Access-Control-Allow-Origin", "*"},
                        {"Cache-Control", "no-store"}};
    // The size is taken now; a file that shrinks later is caught when it is sent.
    response.file = std::make_unique<PreviewFile>(fd, static_cast<uint64_t>(st.st_size), *path);
    return response;
}

Status write_preview_body(const PreviewFile &file, int out_fd) {
    off_t offset = 0;
    uint64_t left = file.size();
    while (left > 0) {
        // Each call sends at most 1 GiB and advances offset itself, so a 3 GiB file takes at least
        // three calls.
        ssize_t n = sendfile(out_fd, file.fd(), &offset, left > (size_t(1) << 30) ? (size_t(1) << 30) : left);
        if (n > 0) {
            left -= static_cast<uint64_t>(n);
            continue;
        }
        // Sending nothing while bytes remain means the file ended before the size taken at open.
        if (n == 0)
            return make_error("read preview asset " + lossy_utf8(file.path()) + ": file shrank while it was sent");
        if (errno == EINTR || errno == EAGAIN)
            continue;
        // EINVAL or ENOSYS mean sendfile cannot serve this pair of descriptors; the rest is then
        // copied from offset through a 1 MiB buffer.
        if (errno != EINVAL && errno != ENOSYS)
            return make_error("send preview asset " + lossy_utf8(file.path()) + ": " + os_message(errno));
        // No sendfile between these descriptors: copy through a buffer.
        std::string buffer(size_t(1) << 20, '\0');
        while (left > 0) {
            ssize_t got = pread(file.fd(), buffer.data(), buffer.size() < left ? buffer.size() : left, offset);
            if (got < 0 && errno == EINTR)
                continue;
            // A read that ends before the expected size is reported as EIO.
            if (got <= 0)
                return make_error("read preview asset " + lossy_utf8(file.path()) + ": " + os_message(got < 0 ? errno : EIO));
            offset += got;
            left -= static_cast<uint64_t>(got);
            // Short writes are repeated until the whole chunk is out.
            for (ssize_t done = 0; done < got;) {
                ssize_t w = write(out_fd, buffer.data() + done, static_cast<size_t>(got - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return make_error("send preview asset " + lossy_utf8(file.path()) + ": " + os_message(errno));
                done += w;
            }
        }
    }
    return {};
}

Result<std::string> read_preview_body(const PreviewFile &file) {
    // The buffer is sized from the size taken at open, so a file that shrank yields only what was
    // read, and one that grew is cut at that size.
    std::string out(file.size(), '\0');
    size_t done = 0;
    while (done < out.size()) {
        ssize_t got = pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return make_error("read preview asset " + lossy_utf8(file.path()) + ": " + os_message(errno));
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
}

}  // namespace vaxo
