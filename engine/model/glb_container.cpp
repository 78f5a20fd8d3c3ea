/*
 * Reads, checks, writes and splits GLB containers. Each container is a 12-byte header (magic,
 * version, total length) followed by chunks, and each chunk is a length, a type and that many
 * bytes. read_glb separates bytes held in memory into parsed JSON and the binary chunk.
 * check_glb_layout checks a file's header and chunk lengths, reading only the words it needs.
 * write_glb packs JSON and binary back into a container, and split_glb turns a GLB into a document
 * whose only buffer names a separate binary file.
 */
#include "engine/model/glb_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "engine/common/files.h"

namespace vaxo::engine {

namespace {

constexpr std::uint32_t kMagic = 0x46546C67;      // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;   // "BIN\0"

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

void append_u32(std::string &out, std::uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }

}  // namespace

Result<GlbParts> read_glb(std::string_view bytes) {
    if (bytes.size() < 20 || read_u32(bytes, 0) != kMagic) return make_error("not a GLB file");
    if (read_u32(bytes, 4) != 2) return make_error("unsupported GLB version");
    // Clamps the header's total to the bytes actually present, so a larger claim stops at the
    // data's end.
    const std::size_t total = std::min<std::size_t>(read_u32(bytes, 8), bytes.size());
    GlbParts parts;
    bool have_json = false, have_bin = false;
    std::size_t at = 12;
    // Only the first JSON chunk and the first BIN chunk are kept; unknown and repeated chunks are
    // skipped.
    while (at + 8 <= total) {
        const std::size_t length = read_u32(bytes, at);
        const std::uint32_t type = read_u32(bytes, at + 4);
        // For example, with a total of 100, a chunk at 80 with length 20 needs 80 + 8 + 20 = 108
        // bytes and fails.
        if (at + 8 + length > total) return make_error("truncated GLB chunk");
        std::string_view data = bytes.substr(at + 8, length);
        if (type == kJsonChunk && !have_json) {
            // The parser refuses text that is not UTF-8 as well as malformed JSON.
            parts.json = nlohmann::ordered_json::parse(data, nullptr, false);
            if (parts.json.is_discarded()) return make_error("GLB JSON chunk is not valid JSON in UTF-8");
            have_json = true;
        } else if (type == kBinChunk && !have_bin) {
            parts.bin = data;
            have_bin = true;
        }
        at += 8 + length;
    }
    if (!have_json) return make_error("GLB has no JSON chunk");
    return parts;
}

Status check_glb_layout(const std::filesystem::path &path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return make_error("cannot open: " + os_error(errno));
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    const std::uint64_t size = stated ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto u32_at = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
        char bytes[4];
        // Reads that would pass the file's size give none.
        if (at + 4 > size || !read_fully_at(fd, bytes, 4, at)) return std::nullopt;
        return read_u32(std::string_view(bytes, 4), 0);
    };
    Status verdict = [&]() -> Status {
        if (!stated) return make_error("cannot read the file's size");
        // A file without the GLB magic passes, since it has no GLB layout to check.
        if (u32_at(0) != kMagic) return {};
        const auto version = u32_at(4), length = u32_at(8);
        if (!version || !length) return make_error("the GLB header is cut short");
        if (*length > size)
            return make_error("its GLB header gives a length of " + std::to_string(*length) + " bytes, but the file holds " +
                              std::to_string(size));
        if (*version == 1) {
            // Version 1: one content (the JSON scene) after a 20-byte header, the body after it.
            const auto content = u32_at(12);
            // For example, a header of 20 bytes plus a content of 500 bytes needs a length of at
            // least 520.
            if (!content || 20 + std::uint64_t(*content) > *length)
                return make_error("its GLB header gives a scene longer than the file");
            return {};
        }
        if (*version != 2) return make_error("unsupported GLB version " + std::to_string(*version));
        // Walks the chunk headers up to the declared length. A tail shorter than 8 bytes is not
        // checked.
        for (std::uint64_t at = 12; at + 8 <= *length;) {
            const auto chunk = u32_at(at);
            if (!chunk) return make_error("the GLB header is cut short");
            if (at + 8 + *chunk > *length)
                return make_error("its GLB chunk at byte " + std::to_string(at) + " gives a length of " + std::to_string(*chunk) +
                                  " bytes, past the file's end at " + std::to_string(*length));
            at += 8 + std::uint64_t(*chunk);
        }
        return {};
    }();
    ::close(fd);
    // The verdict comes from a lambda, so every early return still reaches the close above.
    return verdict;
}

std::string write_glb(const nlohmann::ordered_json &json, std::string_view bin) {
    // Compact output. Invalid UTF-8 inside strings is replaced instead of throwing.
    std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    while (text.size() % 4 != 0) text.push_back(' ');
    std::string padded_bin(bin);
    while (padded_bin.size() % 4 != 0) padded_bin.push_back('\0');
    std::string out;
    // For example, 101 bytes of JSON padded to 104 and 50 bytes of binary padded to 52 give 12 + 8
    // + 104 + 8 + 52 = 184. An empty binary writes no BIN chunk at all.
    const std::size_t total = 12 + 8 + text.size() + (bin.empty() ? 0 : 8 + padded_bin.size());
    append_u32(out, kMagic);
    append_u32(out, 2);
    append_u32(out, static_cast<std::uint32_t>(total));
    append_u32(out, static_cast<std::uint32_t>(text.size()));
    append_u32(out, kJsonChunk);
    out += text;
    if (!bin.empty()) {
        append_u32(out, static_cast<std::uint32_t>(padded_bin.size()));
        append_u32(out, kBinChunk);
        out += padded_bin;
    }
    return out;
}

Result<GlbParts> split_glb(std::string_view glb_bytes, const std::string &bin_name) {
    // TRY passes read_glb's error straight back.
    GlbParts parts = TRY(read_glb(glb_bytes));
    auto &buffers = parts.json["buffers"];
    if (!buffers.is_array() || buffers.empty()) return make_error("model has no binary buffer to write");
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (!buffers[i].is_object()) return make_error("model buffer is malformed");
        // Only a first buffer without a uri, which is the GLB's binary chunk, is accepted, and it
        // is given bin_name as its uri. A second buffer, or a first one that already has a uri,
        // fails.
        if (i == 0 && !buffers[i].contains("uri")) {
            const auto &length = buffers[i]["byteLength"];
            if (!length.is_number_unsigned()) return make_error("model buffer has no byte length");
            const auto declared = length.get<std::uint64_t>();
            if (declared > parts.bin.size()) return make_error("model buffer is shorter than declared");
            // Trims the chunk to the declared length, which drops the chunk's padding.
            parts.bin = parts.bin.substr(0, static_cast<std::size_t>(declared));
            buffers[i]["uri"] = bin_name;
        } else {
            return make_error("model refers to more than one buffer");
        }
    }
    return parts;
}

}  // namespace vaxo::engine
