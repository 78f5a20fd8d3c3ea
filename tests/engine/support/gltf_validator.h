#pragma once
// The Khronos glTF validator (npm gltf-validator, pinned in tests/engine/gltf_validator and
// installed by scripts/install-deps) run on what the engine wrote.

#include <filesystem>
#include <string>
#include <vector>

namespace engine_test {

struct ValidatedFile {
    std::string path;
    int errors = 0;
    std::vector<std::string> messages;  // the errors, as "CODE at pointer: message"
};

struct Validation {
    std::string failure;  // why the validator could not be run; empty when it ran
    std::vector<ValidatedFile> files;
};

// Validates a .glb or .gltf (its buffer and images read beside it), or every one in a folder.
Validation validate_gltf(const std::filesystem::path &path);

// Expects the validator to have run on at least one file and found no error in any.
void expect_valid_gltf(const std::filesystem::path &path);

}  // namespace engine_test
