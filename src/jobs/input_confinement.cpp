#include "jobs/input_confinement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "core/beneath.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/read_limit.h"

namespace vaxo {

namespace {

std::optional<uint64_t> unsigned_member(const Json &value, const char *key) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<uint64_t>();
}

bool is_object_of(int fd, uint64_t device, uint64_t inode, std::optional<bool> directory) {
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode &&
           (!directory || S_ISDIR(info.st_mode) == *directory);
}

}  // namespace

Json confinement_to_json(const InputConfinement &c) {
    return Json{{"input_device", c.input_device},
                {"input_inode", c.input_inode},
                {"input_kind", c.input_is_directory ? "directory" : "file"},
                {"root", c.root},
                {"root_device", c.root_device},
                {"root_inode", c.root_inode}};
}

Result<InputConfinement> read_confinement(const Json &value) {
    if (!value.is_object())
        return make_error("the input's confinement is not an object");
    InputConfinement c;
    auto root = value.find("root");
    auto kind = value.find("input_kind");
    auto root_device = unsigned_member(value, "root_device"), root_inode = unsigned_member(value, "root_inode");
    auto input_device = unsigned_member(value, "input_device"), input_inode = unsigned_member(value, "input_inode");
    if (root == value.end() || !root->is_string() || kind == value.end() || !kind->is_string() ||
        (*kind != "file" && *kind != "directory") || !root_device || !root_inode || !input_device || !input_inode)
        return make_error("the input's confinement is incomplete");
    c.root = root->get<std::string>();
    c.root_device = *root_device;
    c.root_inode = *root_inode;
    c.input_device = *input_device;
    c.input_inode = *input_inode;
    c.input_is_directory = *kind == "directory";
    return c;
}

Result<InputConfinement> confinement_of(int root_fd, const std::string &root, const std::string &input) {
    auto names = components_below(root, input);
    if (!names)
        return make_error("the input does not lie in its folder");
    UniqueFd found = open_beneath(root_fd, *names, O_PATH);
    struct stat root_info {}, info {};
    if (!found.ok() || ::fstat(found.get(), &info) != 0 || ::fstat(root_fd, &root_info) != 0)
        return make_error(kInputChangedText);
    return InputConfinement{root, root_info.st_dev, root_info.st_ino, info.st_dev, info.st_ino, S_ISDIR(info.st_mode)};
}

std::string HeldInput::engine_path() const { return name.empty() ? "/proc/self/fd/3" : "/proc/self/fd/3/" + name; }

Result<HeldInput> hold_confined_input(const InputConfinement &c, const std::string &input) {
    HeldInput held;
    if (c.root.find('\0') == std::string::npos)
        held.root.reset(::open(c.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!is_object_of(held.root.get(), c.root_device, c.root_inode, true))
        return make_error(kInputChangedText);
    auto names = components_below(c.root, input);
    if (!names)
        return make_error(kInputChangedText);
    // The granted folder itself is handed as it is; anything below it by its name in its folder,
    // which keeps the name a reader may go by (a shapefile's companions, a ".gdb" folder).
    if (names->empty()) {
        held.handed = open_beneath(held.root.get(), {}, O_PATH | O_DIRECTORY);
        if (!c.input_is_directory || !is_object_of(held.handed.get(), c.input_device, c.input_inode, true))
            return make_error(kInputChangedText);
        return held;
    }
    held.name = names->back();
    names->pop_back();
    held.handed = open_beneath(held.root.get(), *names, O_PATH | O_DIRECTORY);
    UniqueFd found = held.handed.ok() ? open_beneath(held.handed.get(), {held.name}, O_PATH) : UniqueFd();
    if (!is_object_of(found.get(), c.input_device, c.input_inode, c.input_is_directory))
        return make_error(kInputChangedText);
    return held;
}

Result<ConfinedEngine> confine_engine(const InputConfinement &c, const std::string &input,
                                      const std::string &attempt_dir, const std::string &engine_path) {
    ConfinedEngine engine{TRY(hold_confined_input(c, input)), std::nullopt};
    UniqueFd attempt(::open(attempt_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd program_dir(::open(parent_dir(absolute_path(engine_path)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!attempt.ok() || !program_dir.ok())
        return make_error("cannot limit the engine's reads: " + os_message(errno));
    auto limit = make_read_limit({engine.input.root.get(), program_dir.get()}, {attempt.get()});
    if (limit.is_error())
        return make_error("cannot limit the engine's reads: " + limit.error());
    if (!*limit) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            diagnostic("the kernel offers no read limit (Landlock): an agent's engine may follow links out of its scope");
    }
    engine.read_limit = limit.release_value();
    return engine;
}

}  // namespace vaxo
