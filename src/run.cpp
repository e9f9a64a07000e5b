// SPDX-License-Identifier: MIT
#include "run.hpp"

#include <cstdio>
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
  say(messages::kBanner);
  if (argc != 5) return fail(messages::kUsage);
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

  bool out_of_memory = false;
  const auto source = open_source_file(source_path, out_of_memory, settings.mapping);
  if (!source) return fail(out_of_memory ? messages::kOutOfMemory : messages::kSourceOpen);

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
  const auto destination = open_destination_file(destination_path, *source, error);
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
    return fail(messages::kDestinationOpen);
  }
  // A message on standard output must not land inside the output when
  // both are one file: it goes after the output's end.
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
  if (const char* message = message_for(result)) return report(message);
  if (!closed) return report(messages::kDestinationWrite);
  return 0;
}

}  // namespace relinx
