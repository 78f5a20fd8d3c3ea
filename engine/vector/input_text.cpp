#include "engine/vector/input_text.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <cpl_conv.h>

#include "core/utf8.h"
#include "engine/common/files.h"
#include "engine/vector/shapefile_parts.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char *kLatin1Warning =
    "input text is not UTF-8 and names no encoding; it was read as Latin-1 (ISO-8859-1)";

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// UTF-8 checked as it streams past in blocks; a sequence may be split between blocks.
class Utf8Stream {
public:
    // False at the first byte that cannot continue valid UTF-8; `at` is then its offset.
    bool feed(const unsigned char *p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (m_need == 0) {
                // Plain ASCII 32 bytes at a time: most text is.
                while (i + 32 <= n) {
                    std::uint64_t w[4];
                    std::memcpy(w, p + i, 32);
                    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
                    i += 32;
                }
                if (i >= n) break;
                const unsigned char c = p[i];
                m_lead = m_offset + i;
                if (c < 0x80) {
                } else if (c >= 0xC2 && c <= 0xDF) {
                    m_need = 1, m_low = 0x80, m_high = 0xBF;
                } else if (c >= 0xE0 && c <= 0xEF) {
                    m_need = 2, m_low = c == 0xE0 ? 0xA0 : 0x80, m_high = c == 0xED ? 0x9F : 0xBF;
                } else if (c >= 0xF0 && c <= 0xF4) {
                    m_need = 3, m_low = c == 0xF0 ? 0x90 : 0x80, m_high = c == 0xF4 ? 0x8F : 0xBF;
                } else {
                    return fail(i);
                }
            } else {
                const unsigned char c = p[i];
                if (c < m_low || c > m_high) return fail_at(m_lead);
                m_low = 0x80, m_high = 0xBF;
                --m_need;
            }
            ++i;
        }
        m_offset += n;
        return true;
    }
    // False when the text ended inside a sequence.
    bool finish() { return m_need == 0 || fail_at(m_lead); }
    // Where the faulty character starts: a sequence cut short is placed at its lead byte, which may
    // lie in an earlier field or record than the byte that ended it.
    std::uint64_t at() const { return m_bad; }

private:
    bool fail(std::size_t i) { return fail_at(m_offset + i); }
    bool fail_at(std::uint64_t offset) {
        m_bad = offset;
        return false;
    }
    int m_need = 0;
    unsigned char m_low = 0x80, m_high = 0xBF;
    std::uint64_t m_offset = 0, m_bad = 0, m_lead = 0;
};

// The offset of the first byte of [begin, end) that is not UTF-8, if any.
Result<std::optional<std::uint64_t>> first_invalid_utf8(const fs::path &path, std::uint64_t begin = 0,
                                                         std::uint64_t end = UINT64_MAX) {
    File in(std::fopen(path.c_str(), "rbe"));
    if (!in) return make_error("cannot read " + path.filename().string() + ": " + os_error(errno));
    if (begin > 0 && ::fseeko(in.get(), static_cast<off_t>(begin), SEEK_SET) != 0)
        return make_error("cannot read " + path.filename().string() + ": " + os_error(errno));
    Utf8Stream text;
    std::vector<unsigned char> block(1 << 20);
    std::uint64_t left = end - begin;
    while (left > 0) {
        const std::size_t n = std::fread(block.data(), 1, std::min<std::uint64_t>(block.size(), left), in.get());
        if (n == 0) break;
        left -= n;
        if (!text.feed(block.data(), n)) return std::optional<std::uint64_t>(begin + text.at());
    }
    if (std::ferror(in.get())) return make_error("cannot read " + path.filename().string());
    if (!text.finish()) return std::optional<std::uint64_t>(begin + text.at());
    return std::optional<std::uint64_t>();
}

// Latin-1 is the first 256 code points: each byte from 0x80 up becomes two.
Status latin1_copy(const fs::path &from, const fs::path &to) {
    File in(std::fopen(from.c_str(), "rbe"));
    if (!in) return make_error("cannot read " + from.filename().string() + ": " + os_error(errno));
    File out(std::fopen(to.c_str(), "wbe"));
    if (!out) return make_error("cannot write " + to.filename().string() + ": " + os_error(errno));
    std::vector<unsigned char> block(1 << 20), utf8(2 << 20);
    while (const std::size_t n = std::fread(block.data(), 1, block.size(), in.get())) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = block[i];
            if (c < 0x80) {
                utf8[k++] = c;
            } else {
                utf8[k++] = static_cast<unsigned char>(0xC0 | (c >> 6));
                utf8[k++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
        }
        if (std::fwrite(utf8.data(), 1, k, out.get()) != k)
            return make_error("cannot write " + to.filename().string() + ": " + os_error(errno));
    }
    if (std::ferror(in.get())) return make_error("cannot read " + from.filename().string());
    if (std::fclose(out.release()) != 0) return make_error("cannot write " + to.filename().string() + ": " + os_error(errno));
    return {};
}

// A GeoJSON or csv file that is not UTF-8 is copied as UTF-8 from Latin-1, under its own name
// (which names the layer) with the csv's companions that GDAL reads beside it.
Result<InputText> text_file(const std::string &path, const std::string &format, const fs::path &scratch) {
    InputText text{path};
    if (!TRY(first_invalid_utf8(path))) return text;
    std::error_code ec;
    fs::create_directories(scratch, ec);
    if (ec) return make_error("cannot create a working folder: " + ec.message());
    const fs::path copy = scratch / fs::path(path).filename();
    TRY(latin1_copy(path, copy));
    if (format == "csv")
        for (const char *ext : {"csvt", "prj"})
            if (auto side = companion_file(path, ext)) {
                fs::copy_file(*side, fs::path(copy).replace_extension(ext), fs::copy_options::overwrite_existing, ec);
                if (ec) return make_error("cannot copy " + side->filename().string() + ": " + ec.message());
            }
    text.path = copy.string();
    text.warning = kLatin1Warning;
    return text;
}

// Where text that is not UTF-8 lies in a DBF file: a field name or a record's value.
struct DbfFault {
    std::string field;
    std::optional<std::uint64_t> record;  // none for a field name
};

// The DBF layout (header, field descriptors, fixed-width records) is read only to scan the names
// and the records and to say where a fault lies.
Result<std::optional<DbfFault>> dbf_text_fault(const fs::path &dbf) {
    File in(std::fopen(dbf.c_str(), "rbe"));
    if (!in) return make_error("cannot read " + dbf.filename().string() + ": " + os_error(errno));
    const std::optional<DbfHeader> head = read_dbf_header(in.get());
    if (!head) return std::optional<DbfFault>();
    const std::uint64_t records = head->records, header = head->header_bytes, record_size = head->record_bytes;
    struct Field {
        std::string name;
        std::uint64_t offset;
    };
    std::vector<Field> fields;
    std::uint64_t offset = 1;  // after the deletion flag
    for (std::uint64_t at = 32; at + 32 <= header; at += 32) {
        unsigned char d[32];
        if (std::fread(d, 1, 1, in.get()) != 1 || d[0] == 0x0D) break;
        if (std::fread(d + 1, 1, 31, in.get()) != 31) break;
        const std::string name(reinterpret_cast<const char *>(d), strnlen(reinterpret_cast<const char *>(d), 11));
        if (!is_valid_utf8(name)) return std::optional<DbfFault>(DbfFault{lossy_utf8(name), std::nullopt});
        fields.push_back({name, offset});
        offset += d[16];
    }
    if (record_size == 0 || fields.empty()) return std::optional<DbfFault>();
    in.reset();
    const auto bad = TRY(first_invalid_utf8(dbf, header, header + records * record_size));
    if (!bad) return std::optional<DbfFault>();
    const std::uint64_t record = (*bad - header) / record_size, within = (*bad - header) % record_size;
    std::string field = fields.front().name;
    for (const Field &f : fields)
        if (f.offset <= within) field = f.name;
    return std::optional<DbfFault>(DbfFault{lossy_utf8(field), record});
}

bool names_utf8(std::string encoding) {
    encoding = ascii_lower(encoding);
    return encoding == "utf-8" || encoding == "utf8" || encoding == "65001";
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The encoding a shapefile names as GDAL takes it: SHAPE_ENCODING, else its .cpg, else the code
// page in its DBF header; nullopt when it names none.
std::optional<std::string> declared_encoding(const fs::path &dbf, const fs::path &shp) {
    if (const char *forced = CPLGetConfigOption("SHAPE_ENCODING", nullptr)) return std::string(forced);
    if (auto cpg = companion_file(shp, "cpg")) {
        std::string text;
        if (File f{std::fopen(cpg->c_str(), "rbe")}) {
            char line[256];
            const std::size_t n = std::fread(line, 1, sizeof line, f.get());
            text = trimmed(std::string(line, n));
        }
        if (!text.empty()) return text;
    }
    if (File f{std::fopen(dbf.c_str(), "rbe")}) {
        const std::optional<DbfHeader> head = read_dbf_header(f.get());
        if (head && head->code_page != 0) return "LDID/" + std::to_string(head->code_page);
    }
    return std::nullopt;
}

Result<InputText> shapefile_text(const std::string &path) {
    InputText text{path};
    const auto dbf = companion_file(path, "dbf");
    if (!dbf) return text;  // GDAL says what is missing
    const std::optional<std::string> declared = declared_encoding(*dbf, path);
    // GDAL recodes from a named code page other than UTF-8 itself; its output is UTF-8.
    if (declared && !declared->empty() && !names_utf8(*declared)) return text;
    const auto fault = TRY(dbf_text_fault(*dbf));
    if (!fault) return text;
    if (!declared) {
        text.latin1_shapefile = true;
        text.warning = kLatin1Warning;
        return text;
    }
    const std::string where = fault->record ? "field \"" + fault->field + "\" of feature " + std::to_string(*fault->record)
                                            : "field name \"" + fault->field + "\"";
    if (declared->empty()) return make_error("input text is not UTF-8 and SHAPE_ENCODING says to read it unconverted: " + where);
    return make_error("input text is not UTF-8 although the shapefile declares " + *declared + ": " + where);
}

}  // namespace

Result<InputText> prepare_input_text(const std::string &path, const std::string &format, const fs::path &scratch) {
    if (format == "geojson" || format == "csv") {
        if (!is_file(path)) return InputText{path};
        return text_file(path, format, scratch);
    }
    if (format == "shp" && is_file(path)) return shapefile_text(path);
    // KML declares its encoding and its XML reader converts from it; FileGDB holds UTF-16.
    return InputText{path};
}

}  // namespace vaxo::engine
