// A scriptable stand-in for the conversion engine, driven by environment variables:
//   FAKE_ENGINE_OUTPUT    what to write at output.path: file (default), gltf, shp, tiles,
//                         empty-tiles, empty-file, symlink, none
//   FAKE_ENGINE_PROGRESS  lines appended to progress.ndjson, separated by "|"
//   FAKE_ENGINE_SLEEP_MS  sleep before writing the output
//   FAKE_ENGINE_WAIT_FILE wait (up to 60 s) until this file exists before finishing
//   FAKE_ENGINE_PID_FILE  write the engine's pid here at start
//   FAKE_ENGINE_RESULT    text of result.json (default {"engine":"fake","success":true});
//                         "<none>" writes no result.json at all
//   FAKE_ENGINE_STDERR    text written to standard error; FAKE_ENGINE_STDERR_BYTES writes that
//                         many bytes of numbered lines instead
//   FAKE_ENGINE_EXIT      exit status (default 0); FAKE_ENGINE_SIGNAL raises that signal
//   FAKE_ENGINE_MANIFEST  text printed by "info --engine-manifest"; FAKE_ENGINE_MANIFEST_EXIT
//                         its exit status; FAKE_ENGINE_MANIFEST_SLEEP_MS a delay first
//   FAKE_ENGINE_READ_LOG  reads input.path and appends one line to this file: the job id, then
//                         the device and inode of what it read and its first 64 bytes, or
//                         "unreadable" (and exits with status 2) when it cannot be read
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char *name, const std::string &fallback = "") {
    const char *value = std::getenv(name);
    return value ? value : fallback;
}

int env_int(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string parent_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string with_ext(const std::string &path, const std::string &ext) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + "." + ext;
    return path.substr(0, dot) + "." + ext;
}

void append_progress(const std::string &dir, const std::string &spec) {
    if (spec.empty())
        return;
    int fd = open((dir + "/progress.ndjson").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::stringstream lines(spec);
    std::string line;
    while (std::getline(lines, line, '|')) {
        std::string text = line;
        if (text != "<partial>")
            text += "\n";
        else
            text = "{\"percent\": 9";  // a half-written last line
        (void)!write(fd, text.data(), text.size());
    }
    close(fd);
}

void write_output(const std::string &kind, const std::string &path) {
    if (kind == "none")
        return;
    if (kind == "file") {
        write_text(path, std::string(2048, 'g'));
    } else if (kind == "empty-file") {
        write_text(path, "");
    } else if (kind == "gltf") {
        std::string bin = with_ext(path, "bin");
        std::string bin_name = bin.substr(bin.rfind('/') + 1);
        write_text(bin, std::string(12, '\0'));
        write_text(path, R"({"asset":{"version":"2.0"},"buffers":[{"uri":")" + bin_name + R"(","byteLength":12}]})");
    } else if (kind == "shp") {
        for (const char *ext : {"shp", "shx", "dbf", "prj"})
            write_text(with_ext(path, ext), std::string("shape ") + ext);
    } else if (kind == "tiles" || kind == "empty-tiles") {
        mkdir(path.c_str(), 0777);
        write_text(path + "/tileset.json", R"({"asset":{"version":"1.0"},"root":{}})");
        if (kind == "tiles") {
            mkdir((path + "/tiles").c_str(), 0777);
            write_text(path + "/tiles/0.b3dm", std::string(100, 'b'));
        }
    } else if (kind == "symlink") {
        mkdir(path.c_str(), 0777);
        write_text(path + "/tileset.json", "{}");
        write_text(path + "/0.glb", "glb");
        (void)!symlink("/etc/hostname", (path + "/link.glb").c_str());
    }
}

// Reads the input as the engine would and tells the log what it was; false when it cannot.
bool log_what_was_read(const std::string &log, const std::string &job_id, const std::string &input) {
    std::string line = job_id + " ";
    int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    char bytes[64];
    ssize_t got = fd >= 0 && fstat(fd, &info) == 0 ? read(fd, bytes, sizeof bytes) : -1;
    if (fd >= 0)
        close(fd);
    if (got < 0)
        line += "unreadable";
    else
        line += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + " " +
                std::string(bytes, static_cast<size_t>(got));
    line += "\n";
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
        (void)!write(out, line.data(), line.size());
        close(out);
    }
    return got >= 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "info") {
        std::this_thread::sleep_for(std::chrono::milliseconds(env_int("FAKE_ENGINE_MANIFEST_SLEEP_MS", 0)));
        std::cout << env("FAKE_ENGINE_MANIFEST", R"({"engine":"fake","formats":{"inputs":["obj"],"outputs":["glb"]}})");
        std::cout.flush();
        return env_int("FAKE_ENGINE_MANIFEST_EXIT", 0);
    }
    if (command != "convert" || argc < 6) {
        std::cerr << "fake engine: unsupported command line\n";
        return 2;
    }
    std::string request_path = argv[3], result_path = argv[5];
    if (auto pid_file = env("FAKE_ENGINE_PID_FILE"); !pid_file.empty())
        write_text(pid_file, std::to_string(getpid()));

    std::ifstream in(request_path);
    nlohmann::json request = nlohmann::json::parse(in, nullptr, false);
    if (request.is_discarded()) {
        std::cerr << "fake engine: unreadable request\n";
        return 2;
    }
    std::string output = request["output"]["path"].get<std::string>();
    append_progress(parent_of(output), env("FAKE_ENGINE_PROGRESS"));
    if (auto log = env("FAKE_ENGINE_READ_LOG"); !log.empty() &&
        !log_what_was_read(log, request.value("job_id", ""), request["input"]["path"].get<std::string>()))
        return 2;

    if (int bytes = env_int("FAKE_ENGINE_STDERR_BYTES", 0); bytes > 0) {
        std::string text;
        for (int line = 0; static_cast<int>(text.size()) < bytes; ++line)
            text += "stderr line " + std::to_string(line) + "\n";
        text.resize(static_cast<size_t>(bytes));
        (void)!write(2, text.data(), text.size());
    } else {
        std::cerr << env("FAKE_ENGINE_STDERR");
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(env_int("FAKE_ENGINE_SLEEP_MS", 0)));
    if (auto wait_file = env("FAKE_ENGINE_WAIT_FILE"); !wait_file.empty()) {
        for (int i = 0; i < 6000 && access(wait_file.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    write_output(env("FAKE_ENGINE_OUTPUT", "file"), output);
    if (std::string result = env("FAKE_ENGINE_RESULT", R"({"engine":"fake","success":true})"); result != "<none>")
        write_text(result_path, result);
    if (int sig = env_int("FAKE_ENGINE_SIGNAL", 0); sig > 0)
        raise(sig);
    return env_int("FAKE_ENGINE_EXIT", 0);
}
