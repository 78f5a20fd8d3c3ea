/*
 * Parses the export commands' arguments from JSON and writes their results back as compact JSON.
 * Both request readers share read_export_fields, which accepts a positional array or an object and
 * differs only in the id's key, alias and reader. The callers default an absent overwrite flag to
 * false. The result writers build ordered objects so keys come out in assignment order, and the
 * batch writer reuses the single-result object for each entry of its results array.
 */
#include "delivery/export_records.h"

#include <optional>

namespace vaxo {

namespace {

Result<std::string> read_string(const Json &value) {
    if (!value.is_string())
        return make_error(invalid_type_error(value, "a string"));
    return value.get<std::string>();
}

Result<bool> read_bool(const Json &value) {
    if (!value.is_boolean())
        return make_error(invalid_type_error(value, "a boolean"));
    return value.get<bool>();
}

// Fails on the first non-string element, so a list is read whole or not at all; an empty array
// gives an empty list.
Result<std::vector<std::string>> read_string_list(const Json &value) {
    if (!value.is_array())
        return make_error(invalid_type_error(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Json &element : value)
        out.push_back(TRY(read_string(element)));
    return out;
}

// Shared shape of the two export records: an id field (with its camelCase alias), the
// destination and the optional overwrite flag.
template <typename Id>
struct ExportFields {
    std::optional<Id> id;
    std::optional<std::string> destination;
    std::optional<bool> overwrite;
};

// `read_id` turns the id field's JSON into `Id`, so one body serves a single job id and a list of
// them.
template <typename Id, typename ReadId>
Result<ExportFields<Id>> read_export_fields(const Json &value, std::string_view record, std::string_view id_key,
                                                    std::string_view id_alias, ReadId read_id) {
    ExportFields<Id> fields;
    const std::string expected = "struct " + std::string(record);
    // Positional form is id, destination, then an optional overwrite flag: ["j1", "/out"] leaves
    // overwrite unset, while ["j1", "/out", true] sets it.
    if (value.is_array()) {
        if (value.size() < 2 || value.size() > 3)
            return make_error(invalid_length_error(value.size(), expected + " with 3 elements"));
        fields.id = TRY(read_id(value[0]));
        fields.destination = TRY(read_string(value[1]));
        if (value.size() == 3)
            fields.overwrite = TRY(read_bool(value[2]));
        return fields;
    }
    if (!value.is_object())
        return make_error(invalid_type_error(value, expected));
    // Keys other than the id, its alias, destination and overwrite are skipped without error.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string &key = it.key();
        if (key == id_key || key == id_alias) {
            // An object giving both the key and its alias, such as job_id and jobId, is refused
            // rather than letting one of them silently win.
            if (fields.id)
                return make_error(duplicate_field_error(id_key));
            fields.id = TRY(read_id(it.value()));
        } else if (key == "destination") {
            fields.destination = TRY(read_string(it.value()));
        } else if (key == "overwrite") {
            fields.overwrite = TRY(read_bool(it.value()));
        }
    }
    if (!fields.id)
        return make_error(missing_field_error(id_key));
    if (!fields.destination)
        return make_error(missing_field_error("destination"));
    return fields;
}

}  // namespace

Result<ExportRequest> read_export_request(const Json &value) {
    auto fields =
        TRY((read_export_fields<std::string>(value, "ExportRequest", "job_id", "jobId", read_string)));
    return ExportRequest{*fields.id, *fields.destination, fields.overwrite.value_or(false)};
}

Result<BatchExportRequest> read_batch_export_request(const Json &value) {
    auto fields = TRY((read_export_fields<std::vector<std::string>>(value, "BatchExportRequest", "job_ids", "jobIds",
                                                                    read_string_list)));
    return BatchExportRequest{*fields.id, *fields.destination, fields.overwrite.value_or(false)};
}

OrderedJson export_result_json(const ExportResult &result) {
    // Starting from an explicit object keeps the key order fixed by the assignments below.
    OrderedJson out = OrderedJson::object();
    out["export_id"] = result.export_id;
    out["job_id"] = result.job_id;
    out["success"] = result.success;
    out["destination"] = result.destination;
    out["subject_id"] = result.subject_id;
    out["message"] = result.message;
    return out;
}

std::string export_result_to_json(const ExportResult &result) { return dump_compact(export_result_json(result)); }

// success, exported and failed are copied as given, not counted from the entries in results.
std::string batch_export_result_to_json(const BatchExportResult &result) {
    OrderedJson out = OrderedJson::object();
    out["success"] = result.success;
    out["exported"] = result.exported;
    out["failed"] = result.failed;
    OrderedJson results = OrderedJson::array();
    for (const ExportResult &item : result.results)
        results.push_back(export_result_json(item));
    out["results"] = std::move(results);
    return dump_compact(out);
}

}  // namespace vaxo
