#pragma once
// Running vaxo-cli as the host does, in throw-away directories.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine_test {

namespace fs = std::filesystem;

struct EngineRun {
    int exit_code = -1;
    std::string out, err;
    double seconds = 0;
    bool timed_out = false;  // killed at the run's deadline
    std::uint64_t peak_memory_bytes = 0;  // the engine's largest resident set
};

struct RunLimits {
    // Largest file the engine may write, as setrlimit(RLIMIT_FSIZE) sets it (0: no limit); a write
    // beyond it fails with "File too large", much as one on a full disk does.
    std::uint64_t max_file_bytes = 0;
    // A run still going at its deadline is killed and reported as timed out, so a test never waits
    // for ever on an engine that does not end.
    std::chrono::seconds deadline{120};
};

// Runs vaxo-cli with the arguments; standard input is the null device, both outputs are captured.
// The engine dies with the test process and never outlives the call.
EngineRun run_engine(const std::vector<std::string> &args, const RunLimits &limits = {});

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return m_path; }
    fs::path operator/(const std::string &name) const { return m_path / name; }

private:
    fs::path m_path;
};

struct Conversion {
    fs::path attempt_dir;
    fs::path output;
    EngineRun run;
    nlohmann::json result;  // result.json, or null when missing or unreadable
};

// Writes request.json into a fresh attempt directory under `base` (keys sorted, pretty, as the
// host writes it), runs "convert", and reads result.json back.
Conversion convert(const fs::path &base, const nlohmann::json &src_format, const std::string &dst_format,
                   const fs::path &input, const std::string &output_name,
                   const nlohmann::json &params = nlohmann::json::object(), const RunLimits &limits = {});

// The files and directories an attempt directory holds besides the engine's own files.
std::vector<std::string> stray_entries(const fs::path &attempt_dir);

std::string read_file(const fs::path &path);

}  // namespace engine_test
