#include "run.hpp"

#include <cstdio>
#include <optional>
#include <string_view>

#include "file_io.hpp"
#include "messages.hpp"
#include "progress.hpp"
#include "rewrite.hpp"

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

int run(int argc, const char* const* argv) {
  say(messages::kBanner);
  if (argc != 5) return fail(messages::kUsage);
  const char* const source_path = argv[1];
  const char* const destination_path = argv[2];
  const std::string_view search = argv[3];
  const std::string_view replace = argv[4];

  const auto source = open_source_file(source_path);
  if (!source) return fail(messages::kSourceOpen);

  DestinationError error = DestinationError::none;
  const auto destination = open_destination_file(destination_path, *source, error);
  if (!destination) {
    return fail(error == DestinationError::same_as_source ? messages::kSameFile
                                                          : messages::kDestinationOpen);
  }

  RewriteOptions options;
  std::optional<ProgressDisplay> progress;
  if (standard_error_is_terminal()) {
    progress.emplace(stderr, source->size());
    options.progress = &*progress;
  }
  const RewriteResult result = rewrite_lines(*source, *destination, search, replace, options);
  if (progress) progress->finish();
  // Closed whatever happened: what was written stays, and a close error is
  // as much a lost write as a failed write.
  const bool closed = destination->close();
  if (const char* message = message_for(result)) return fail(message);
  if (!closed) return fail(messages::kDestinationWrite);
  return 0;
}

}  // namespace relinx
