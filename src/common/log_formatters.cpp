// Levels, entries, the three line formatters and the location hook.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/log_text.h"
#include "platform/local_time.h"

namespace maro::logging {
namespace {

using detail::DecodeRune;

constexpr std::string_view kHexDigits = "0123456789abcdef";

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void AppendNumber(std::string& out, long long value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = count; i < width; ++i) out += '0';
  while (count > 0) out += digits[--count];
}

struct Moment {
  platform::LocalTime local;
  long long microseconds = 0;  // within the second
};

// Local time of an entry, cut to whole microseconds (the finest a line shows).
Moment LocalMoment(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time.time_since_epoch());
  const auto secs = floor<seconds>(micros);
  return {platform::ToLocalTime(static_cast<std::int64_t>(secs.count())),
          static_cast<long long>((micros - secs).count())};
}

void AppendDate(std::string& out, const platform::LocalTime& t, char separator) {
  AppendNumber(out, t.year, 4);
  out += '-';
  AppendNumber(out, t.month, 2);
  out += '-';
  AppendNumber(out, t.day, 2);
  out += separator;
  AppendNumber(out, t.hour, 2);
  out += ':';
  AppendNumber(out, t.minute, 2);
  out += ':';
  AppendNumber(out, t.second, 2);
}

// "2006-01-02 15:04:05" plus ".999999" with trailing zeros (and a bare point) left out.
void AppendLineTime(std::string& out, std::chrono::system_clock::time_point time) {
  const Moment moment = LocalMoment(time);
  AppendDate(out, moment.local, ' ');
  if (moment.microseconds == 0) return;
  long long fraction = moment.microseconds;
  int digits = 6;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  out += '.';
  AppendNumber(out, fraction, digits);
}

// RFC 3339 in local time, whole seconds, "Z" for a zero offset.
std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const Moment moment = LocalMoment(time);
  std::string out;
  out.reserve(25);
  AppendDate(out, moment.local, 'T');
  const int offset_minutes = moment.local.utc_offset_seconds / 60;
  if (offset_minutes == 0) {
    out += 'Z';
    return out;
  }
  out += offset_minutes < 0 ? '-' : '+';
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  AppendNumber(out, magnitude / 60, 2);
  out += ':';
  AppendNumber(out, magnitude % 60, 2);
  return out;
}

// Close to Go's unicode.IsPrint for runes past ASCII: C1 controls, spaces other than U+0020,
// format characters, private use and non-characters are not printable.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  return r < 0xF0000;
}

void AppendHexEscape(std::string& out, char kind, char32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0x0F];
  }
}

// A Go-quoted text ("%q"): escapes for quotes, backslashes, controls and invalid bytes.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto decoded = DecodeRune(text);
    const std::string_view raw = text.substr(0, decoded.size);
    text.remove_prefix(decoded.size);
    if (!decoded.valid) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    const char32_t r = decoded.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintable(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      AppendHexEscape(out, 'x', r, 2);
    } else if (r < 0x10000) {
      AppendHexEscape(out, 'u', r, 4);
    } else {
      AppendHexEscape(out, 'U', r, 8);
    }
  }
  out += '"';
}

// A key=value value is quoted unless it consists only of these characters.
bool NeedsQuoting(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    return !plain;
  });
}

using KeyedValue = std::pair<std::string, std::string_view>;

// The entry's fields, a field named like one of the formatter's own keys moved to
// "fields.<key>", sorted by key.
std::vector<KeyedValue> SortedFields(const Entry& entry) {
  std::vector<KeyedValue> fields;
  fields.reserve(entry.fields.size() + 3);
  for (const auto& [key, value] : entry.fields) {
    const bool clashes = key == "time" || key == "msg" || key == "level";
    fields.emplace_back(clashes ? "fields." + key : key, value);
  }
  std::sort(fields.begin(), fields.end(),
            [](const KeyedValue& a, const KeyedValue& b) { return a.first < b.first; });
  return fields;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), ToLowerAscii);
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal},  {"error", Level::Error},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

const std::string* Entry::Field(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

void Entry::SetField(std::string_view key, std::string value) {
  for (auto& [name, existing] : fields) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(key), std::move(value));
}

std::string MyFormatter::Format(const Entry& entry) const {
  std::string line;
  line.reserve(64 + entry.message.size());
  AppendLineTime(line, entry.time);
  line += " [";
  const std::string_view level = LevelText(entry.level);
  for (std::size_t i = 0; i < 5; ++i) line += i < level.size() ? ToUpperAscii(level[i]) : ' ';
  line += "] (";
  const std::string* name = entry.Field("name");
  line += name ? std::string_view(*name) : std::string_view("default");
  if (const std::string* file = entry.Field("file")) {
    line += '[';
    line += *file;
    line += ']';
  }
  line += "): ";
  line += entry.message;
  line += '\n';
  return line;
}

std::string JsonFormatter::Format(const Entry& entry) const {
  std::vector<KeyedValue> pairs = SortedFields(entry);
  const std::string time = Rfc3339(entry.time);
  const KeyedValue own[] = {
      {"level", LevelText(entry.level)}, {"msg", entry.message}, {"time", time}};
  for (const KeyedValue& pair : own) {
    const auto at = std::upper_bound(
        pairs.begin(), pairs.end(), pair,
        [](const KeyedValue& a, const KeyedValue& b) { return a.first < b.first; });
    pairs.insert(at, pair);
  }
  std::string line;
  line.reserve(64 + entry.message.size());
  line += '{';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) line += ',';
    maro::AppendJsonString(line, pairs[i].first);
    line += ':';
    maro::AppendJsonString(line, pairs[i].second);
  }
  line += "}\n";
  return line;
}

std::string TextFormatter::Format(const Entry& entry) const {
  std::string line;
  line.reserve(64 + entry.message.size());
  const auto append = [&line](std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    if (NeedsQuoting(value)) {
      AppendQuoted(line, value);
    } else {
      line += value;
    }
  };
  append("time", Rfc3339(entry.time));
  append("level", LevelText(entry.level));
  if (!entry.message.empty()) append("msg", entry.message);
  for (const auto& [key, value] : SortedFields(entry)) append(key, value);
  line += '\n';
  return line;
}

namespace detail {

std::string LocationText(std::string_view path, std::uint_least32_t line) {
  if (path.empty()) return "<?\?\?>:1";  // escaped: "??>" reads as a trigraph
  const std::size_t cut = path.find_last_of("/\\");
  std::string text(cut == std::string_view::npos ? path : path.substr(cut + 1));
  text += ':';
  text += std::to_string(line);
  return text;
}

}  // namespace detail

void LineHooker::Fire(Entry& entry) const {
  const char* path = entry.caller ? entry.caller->file_name() : nullptr;
  entry.SetField("file", path ? detail::LocationText(path, entry.caller->line())
                              : detail::LocationText({}, 0));
}

}  // namespace maro::logging
