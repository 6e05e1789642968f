// The process logger: output, formatter, hooks and level, and the operations on it.
//
// The process logger is the one piece of process-wide mutable state outside the engine state
// object: every module logs from its first line on, before any engine state exists. It stays
// hidden behind the functions of this file. Its level is an atomic, read without a lock on
// every logging call; output, formatter, hooks and caller recording form one immutable
// snapshot that Configure replaces as a whole, so a line is always made and written with one
// consistent set.
#include "common/log.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "platform/file.h"

namespace maro::logging {
namespace {

constexpr int kLevelCount = 7;
// The order in which the location hook is added to the levels.
constexpr Level kHookOrder[] = {Level::Debug, Level::Trace, Level::Error, Level::Info,
                                Level::Warn,  Level::Fatal, Level::Panic};

using HookSet = std::array<std::vector<std::shared_ptr<const Hook>>, kLevelCount>;

class AppendFileSink final : public Sink {
 public:
  explicit AppendFileSink(std::unique_ptr<platform::AppendFile> file) : file_(std::move(file)) {}
  // A line that can't be written is lost; nobody is there to be told.
  void Write(std::string_view line) override { (void)file_->Write(line); }

 private:
  std::unique_ptr<platform::AppendFile> file_;
};

// Everything but the level, published as one immutable snapshot.
struct Settings {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const Formatter> formatter;
  std::shared_ptr<const HookSet> hooks;
  bool report_caller = false;
};

std::shared_ptr<const Settings> StartSettings() {
  auto settings = std::make_shared<Settings>();
  settings->sink = std::make_shared<AppendFileSink>(platform::StandardOutput());
  settings->formatter = std::make_shared<MyFormatter>();
  settings->hooks = std::make_shared<HookSet>();
  return settings;
}

class ProcessLogger {
 public:
  ProcessLogger() : settings_(StartSettings()) {}

  int level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void set_level(Level level) noexcept {
    level_.store(static_cast<int>(level), std::memory_order_relaxed);
  }

  std::shared_ptr<const Settings> settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
  }
  void Publish(std::shared_ptr<const Settings> settings) {
    std::lock_guard lock(settings_mutex_);
    settings_.swap(settings);
  }

  // Held by whoever reads the settings to publish changed ones, so two configurations never
  // undo each other's parts.
  std::mutex& configure_mutex() { return configure_mutex_; }

  void Flush() { std::lock_guard lock(write_mutex_); }

  void Emit(Entry entry, const std::source_location& where) {
    const std::shared_ptr<const Settings> settings = this->settings();
    if (settings->report_caller) entry.caller = where;
    const int index = static_cast<int>(entry.level);
    if (index >= 0 && index < kLevelCount) {
      for (const auto& hook : (*settings->hooks)[static_cast<std::size_t>(index)]) {
        hook->Fire(entry);
      }
    }
    const std::string line = settings->formatter->Format(entry);
    std::lock_guard lock(write_mutex_);
    settings->sink->Write(line);
  }

 private:
  std::atomic<int> level_{static_cast<int>(Level::Info)};
  mutable std::mutex settings_mutex_;
  std::shared_ptr<const Settings> settings_;
  std::mutex configure_mutex_;
  std::mutex write_mutex_;
};

// Made on first use and never destroyed, so that logging works from any static constructor
// or destructor and from threads still running while the process exits.
ProcessLogger& Process() {
  static ProcessLogger* const logger = new ProcessLogger();
  return *logger;
}

std::shared_ptr<const Formatter> FormatterFor(std::string_view format) {
  if (format == "json") return std::make_shared<JsonFormatter>();
  if (format == "text") return std::make_shared<TextFormatter>();
  return std::make_shared<MyFormatter>();
}

std::shared_ptr<const HookSet> HooksFor(bool line) {
  auto hooks = std::make_shared<HookSet>();
  if (!line) return hooks;
  const auto hooker = std::make_shared<LineHooker>();
  for (const Level level : kHookOrder) {
    (*hooks)[static_cast<std::size_t>(level)].push_back(hooker);
  }
  return hooks;
}

// The settings after steps 1 to 3.2 of a configuration; the level is set apart.
std::shared_ptr<const Settings> NextSettings(const Settings& current, std::shared_ptr<Sink> sink,
                                             std::string_view format, bool with_level, bool line) {
  auto next = std::make_shared<Settings>(current);
  next->sink = std::move(sink);
  next->formatter = FormatterFor(format);
  if (with_level) {
    next->hooks = HooksFor(line);
    // Caller recording, once on, stays on.
    next->report_caller = current.report_caller || line;
  }
  return next;
}

std::string UnknownLevelText(std::string_view level) {
  return "Unknown loglevel " + std::string(level);
}

// One line at level fatal through the output in force, then the end of the process.
[[noreturn]] void FatalExit(std::string message,
                            std::source_location where = std::source_location::current()) {
  ProcessLogger& logger = Process();
  if (static_cast<int>(Level::Fatal) <= logger.level()) {
    Entry entry;
    entry.time = std::chrono::system_clock::now();
    entry.level = Level::Fatal;
    entry.message = std::move(message);
    logger.Emit(std::move(entry), where);
  }
  std::exit(1);
}

}  // namespace

Result<std::shared_ptr<Sink>> OpenSink(std::string_view output) {
  if (output.empty() || output == "stdout") {
    return std::make_shared<AppendFileSink>(platform::StandardOutput());
  }
  if (output == "stderr") return std::make_shared<AppendFileSink>(platform::StandardError());
  auto file = platform::OpenAppendFile(std::string(output), 0755);
  if (!file) return Fail(file.error(), "Failed to open log file");
  return std::make_shared<AppendFileSink>(std::move(*file));
}

Logger::Logger(std::string name, bool marked) : name_(std::move(name)), marked_(marked) {}

bool Logger::Enabled(Level level) const noexcept {
  return static_cast<int>(level) <= Process().level();
}

void Logger::Write(Level level, std::string message, const std::source_location& where) const {
  if (!Enabled(level)) return;
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  entry.fields.emplace_back("name", name_);
  entry.marked = marked_;
  Process().Emit(std::move(entry), where);
}

Logger For(std::string name) { return Logger(std::move(name), false); }

const Logger& DefaultLogger() {
  static const Logger* const logger = new Logger("default", true);
  return *logger;
}

void Flush() {
  Process().Flush();
}

void Configure(std::string_view output, std::string_view format, std::string_view level,
               bool line) {
  ProcessLogger& logger = Process();
  std::unique_lock lock(logger.configure_mutex());
  auto sink = OpenSink(output);
  if (!sink) {
    lock.unlock();
    FatalExit(sink.error().message());
  }
  logger.Publish(NextSettings(*logger.settings(), std::move(*sink), format, !level.empty(), line));
  if (level.empty()) return;
  const std::optional<Level> parsed = ParseLevel(level);
  if (!parsed) {
    lock.unlock();
    FatalExit(UnknownLevelText(level));
  }
  logger.set_level(*parsed);
}

Status TryConfigure(std::string_view output, std::string_view format, std::string_view level,
                    bool line) {
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.configure_mutex());
  std::optional<Level> parsed;
  if (!level.empty()) {
    parsed = ParseLevel(level);
    if (!parsed) return Fail(UnknownLevelText(level));
  }
  auto sink = OpenSink(output);
  if (!sink) return std::unexpected(sink.error());
  logger.Publish(
      NextSettings(*logger.settings(), std::move(*sink), format, parsed.has_value(), line));
  if (parsed) logger.set_level(*parsed);
  return {};
}

Level CurrentLevel() { return static_cast<Level>(Process().level()); }

void SetSinkForTesting(std::shared_ptr<Sink> sink) {
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.configure_mutex());
  auto next = std::make_shared<Settings>(*logger.settings());
  next->sink = std::move(sink);
  logger.Publish(std::move(next));
}

void ResetForTesting() {
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.configure_mutex());
  logger.Publish(StartSettings());
  logger.set_level(Level::Info);
}

}  // namespace maro::logging
