// SPDX-License-Identifier: MIT
// Run control: the arguments, opening both files, the rewrite, and the one
// message and exit status that report it. The standard streams are looked
// at once, before anything is opened, and nothing is said on one that is
// open on the source.
#include "run.hpp"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "engine/rewrite.hpp"
#include "messages.hpp"
#include "platform/capabilities.hpp"
#include "platform/cores.hpp"
#include "platform/file_io.hpp"
#include "platform/interruption.hpp"
#include "platform/terminal.hpp"
#include "progress.hpp"
#include "terminal_text.hpp"

namespace relinx {
namespace {

// Why a run ends in failure: the fixed message, and where there is one, the
// line about which file and why.
struct Failure {
  const char* message;
  const messages::AboutAFile* about = nullptr;
  const char* path = nullptr;
  SystemError reason = 0;  // 0: the system gave none, and no line is said
  // Where the guard refused two names it could not tell apart: the line
  // saying which (`unseen_name`, the one whose storage was not seen to its
  // end, against `other_name`) and why.
  const char* unseen_why = nullptr;
  const char* unseen_name = nullptr;
  const char* other_name = nullptr;
};

// Where the run may speak. Standard output gets the banner and at most one
// fixed line; when it is open on the source they go to standard error
// instead, and when standard error is on the source too, nowhere. Standard
// error also gets the line naming the file and why, never when it is open
// on the source.
class Speaker {
 public:
  Speaker() : output_(look_at_standard_output()), error_(look_at_standard_error()) {}

  // Learns which of the two streams writes to the source, `source` (or
  // missing when the platform cannot tell); before anything is said.
  // A stream open on something that could not be looked at is taken as
  // the source: it cannot be vouched for.
  void face(const std::optional<FileIdentity>& source) {
    if (!source) return;
    output_on_source_ =
        !output_.vouched || (output_.identity && same_file(*source, *output_.identity));
    error_on_source_ = !error_.vouched || (error_.identity && same_file(*source, *error_.identity));
    output_unseen_ = output_.identity ? unseen_between(*source, *output_.identity).why : nullptr;
    if (!output_.vouched) output_unseen_ = kNotLookedAt;
  }
  // Why standard output could not be told apart from the source, where it
  // could not be; null where it was seen to be the source, or apart.
  const char* output_unseen() const { return output_unseen_; }
  bool output_on_source() const { return output_on_source_; }
  const StandardStream& output() const { return output_; }
  // Whether a person reads standard error: a terminal, where the progress
  // display and what the tool does may go.
  bool person_at_error() const { return error_.terminal && !error_on_source_; }

  void banner() {
    if (banner_said_) return;
    banner_said_ = true;
    fixed(messages::kBanner);
  }

  // A failure: the banner when not yet said, the message, the line about it.
  int fail(const Failure& failure) {
    banner();
    fixed(failure.message);
    // A reader that went away (`| head`) ends the run as it chose: the
    // status and the fixed line say so, a person is not told of it.
    if (failure.about != nullptr && failure.reason != 0 && !reader_went_away(failure.reason)) {
      explain(*failure.about, failure.path, failure.reason);
    }
    if (failure.unseen_why != nullptr) {
      explain_unseen(failure.unseen_name, failure.other_name, failure.unseen_why);
    }
    return 1;
  }

  // For a person only: said on standard error when it is a terminal.
  void tell_person(const char* text) {
    if (!person_at_error()) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
  // The same for a text holding names, in the form the terminal shows.
  void tell_person_shown(std::string_view text) {
    if (!person_at_error()) return;
    write_shown_text(stderr, text);
    std::fflush(stderr);
  }

  // A fixed text on standard output (or where the banner goes).
  void say(const char* text) { fixed(text); }

 private:
  // A fixed text. A failure to write it does not change the outcome of the
  // rewrite, which is the exit status.
  void fixed(const char* text) {
    std::FILE* const to = !output_on_source_ ? stdout : !error_on_source_ ? stderr : nullptr;
    if (to == nullptr) return;
    std::fputs(text, to);
    std::fflush(to);
  }

  void explain(const messages::AboutAFile& line, const char* path, SystemError reason) {
    if (error_on_source_) return;
    char text[256];
    describe_system_error(reason, text, sizeof text);
    try {
      // One write of the whole line, in the form the place shows it.
      std::string said = line.before;
      append_shown_name(said, path);
      said += line.after;
      said += ": ";
      said += text;
      said += '\n';
      write_shown_text(stderr, said);
    } catch (const std::bad_alloc&) {
      // Only the line beside the fixed message, which has been said.
    }
    std::fflush(stderr);
  }

  // "relinx: cannot tell `A` apart from `B`: why": `A` null for standard output.
  void explain_unseen(const char* name, const char* other, const char* why) {
    if (error_on_source_) return;
    try {
      std::string said = "relinx: cannot tell ";
      const auto named = [&](const char* shown) {
        if (shown == nullptr) {
          said += "standard output";
          return;
        }
        said += '`';
        append_shown_name(said, shown);
        said += '`';
      };
      named(name);
      said += " apart from ";
      named(other);
      said += ": ";
      said += why;
      said += '\n';
      write_shown_text(stderr, said);
    } catch (const std::bad_alloc&) {
      // Only the line beside the fixed message, which has been said.
    }
    std::fflush(stderr);
  }

  static constexpr char kNotLookedAt[] =
      "it could not be looked at (a look failed); write through a pipe or to a local file";

  StandardStream output_;
  StandardStream error_;
  const char* output_unseen_ = nullptr;
  bool output_on_source_ = false;
  bool error_on_source_ = false;
  bool banner_said_ = false;
};

// Not exactly four arguments, or arguments the entry could not make bytes
// of. The first is still taken as the source's name: a standard output open
// on it takes nothing, even now. It is looked at, never opened (a FIFO's
// open would wait for a writer).
int refuse_arguments(int argc, const char* const* argv, const RunSettings& settings,
                     Speaker& speaker) {
  if (argc >= 2 && argv != nullptr) speaker.face(identity_of_name(argv[1]));
  // Alone, the two words every tool answers: no run could be meant, since
  // a run takes four arguments (and then these are a name or a text).
  if (argc == 2 && argv != nullptr && settings.argument_fault == ArgumentFault::none) {
    const std::string_view word = argv[1];
    if (word == "--version" || word == "--help") {
      speaker.banner();
      if (word == "--help") speaker.say(messages::kHelp);
      return 0;
    }
  }
  if (argc != 5) {
    // The usage line is all a script sees; a person is told what the tool
    // does before taking it for a replace-in-file tool.
    speaker.fail({messages::kUsage});
    speaker.tell_person(messages::kWhatItDoes);
    return 1;
  }
  return speaker.fail({settings.argument_fault == ArgumentFault::text_not_unicode
                           ? messages::kTextNotUnicode
                           : messages::kOutOfMemory});
}

// The four texts a run is given, as the platform passed them.
struct Arguments {
  const char* source_path;
  const char* destination_path;
  std::string_view search;
  std::string_view replace;
};

// What open_files gives: the source, the engine's memory and the
// destination, all open; or the failure that ended the run before the
// rewrite, with what was open by then closed as this goes.
struct OpenedRun {
  std::unique_ptr<SourceFile> source;
  std::optional<RewriteMemory> memory;
  std::unique_ptr<DestinationFile> destination;
  std::optional<Failure> failure;  // set exactly when not all three are there
};

// The engine's options the entry's settings choose. A long line from a
// stream spills beside the destination: the plan, made before the
// destination is open, reads only that there will be a place, and
// rewrite_files hands the engine the opener once it is.
RewriteOptions options_of(const RunSettings& settings) {
  RewriteOptions options;
  options.observer = settings.observer;
  options.way = settings.way;
  options.open_spill = [] { return std::unique_ptr<SpillStore>(); };
  options.text_streams = kTextStreams;
  return options;
}

// Opens the source, has the memory, then opens the destination, in that
// order: standard output open on the source is refused before any
// destination is made, and a run without its memory leaves the destination
// as it was.
OpenedRun open_files(const Arguments& arguments, const RewriteOptions& options,
                     MappingChoice mapping, Speaker& speaker) {
  OpenedRun run;
  const auto failed = [&run](const Failure& failure) {
    run.failure = failure;
    return std::move(run);
  };
  Opened<SourceFile> source = open_source_file(arguments.source_path, mapping);
  if (source.error == OpenError::out_of_memory) return failed({messages::kOutOfMemory});
  if (!source.file) {
    return failed({messages::kSourceOpen, &messages::kCannotOpenSource, arguments.source_path,
                   source.reason});
  }
  run.source = std::move(source.file);
  SourceFile& file = *run.source;
  speaker.face(file.identity());
  if (speaker.output_on_source()) {
    Failure failure{messages::kStandardOutputIsSource};
    failure.unseen_why = speaker.output_unseen();
    failure.other_name = arguments.source_path;
    return failed(failure);
  }

  // What the plan weighs: the source's traits, the cores this process may
  // run on, and what viewing the file costs, probed only if the plan asks.
  SourceTraits measured = SourceTraits::of(file);
  measured.cores = usable_cores();
  measured.memory = usable_memory();
  measured.can_probe = file.can_probe_views();
  run.memory.emplace(options, arguments.search, file, measured,
                     [&file] { return file.probe_views(); });
  if (!run.memory->ready()) return failed({messages::kOutOfMemory});
  // A UTF-16 file takes only texts that are Unicode: said before any
  // destination is made (a stream's mark shows only once it is read).
  if (!run.memory->takes_texts(arguments.search, arguments.replace)) {
    return failed({messages::kTextNotUnicode});
  }

  Opened<DestinationFile> destination =
      open_destination_file(arguments.destination_path, file, speaker.output());
  switch (destination.error) {
    case OpenError::none:
      run.destination = std::move(destination.file);
      return run;
    case OpenError::same_as_source: {
      Failure failure{messages::kSameFile};
      failure.unseen_why = destination.unseen.why;
      failure.unseen_name =
          destination.unseen.in_source ? arguments.source_path : arguments.destination_path;
      failure.other_name =
          destination.unseen.in_source ? arguments.destination_path : arguments.source_path;
      return failed(failure);
    }
    case OpenError::out_of_memory:
      return failed({messages::kOutOfMemory});
    case OpenError::cannot_open:
      break;
  }
  return failed({messages::kDestinationOpen, &messages::kCannotOpenDestination,
                 arguments.destination_path, destination.reason});
}

// The destination as the engine writes it, noting whether a byte went (by
// the engine's thread or its writing one; looked at once both are done).
class NotingSink final : public ByteSink {
 public:
  explicit NotingSink(ByteSink& sink) : sink_(sink) {}
  bool write(const char* src, std::size_t size) override {
    wrote_ = wrote_ || size != 0;
    return sink_.write(src, size);
  }
  void writes_utf16(TextForm form) override { sink_.writes_utf16(form); }
  bool wrote() const { return wrote_; }

 private:
  ByteSink& sink_;
  bool wrote_ = false;
};

// The formats a rotated log is compressed in, by the bytes it begins with.
struct Compression {
  std::string_view magic;
  const char* name;
  const char* decompressor;
};
constexpr Compression kCompressions[] = {
    {std::string_view("\x1f\x8b", 2), "gzip", "zcat"},
    {std::string_view("BZh", 3), "bzip2", "bzcat"},  // then the block size, a digit 1 to 9
    {std::string_view("\xfd"
                      "7zXZ\0",
                      6),
     "xz", "xzcat"},
    {std::string_view("\x28\xb5\x2f\xfd", 4), "zstd", "zstdcat"},
};

const Compression* compression_of(std::string_view first) {
  for (const Compression& format : kCompressions) {
    if (first.substr(0, format.magic.size()) != format.magic) continue;
    if (format.magic == "BZh" && (first.size() < 4 || first[3] < '1' || first[3] > '9')) continue;
    return &format;
  }
  return nullptr;
}

// `word` as a shell takes it back, in single quotes where it needs them;
// `placeholder` where the terminal would not show it as it is (a control
// character), so that what is shown is never a different command.
void append_shell_word(std::string& line, std::string_view word, const char* placeholder) {
  std::string shown;
  append_shown_name(shown, std::string(word).c_str());
  if (shown != word) {
    line += placeholder;
    return;
  }
  const bool plain = !shown.empty() && shown.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_-./+=:,@%") == std::string::npos;
  if (plain) {
    line += shown;
    return;
  }
  line += '\'';
  for (const char c : shown) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += '\'';
}

// A run that wrote no line looks, to a person, like one that did nothing:
// said so, and where the source is a compressed file given by mistake (a
// rotated log), what it is and the command that reads its lines.
void tell_nothing_matched(const Arguments& arguments, SourceFile& source, Speaker& speaker) {
  if (!speaker.person_at_error()) return;
  char first[6];
  const std::ptrdiff_t got = source.can_reread() ? source.read_some_at(0, first, sizeof first) : -1;
  const Compression* const format =
      got > 0 ? compression_of(std::string_view(first, static_cast<std::size_t>(got))) : nullptr;
  if (format == nullptr) {
    speaker.tell_person(messages::kNothingMatched);
    return;
  }
  try {
    const messages::AboutACompressedSource& about = messages::kCompressedSource;
    std::string said = about.before;
    append_shown_name(said, arguments.source_path);
    said += about.is;
    said += format->name;
    said += about.after;
    said += format->decompressor;
    said += ' ';
    append_shell_word(said, arguments.source_path, "sourcefile");
    said += " | relinx /dev/stdin ";
    append_shell_word(said, arguments.destination_path, "destfile");
    said += ' ';
    append_shell_word(said, arguments.search, "searchstring");
    said += ' ';
    append_shell_word(said, arguments.replace, "replacestring");
    said += '\n';
    speaker.tell_person_shown(said);
  } catch (const std::bad_alloc&) {
    speaker.tell_person(messages::kNothingMatched);
  }
}

// The rewrite itself, with a progress display where a person reads
// standard error.
RewriteResult rewrite_files(const Arguments& arguments, RewriteOptions options, OpenedRun& run,
                            Speaker& speaker) {
  SourceFile& source = *run.source;
  DestinationFile& destination = *run.destination;
  std::optional<ProgressDisplay> progress;
  // Not on the terminal the output itself goes to: it would draw over it.
  if (speaker.person_at_error() && !destination.is_terminal()) {
    progress.emplace(stderr, source.size(), ProgressDisplay::Clock::now(),
                     terminal_erases_lines(stderr));
    options.progress = &*progress;
  }
  // Opened only when a long line from a stream first needs it.
  options.open_spill = [&arguments, &destination] {
    return open_spill_store(arguments.destination_path, destination.place());
  };
  NotingSink sink(destination);
  const RewriteResult result =
      rewrite_lines(source, sink, arguments.search, arguments.replace, options, *run.memory);
  if (progress) progress->finish();
  if (result == RewriteResult::ok && !sink.wrote() && interruption() == 0) {
    tell_nothing_matched(arguments, source, speaker);
  }
  return result;
}

// How the rewrite and the close ended, as the one message and exit status.
int report(const Arguments& arguments, const SourceFile& source, const DestinationFile& destination,
           RewriteResult result, bool closed, Speaker& speaker) {
  std::optional<Failure> failure;
  switch (result) {
    case RewriteResult::read_error:
      failure = source.ran_out_of_memory() ? Failure{messages::kOutOfMemory}
                                           : Failure{messages::kSourceRead, &messages::kCannotRead,
                                                     arguments.source_path, source.failure()};
      break;
    case RewriteResult::write_error:
      failure = Failure{messages::kDestinationWrite, &messages::kCannotWrite,
                        arguments.destination_path, destination.failure()};
      break;
    case RewriteResult::out_of_memory:
      failure = Failure{messages::kOutOfMemory};
      break;
    case RewriteResult::text_not_unicode:
      failure = Failure{messages::kTextNotUnicode};
      break;
    case RewriteResult::ok:
      if (!closed) {
        failure = Failure{messages::kDestinationWrite, &messages::kCannotWrite,
                          arguments.destination_path, destination.failure()};
      }
      break;
  }
  if (!failure) return 0;
  // A message on standard output must not land inside the output when
  // both are one file opened apart: it goes after the output's end.
  if (destination.message_after_output()) move_standard_output_to_end();
  return speaker.fail(*failure);
}

}  // namespace

int run(int argc, const char* const* argv, const RunSettings& settings) {
  Speaker speaker;
  if (argc != 5 || settings.argument_fault != ArgumentFault::none) {
    return refuse_arguments(argc, argv, settings, speaker);
  }
  const Arguments arguments{argv[1], argv[2], argv[3], argv[4]};
  // Too few descriptors left (`ulimit -n 4`) would fail a look or an open
  // part way, where nothing could say why: said now, as the source's open
  // error (on standard error where standard output is open on the source).
  if (const SystemError short_of = can_have_descriptors_for_a_run()) {
    speaker.face(identity_of_name(arguments.source_path));
    return speaker.fail(
        {messages::kSourceOpen, &messages::kCannotOpenSource, arguments.source_path, short_of});
  }
  const RewriteOptions options = options_of(settings);
  OpenedRun opened = open_files(arguments, options, settings.mapping, speaker);
  if (opened.failure) return speaker.fail(*opened.failure);
  speaker.banner();
  // Ctrl-C from here on stops the rewrite at its next read: the lines
  // completed are written whole, the progress line erased, the destination
  // closed, and the run ends as the signal would, saying nothing more.
  catch_interruptions();
  const RewriteResult result = rewrite_files(arguments, options, opened, speaker);
  DestinationFile& destination = *opened.destination;
  // A long line with a hit is written as it is read: stopped part way, the
  // run takes back the start of the line it did not finish.
  if (interruption() != 0 && result != RewriteResult::ok) destination.drop_unfinished_line();
  // Closed whatever happened: what was written stays, and a close error is
  // as much a lost write as a failed write.
  const bool closed = destination.close();
  if (const int signal = interruption()) end_as_interrupted(signal);
  return report(arguments, *opened.source, destination, result, closed, speaker);
}

}  // namespace relinx
