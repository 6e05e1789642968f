// The engine's logger: one process-wide logger with levels, named loggers, a location hook
// and three line formatters. Every call site records its own source location, so the "file"
// field of a line names the engine's statement that logged, never a line in here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace maro::logging {

// Lower number = more severe. A logger at level L writes an entry of level E when E <= L.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// Accepts "panic", "fatal", "error", "warn", "warning", "info", "debug", "trace" in any case.
std::optional<Level> ParseLevel(std::string_view text);
// Lower-case name of a level ("warning" for Warn), as the json and text formatters print it.
std::string_view LevelText(Level level);

// One value handed to a logging call, kept in a form the message joiner and the printf-style
// formatter can both read. Built implicitly from the kinds of values the engine logs.
class Value {
 public:
  enum class Kind { Text, Signed, Unsigned, Bool, Float, Bytes, Error };

  Value(std::string_view text) : kind_(Kind::Text), text_(text) {}
  Value(const std::string& text) : kind_(Kind::Text), text_(text) {}
  Value(const char* text) : kind_(Kind::Text), text_(text ? text : "") {}
  Value(bool b) : kind_(Kind::Bool), unsigned_(b ? 1 : 0) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  Value(T v) : kind_(Kind::Signed), signed_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : kind_(Kind::Unsigned), unsigned_(static_cast<std::uint64_t>(v)) {}
  Value(char c) : kind_(Kind::Text), text_(1, c) {}
  Value(double d) : kind_(Kind::Float), float_(d) {}
  Value(float f) : kind_(Kind::Float), float_(f), float32_(true) {}
  Value(std::span<const std::uint8_t> bytes)
      : kind_(Kind::Bytes), text_(bytes.begin(), bytes.end()) {}
  Value(const std::vector<std::uint8_t>& bytes)
      : Value(std::span<const std::uint8_t>(bytes.data(), bytes.size())) {}
  Value(const maro::Error& error) : kind_(Kind::Error), text_(error.message()) {}
  Value(const std::error_code& error) : kind_(Kind::Error), text_(error.message()) {}
  template <class E>
    requires std::is_enum_v<E>
  Value(E v) : Value(static_cast<std::underlying_type_t<E>>(v)) {}

  Kind kind() const noexcept { return kind_; }
  // Text, or the raw bytes of Bytes, or the message of Error.
  const std::string& text() const noexcept { return text_; }
  std::int64_t as_signed() const noexcept { return signed_; }
  std::uint64_t as_unsigned() const noexcept { return unsigned_; }
  double as_float() const noexcept { return float_; }
  bool is_float32() const noexcept { return float32_; }

  // The value's default form (what %v prints).
  std::string Default() const;

 private:
  Kind kind_;
  std::string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  bool float32_ = false;
};

// Joins parts in order, with one blank between two adjacent parts only when neither is text.
std::string JoinParts(std::span<const Value> parts);
// printf-style formatting: %s %d %v %x %w (plus %%, flags '-', '0', '+', ' ', '#', width and
// precision). Missing and extra arguments are shown in the message, never dropped silently.
std::string FormatText(std::string_view format, std::span<const Value> args);

// One entry as it travels through hooks and formatters.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  // Named fields in insertion order; "name" and "file" are the ones the engine uses.
  std::vector<std::pair<std::string, std::string>> fields;
  // Location of the logging statement, when the logger records callers.
  std::optional<std::source_location> caller;
  // True when the entry came through the default logger's operations (Debug, Info, ...).
  bool marked = false;

  const std::string* Field(std::string_view key) const;
  void SetField(std::string_view key, std::string value);
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// "%s [%-5.5s] (%s%s): %s\n": local time, level name, logger name, [file], message.
class MyFormatter final : public Formatter {
 public:
  std::string Format(const Entry& entry) const override;
};

// One JSON object a line: the fields, "level", "msg" and "time", keys in ascending order.
class JsonFormatter final : public Formatter {
 public:
  std::string Format(const Entry& entry) const override;
};

// key=value pairs: time, level, msg, then the fields in ascending key order.
class TextFormatter final : public Formatter {
 public:
  std::string Format(const Entry& entry) const override;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual void Fire(Entry& entry) const = 0;
};

// Adds the "file" field: base name of the statement's source file, ':' and its line, or
// "<???>:1" when the location is unknown. Never fails.
class LineHooker final : public Hook {
 public:
  void Fire(Entry& entry) const override;
};

// Where lines go. Each Write gets one whole line and must write it in one piece.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Selects an output as Configure does: "" or "stdout", "stderr", or a file opened for
// appending (created with mode 0755 if missing).
Result<std::shared_ptr<Sink>> OpenSink(std::string_view output);

// A logger entry: the process logger plus fixed fields. For() makes these.
class Logger;

// Captures the first part of a message together with the call site's location.
struct FirstPart {
  template <class T>
    requires std::is_constructible_v<Value, const T&>
  FirstPart(const T& v, std::source_location loc = std::source_location::current())
      : value(v), where(loc) {}
  Value value;
  std::source_location where;
};

// Captures a format text together with the call site's location.
struct FormatAt {
  FormatAt(const char* f, std::source_location loc = std::source_location::current())
      : text(f), where(loc) {}
  FormatAt(std::string_view f, std::source_location loc = std::source_location::current())
      : text(f), where(loc) {}
  FormatAt(const std::string& f, std::source_location loc = std::source_location::current())
      : text(f), where(loc) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  Logger(std::string name, bool marked);

  const std::string& name() const noexcept { return name_; }
  bool Enabled(Level level) const noexcept;

  template <class... Rest>
  void Debug(FirstPart first, const Rest&... rest) const {
    Log(Level::Debug, first, rest...);
  }
  template <class... Rest>
  void Info(FirstPart first, const Rest&... rest) const {
    Log(Level::Info, first, rest...);
  }
  template <class... Rest>
  void Warn(FirstPart first, const Rest&... rest) const {
    Log(Level::Warn, first, rest...);
  }
  template <class... Rest>
  void Error(FirstPart first, const Rest&... rest) const {
    Log(Level::Error, first, rest...);
  }
  template <class... Args>
  void Debugf(FormatAt format, const Args&... args) const {
    Logf(Level::Debug, format, args...);
  }
  template <class... Args>
  void Infof(FormatAt format, const Args&... args) const {
    Logf(Level::Info, format, args...);
  }
  template <class... Args>
  void Errorf(FormatAt format, const Args&... args) const {
    Logf(Level::Error, format, args...);
  }

  template <class... Rest>
  void Log(Level level, const FirstPart& first, const Rest&... rest) const {
    if (!Enabled(level)) return;
    const Value parts[] = {first.value, Value(rest)...};
    Write(level, JoinParts(parts), first.where);
  }
  template <class... Args>
  void Logf(Level level, const FormatAt& format, const Args&... args) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Write(level, FormatText(format.text, {}), format.where);
    } else {
      const Value values[] = {Value(args)...};
      Write(level, FormatText(format.text, values), format.where);
    }
  }

  // Writes one entry with an already built message.
  void Write(Level level, std::string message, const std::source_location& where) const;

 private:
  std::string name_;
  bool marked_;
};

// A new named logger on the process logger (field "name" = name).
Logger For(std::string name);
// The default logger ("default", bound to the marker).
const Logger& DefaultLogger();

template <class... Rest>
void Debug(FirstPart first, const Rest&... rest) {
  DefaultLogger().Log(Level::Debug, first, rest...);
}
template <class... Rest>
void Info(FirstPart first, const Rest&... rest) {
  DefaultLogger().Log(Level::Info, first, rest...);
}
template <class... Rest>
void Error(FirstPart first, const Rest&... rest) {
  DefaultLogger().Log(Level::Error, first, rest...);
}
template <class... Args>
void Debugf(FormatAt format, const Args&... args) {
  DefaultLogger().Logf(Level::Debug, format, args...);
}
template <class... Args>
void Infof(FormatAt format, const Args&... args) {
  DefaultLogger().Logf(Level::Info, format, args...);
}
template <class... Args>
void Errorf(FormatAt format, const Args&... args) {
  DefaultLogger().Logf(Level::Error, format, args...);
}

// Sets up the process logger: output, formatter, hooks and level, in that order. An output
// that can't be opened or an unknown level logs one line at level fatal and ends the process
// with status 1.
// Waits for a line being written on another thread, so that ending the process right after this
// leaves every line that was begun complete. Lines are written as they come: nothing else waits.
void Flush();

void Configure(std::string_view output, std::string_view format, std::string_view level, bool line);

// Like Configure, but reports the two fatal cases as an error and leaves the running
// configuration untouched. For callers that must refuse bad settings instead of dying.
Status TryConfigure(std::string_view output, std::string_view format, std::string_view level,
                    bool line);

// Current level of the process logger.
Level CurrentLevel();

// Test support: send the process logger's lines to a sink of the caller's, and restore the
// start-up state (standard output, MyFormatter, level info, no hooks, callers off).
void SetSinkForTesting(std::shared_ptr<Sink> sink);
void ResetForTesting();

}  // namespace maro::logging
