#include "common/json_read.h"

#include <array>
#include <utility>

namespace maro {
namespace {

using Json = nlohmann::json;

struct KindMarker {
  std::string_view marker;  // in nlohmann's message, before the quoted input
  std::string_view kind;    // what is said instead
};

// Checked in this order; the first marker found names the kind. "unexpected end of input"
// comes before "expected end of input", which it contains.
constexpr std::array kParseKinds{
    KindMarker{"unexpected end of input", "unexpected end of input"},
    KindMarker{"missing closing quote", "unterminated string"},
    KindMarker{"control character", "unescaped control character in string"},
    KindMarker{"forbidden character after backslash", "invalid escape in string"},
    KindMarker{"must be followed by 4 hex digits", "invalid escape in string"},
    KindMarker{"surrogate", "invalid surrogate in string"},
    KindMarker{"ill-formed UTF-8", "invalid UTF-8 in string"},
    KindMarker{"invalid number", "invalid number"},
    KindMarker{"invalid literal", "invalid literal"},
    KindMarker{"invalid BOM", "invalid byte order mark"},
    KindMarker{"expected end of input", "data after the value"},
    KindMarker{"unexpected", "unexpected token"},
};

// nlohmann's error ids for what its text parser reports, and for a text that can't be written
// (its message shows the offending byte).
constexpr int kSyntaxError = 101;
constexpr int kNumberOverflow = 406;
constexpr int kInvalidUtf8 = 316;

std::string_view ParseKind(const Json::exception& error) {
  if (error.id == kNumberOverflow) return "number out of range";
  if (error.id != kSyntaxError) return "syntax error";
  // The message ends in "; last read: '<input>'" when the lexer failed; only what precedes it
  // is looked at, so the input can't steer the choice either.
  std::string_view message = error.what();
  message = message.substr(0, message.find("; last read:"));
  for (const auto& [marker, kind] : kParseKinds) {
    if (message.find(marker) != std::string_view::npos) return kind;
  }
  return "syntax error";
}

std::string Describe(const Json::exception& error, const std::size_t* byte) {
  std::string text = "json parse error: ";
  text += ParseKind(error);
  if (byte != nullptr) {
    text += " at byte ";
    text += std::to_string(*byte);
  }
  return text;
}

// nlohmann's document builder, except that a failure is kept as its position and error
// instead of being thrown with a message that quotes the input.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& document) : dom_(document, /*allow_exceptions_=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t elements) { return dom_.start_object(elements); }
  bool key(Json::string_t& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t elements) { return dom_.start_array(elements); }
  bool end_array() { return dom_.end_array(); }

  bool parse_error(std::size_t position, const std::string& /*last_token: the input*/,
                   const Json::exception& error) {
    error_ = Describe(error, &position);
    return false;
  }

  bool failed() const { return !error_.empty(); }
  std::string TakeError() { return std::move(error_); }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string error_;
};

}  // namespace

std::string ParseErrorText(const nlohmann::json::exception& error, std::size_t byte) {
  return Describe(error, &byte);
}

std::string ParseErrorText(const nlohmann::json::exception& error) {
  if (const auto* parse = dynamic_cast<const Json::parse_error*>(&error)) {
    return Describe(error, &parse->byte);
  }
  if (error.id == kNumberOverflow) return Describe(error, nullptr);
  if (error.id == kInvalidUtf8) return "json error: invalid UTF-8 in a text";
  // Type mismatches, missing keys and the like name types and keys, not what was read.
  return error.what();
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  Json document;
  DocumentBuilder builder(document);
  try {
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.failed()) return Fail(builder.TakeError());
    if (!parsed) return Fail("json parse error: syntax error");
  } catch (const Json::exception& e) {
    return Fail(ParseErrorText(e));
  }
  return document;
}

}  // namespace maro
