#include "jobs/input_confinement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "core/beneath.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/read_limit.h"

namespace vaxo {

namespace {

Error input_changed_error() { return Error{kInputChangedText, kInputChangedCode}; }


// The engine's descriptor 3 as it names it.
constexpr const char *kHandedPath = "/proc/self/fd/3";

// A character that may continue a name in a path: a path the engine went by is only replaced
// where it stands whole (not the start of "/proc/self/fd/30", not inside another path).
bool continues_name(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           c == '.' || c == '_' || c == '-' || c == '~';
}

// Makes `<attempt_dir>/.held-input/<name>` a link to the descriptor the engine holds, replacing
// one an earlier run of the same attempt made. Made relative to the folder held open, never
// through a link.
Result<std::string> name_the_handed_folder(const std::string &attempt_dir, const std::string &name) {
    const std::string folder = join_path(attempt_dir, kHeldInputFolder);
    if (::mkdir(folder.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST)
        return make_error("cannot name the engine's input: " + os_message(errno));
    UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.ok())
        return make_error("cannot name the engine's input: " + os_message(errno));
    if (::unlinkat(held.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return make_error("cannot name the engine's input: " + os_message(errno));
    if (::symlinkat(kHandedPath, held.get(), name.c_str()) != 0)
        return make_error("cannot name the engine's input: " + os_message(errno));
    return join_path(folder, name);
}

// The names the engine reads the held input by, beside the user's.
Result<EngineInputNames> engine_input_names(const HeldInput &held, const InputConfinement &c, const std::string &input,
                                            const std::string &attempt_dir) {
    EngineInputNames names;
    if (!held.name.empty()) {
        // The folder holding the input is handed: the input keeps its name in it.
        names.engine_input = std::string(kHandedPath) + "/" + held.name;
        names.prefixes = {{kHandedPath, parent_dir(input)}};
        return names;
    }
    // The granted folder itself is the input: handed bare, it would lose the name it is known by.
    auto own_name = file_name(c.root);
    if (!own_name) {
        names.engine_input = kHandedPath;  // the file system's root has no name to keep
        names.prefixes = {{kHandedPath, input}};
        return names;
    }
    names.engine_input = TRY(name_the_handed_folder(attempt_dir, *own_name));
    names.prefixes = {{names.engine_input, input}, {kHandedPath, input}};
    return names;
}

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

std::string EngineInputNames::in_user_words(std::string_view text) const {
    // The engine's path, replaced where it stands whole: the replacement, or none.
    auto replacement_at = [&](size_t at, size_t &end) -> const std::string * {
        if (text[at] != '/' || (at > 0 && (continues_name(text[at - 1]) || text[at - 1] == '/')))
            return nullptr;
        for (const auto &[engine, user] : prefixes) {
            end = at + engine.size();
            if (text.compare(at, engine.size(), engine) == 0 && (end == text.size() || !continues_name(text[end])))
                return &user;
        }
        return nullptr;
    };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t end = 0;
        const std::string *user = replacement_at(i, end);
        if (!user) {
            out += text[i++];
            continue;
        }
        out += *user;
        i = end;
        // The user's folder may be "/": what followed it starts with its own separator.
        if (!user->empty() && user->back() == '/' && i < text.size() && text[i] == '/')
            ++i;
    }
    return out;
}

std::string EngineInputNames::json_in_user_words(std::string_view json_text) const {
    std::optional<Json> parsed = try_parse_json(json_text);
    if (!parsed)
        return in_user_words(json_text);
    bool changed = false;
    std::function<void(Json &)> walk = [&](Json &value) {
        if (value.is_string()) {
            std::string told = in_user_words(value.get_ref<const std::string &>());
            if (told != value.get_ref<const std::string &>()) {
                value = std::move(told);
                changed = true;
            }
        } else if (value.is_structured()) {
            for (Json &member : value)
                walk(member);
        }
    };
    walk(*parsed);
    return changed ? dump_compact(*parsed) : std::string(json_text);
}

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
        return input_changed_error();
    return InputConfinement{root, root_info.st_dev, root_info.st_ino, info.st_dev, info.st_ino, S_ISDIR(info.st_mode)};
}

Result<HeldInput> hold_confined_input(const InputConfinement &c, const std::string &input) {
    HeldInput held;
    if (c.root.find('\0') == std::string::npos)
        held.root.reset(::open(c.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!is_object_of(held.root.get(), c.root_device, c.root_inode, true))
        return input_changed_error();
    auto names = components_below(c.root, input);
    if (!names)
        return input_changed_error();
    // The granted folder itself is handed as it is; anything below it by its name in its folder,
    // which keeps the name a reader may go by (a shapefile's companions, a ".gdb" folder).
    if (names->empty()) {
        held.handed = open_beneath(held.root.get(), {}, O_PATH | O_DIRECTORY);
        if (!c.input_is_directory || !is_object_of(held.handed.get(), c.input_device, c.input_inode, true))
            return input_changed_error();
        return held;
    }
    held.name = names->back();
    names->pop_back();
    held.handed = open_beneath(held.root.get(), *names, O_PATH | O_DIRECTORY);
    UniqueFd found = held.handed.ok() ? open_beneath(held.handed.get(), {held.name}, O_PATH) : UniqueFd();
    if (!is_object_of(found.get(), c.input_device, c.input_inode, c.input_is_directory))
        return input_changed_error();
    return held;
}

Result<ConfinedEngine> confine_engine(const InputConfinement &c, const std::string &input,
                                      const std::string &attempt_dir, const std::string &engine_path) {
    ConfinedEngine engine{TRY(hold_confined_input(c, input)), {}, std::nullopt};
    engine.names = TRY(engine_input_names(engine.input, c, input, attempt_dir));
    UniqueFd attempt(::open(attempt_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd program_dir(::open(parent_dir(absolute_path(engine_path)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!attempt.ok() || !program_dir.ok())
        return make_error("cannot limit the engine's reads: " + os_message(errno));
    auto limit = make_read_limit({engine.input.root.get(), program_dir.get()}, {attempt.get()});
    if (limit.is_error())
        return in_context("cannot limit the engine's reads: ", limit.failure());
    if (!*limit) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            diagnostic("the kernel offers no read limit (Landlock): an agent's engine may follow links out of its scope");
    }
    engine.read_limit = limit.release_value();
    return engine;
}

}  // namespace vaxo
