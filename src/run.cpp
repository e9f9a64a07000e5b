// SPDX-License-Identifier: MIT
#include "run.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/rewrite.hpp"
#include "messages.hpp"
#include "platform/file_io.hpp"
#include "progress.hpp"

namespace relinx {
namespace {

// Standard output carries only the banner and one fixed line. A failure to
// write it does not change the outcome of the rewrite, which is the exit status.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

int fail(const char* message) {
  say(message);
  return 1;
}

// A name as it goes to a terminal: control bytes (a line feed, an escape
// sequence) shown as '?', so that a file's name cannot move the cursor.
void put_name(std::FILE* terminal, const char* name) {
  for (const char* at = name; *at != '\0'; ++at) {
    const unsigned char byte = static_cast<unsigned char>(*at);
    std::fputc(byte < 0x20 || byte == 0x7f ? '?' : byte, terminal);
  }
}

// Which file and why, on standard error where a person reads it. Nothing
// when standard error is no terminal, or when the system gave no reason.
void explain(const messages::AboutAFile& line, const char* path, SystemError reason) {
  if (reason == 0 || !standard_error_is_terminal()) return;
  char text[256];
  describe_system_error(reason, text, sizeof text);
  std::fputs(line.before, stderr);
  put_name(stderr, path);
  std::fputs(line.after, stderr);
  std::fputs(": ", stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

const char* message_for(RewriteResult result) {
  switch (result) {
    case RewriteResult::read_error:
      return messages::kSourceRead;
    case RewriteResult::write_error:
      return messages::kDestinationWrite;
    case RewriteResult::out_of_memory:
      return messages::kOutOfMemory;
    case RewriteResult::ok:
      break;
  }
  return nullptr;
}

}  // namespace

int run(int argc, const char* const* argv, const RunSettings& settings) {
  // The source is opened before anything is said: standard output open on
  // the source itself (`>> in`, `1<> in`) may not receive a byte, and
  // standard error is the one place left to say why.
  bool out_of_memory = false;
  SystemError reason = 0;
  const std::unique_ptr<SourceFile> source =
      argc == 5 && settings.argument_fault == ArgumentFault::none
          ? open_source_file(argv[1], out_of_memory, settings.mapping, &reason)
          : nullptr;
  if (source && standard_output_is_source(*source)) {
    std::fputs(messages::kBanner, stderr);
    std::fputs(messages::kStandardOutputIsSource, stderr);
    return 1;
  }
  say(messages::kBanner);
  if (argc != 5) {
    // The usage line is all a script sees; a person is told what the tool
    // does before taking it for a replace-in-file tool.
    say(messages::kUsage);
    if (standard_error_is_terminal()) {
      std::fputs(messages::kWhatItDoes, stderr);
      std::fflush(stderr);
    }
    return 1;
  }
  switch (settings.argument_fault) {
    case ArgumentFault::text_not_unicode:
      return fail(messages::kTextNotUnicode);
    case ArgumentFault::out_of_memory:
      return fail(messages::kOutOfMemory);
    case ArgumentFault::none:
      break;
  }
  const char* const source_path = argv[1];
  const char* const destination_path = argv[2];
  const std::string_view search = argv[3];
  const std::string_view replace = argv[4];

  if (!source) {
    if (out_of_memory) return fail(messages::kOutOfMemory);
    say(messages::kSourceOpen);
    explain(messages::kCannotOpenSource, source_path, reason);
    return 1;
  }

  RewriteOptions options;
  options.observer = settings.observer;
  // A long line from a stream spills beside the destination, opened below
  // before the first spill can be needed; the plan knows there is a place.
  const DestinationFile* spill_beside = nullptr;
  options.open_spill = [destination_path, &spill_beside] {
    return open_spill_store(destination_path, spill_beside->place());
  };
  // Had before the destination is opened: without it, nothing is emptied.
  RewriteMemory memory(options, search, *source);
  if (!memory.ready()) return fail(messages::kOutOfMemory);

  DestinationError error = DestinationError::none;
  const auto destination = open_destination_file(destination_path, *source, error, &reason);
  if (!destination) {
    switch (error) {
      case DestinationError::same_as_source:
        return fail(messages::kSameFile);
      case DestinationError::out_of_memory:
        return fail(messages::kOutOfMemory);
      case DestinationError::none:
      case DestinationError::cannot_open:
        break;
    }
    say(messages::kDestinationOpen);
    explain(messages::kCannotOpenDestination, destination_path, reason);
    return 1;
  }
  // A message on standard output must not land inside the output when
  // both are one file opened apart: it goes after the output's end. (Where
  // the destination shares standard output's descriptor, it follows the
  // output by itself.)
  const bool message_after_output = destination->is_standard_output();
  auto report = [&](const char* message) {
    if (message_after_output) move_standard_output_to_end();
    return fail(message);
  };

  spill_beside = destination.get();
  std::optional<ProgressDisplay> progress;
  // Not on the terminal the output itself goes to: it would draw over it.
  if (standard_error_is_terminal() && !destination->is_terminal()) {
    progress.emplace(stderr, source->size());
    options.progress = &*progress;
  }
  const RewriteResult result =
      rewrite_lines(*source, *destination, search, replace, options, memory);
  if (progress) progress->finish();
  // Closed whatever happened: what was written stays, and a close error is
  // as much a lost write as a failed write.
  const bool closed = destination->close();
  if (const char* message = message_for(result)) {
    report(message);
    if (result == RewriteResult::read_error) {
      explain(messages::kCannotRead, source_path, source->failure());
    } else if (result == RewriteResult::write_error) {
      explain(messages::kCannotWrite, destination_path, destination->failure());
    }
    return 1;
  }
  if (!closed) {
    report(messages::kDestinationWrite);
    explain(messages::kCannotWrite, destination_path, destination->failure());
    return 1;
  }
  return 0;
}

}  // namespace relinx
