/*
 * Decodes a ConversionRequest from a JSON object by key, or from a positional array, and encodes
 * one back as a compact object. Small readers check the type of each field and return an error
 * naming what was expected. The first field of a wrong type ends the read. The writer emits the
 * object form, so its output reads back through the object path.
 */
#include "jobs/conversion_request.h"

namespace vaxo {

namespace {

// These names appear in error text: the first for a value of the wrong kind, the second for an
// array of the wrong length.
constexpr std::string_view kRecordName = "struct ConversionRequest";
constexpr std::string_view kRecordWithLength = "struct ConversionRequest with 6 elements";

Result<std::string> read_text(const Json &value) {
    if (!value.is_string())
        return make_error(invalid_type_error(value, "a string"));
    return value.get<std::string>();
}

// A JSON null gives an empty format; any other non-string is an error.
Result<std::optional<std::string>> read_optional_text(const Json &value) {
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return make_error(invalid_type_error(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
}

Result<bool> read_bool(const Json &value) {
    if (!value.is_boolean())
        return make_error(invalid_type_error(value, "a boolean"));
    return value.get<bool>();
}

// Unknown keys are skipped. Fields that are absent keep the struct's defaults: an empty output, no
// format, an empty params object, overwrite false, no confinement. Only "input" and "to" are
// required.
Result<ConversionRequest> read_object(const Json &object) {
    ConversionRequest request;
    bool has_input = false, has_to = false;
    // Members come in key order; the first value of a wrong type ends the read.
    for (const auto &[key, value] : object.items()) {
        if (key == "input") {
            request.input = TRY(read_text(value));
            has_input = true;
        } else if (key == "output") {
            request.output = TRY(read_text(value));
        } else if (key == "to") {
            request.to = TRY(read_text(value));
            has_to = true;
        } else if (key == "format") {
            request.format = TRY(read_optional_text(value));
        } else if (key == "params") {
            // params is stored as whatever JSON value it is, with no type check.
            request.params = value;
        } else if (key == "overwrite") {
            request.overwrite = TRY(read_bool(value));
        } else if (key == "confined") {
            request.confined = TRY(read_confinement(value));
        }
    }
    if (!has_input)
        return make_error(missing_field_error("input"));
    if (!has_to)
        return make_error(missing_field_error("to"));
    return request;
}

Result<ConversionRequest> read_array(const Json &array) {
    size_t length = array.size();
    // The array must hold 4 to 6 elements: input, output, to and format, then optional params and
    // overwrite. An array of 3 fails with an error naming "with 6 elements". Confinement cannot be
    // given in this form.
    if (length < 4 || length > 6)
        return make_error(invalid_length_error(length, kRecordWithLength));
    ConversionRequest request;
    request.input = TRY(read_text(array[0]));
    request.output = TRY(read_text(array[1]));
    request.to = TRY(read_text(array[2]));
    request.format = TRY(read_optional_text(array[3]));
    if (length > 4)
        request.params = array[4];
    if (length > 5)
        request.overwrite = TRY(read_bool(array[5]));
    return request;
}

}  // namespace

Result<ConversionRequest> read_conversion_request(const Json &value) {
    if (value.is_object())
        return read_object(value);
    if (value.is_array())
        return read_array(value);
    return make_error(invalid_type_error(value, kRecordName));
}

Result<ConversionRequest> read_conversion_request_text(std::string_view text) {
    // A parse error is returned before any field is read.
    Json value = TRY(parse_json(text));
    return read_conversion_request(value);
}

std::string write_conversion_request(const ConversionRequest &request) {
    OrderedJson out;
    out["input"] = request.input;
    out["output"] = request.output;
    out["to"] = request.to;
    out["format"] = request.format ? OrderedJson(*request.format) : OrderedJson(nullptr);
    // The compact dump and reparse turn the Json value into an OrderedJson one.
    out["params"] = OrderedJson::parse(dump_compact(request.params));
    out["overwrite"] = request.overwrite;
    // The key is left out, not written as null, when the job is not confined.
    if (request.confined)
        out["confined"] = OrderedJson::parse(dump_compact(confinement_to_json(*request.confined)));
    return dump_compact(out);
}

}  // namespace vaxo
