/*
 * Runs the Khronos glTF validator through a node script over a shell pipe and turns each line of
 * its output into a per-file error count and message list. expect_valid_gltf turns those reports
 * into test assertions. The script's path comes from VAXO_GLTF_VALIDATOR_SCRIPT, and its
 * node_modules must sit beside it.
 */
#include "support/gltf_validator.h"

#include <cstdio>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace engine_test {

namespace {

// Wraps text in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

Validation validate_gltf(const std::filesystem::path &path) {
    Validation v;
    const std::filesystem::path script(VAXO_GLTF_VALIDATOR_SCRIPT);
    if (!std::filesystem::exists(script.parent_path() / "node_modules" / "gltf-validator")) {
        v.failure = "the glTF validator is not installed; run scripts/install-deps";
        return v;
    }
    // Standard error is merged into the pipe so that node's own complaints end up in output, which
    // the failure text quotes.
    const std::string command = "node " + quoted(script.string()) + " " + quoted(path.string()) + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        v.failure = "cannot start node";
        return v;
    }
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    const int status = ::pclose(pipe);
    // Each output line that parses as a JSON object is one validated file; any other line is
    // skipped.
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        const auto line = nlohmann::json::parse(output.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (line.is_discarded() || !line.is_object()) continue;
        ValidatedFile file;
        file.path = line.value("path", "");
        file.errors = line.value("errors", 0);
        file.messages = line.value("messages", std::vector<std::string>{});
        v.files.push_back(std::move(file));
    }
    // A non-zero exit that still produced file reports means errors were found, not that the run
    // failed.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && v.files.empty())) v.failure = "the validator failed: " + output;
    return v;
}

void expect_valid_gltf(const std::filesystem::path &path) {
    const Validation v = validate_gltf(path);
    // ASSERT returns from this function, so the per-file checks run only when the validator ran
    // and reported at least one file.
    ASSERT_EQ(v.failure, "") << path;
    ASSERT_FALSE(v.files.empty()) << "no glTF found at " << path;
    for (const auto &file : v.files) {
        std::string listed;
        for (const auto &m : file.messages) listed += "\n  " + m;
        EXPECT_EQ(file.errors, 0) << file.path << listed;
    }
}

}  // namespace engine_test
