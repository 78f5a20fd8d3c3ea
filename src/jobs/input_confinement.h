#pragma once
// The input of an agent's job, held to the object the user approved: the granted folder (its
// canonical path and identity) and the input beneath it (its identity and kind). Kept in the job's
// request; looked at again beneath the folder, without following a link, when the job is
// submitted and when its engine starts. The engine is then handed the input through a descriptor
// held from that look, and may read nothing outside the granted folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace vaxo {

struct InputConfinement {
    std::string root;  // canonical; the input's path lies beneath it
    uint64_t root_device = 0;
    uint64_t root_inode = 0;
    uint64_t input_device = 0;
    uint64_t input_inode = 0;
    bool input_is_directory = false;

    bool operator==(const InputConfinement &) const = default;
};

// {"input_device","input_inode","input_kind":"file"|"directory","root","root_device","root_inode"}
Json confinement_to_json(const InputConfinement &confinement);
Result<InputConfinement> read_confinement(const Json &value);

// The confinement of `input` (a canonical path beneath `root`) as it is now, found beneath the
// root held as `root_fd` without crossing a link.
Result<InputConfinement> confinement_of(int root_fd, const std::string &root, const std::string &input);

// The input found again: beneath the granted folder (still the one recorded), with no link on the
// way, and still the object recorded. `handed` is what the engine is given as its descriptor 3:
// the folder holding the input (for the files beside it, and the name a reader may go by), or the
// granted folder itself when that is the input. Swapped after this look, the name leads nowhere
// outside the granted folder (confine_engine's read limit).
struct HeldInput {
    UniqueFd root;    // O_PATH
    UniqueFd handed;  // O_PATH
    std::string name;  // the input's name in `handed`; empty when it is `handed` itself
};
Result<HeldInput> hold_confined_input(const InputConfinement &confinement, const std::string &input);

// The paths the engine reads by, beside the user's: what the engine writes (its report, its
// messages) is told back in the user's words, so no record shows a descriptor or a host folder.
struct EngineInputNames {
    std::string engine_input;  // the input's path as the engine is told it
    std::vector<std::pair<std::string, std::string>> prefixes;  // the engine's path, the user's

    // `text` with every path the engine went by named as the user names it.
    std::string in_user_words(std::string_view text) const;
    // The same for every string of a JSON text; a text that is not JSON is taken as plain text.
    std::string json_in_user_words(std::string_view json_text) const;
};

// The folder of an attempt where an input handed as the granted folder itself gets its own name,
// as a link to the descriptor the engine holds: the name is how a reader knows a folder format (a
// FileGDB by its ".gdb").
inline constexpr const char *kHeldInputFolder = ".held-input";

// A refusal because the input is no longer the one approved: its text, and the code its readers
// decide by.
inline constexpr const char *kInputChangedText = "the input is no longer the one approved";
inline constexpr const char *kInputChangedCode = "INPUT_CHANGED";

// What an agent's engine is started with: the input held (passed as its descriptor 3), the names
// it reads the input by, and a limit on its reads to the granted folder, the attempt's folder and
// the engine's own (none where the kernel offers no limit). `attempt_dir` is where the input's own
// name is made when the granted folder itself is the input. Fails with kInputChangedCode, or when
// no limit or name can be made.
struct ConfinedEngine {
    HeldInput input;
    EngineInputNames names;
    std::optional<UniqueFd> read_limit;
};
Result<ConfinedEngine> confine_engine(const InputConfinement &confinement, const std::string &input,
                                      const std::string &attempt_dir, const std::string &engine_path);

}  // namespace vaxo
