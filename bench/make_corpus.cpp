// SPDX-License-Identifier: MIT
// Writes the benchmark's corpora: log-like text whose matching lines carry a
// marker, so that one file serves needles of 1, 5 and 32 bytes alike.
//
//   make_corpus lines  OUT MIB PER_MILLE   ~100-byte log lines; PER_MILLE of them carry the marker
//   make_corpus lines16 OUT MIB PER_MILLE  the same lines in UTF-16 LE after its mark, as
//                                          Windows PowerShell 5.1 writes them (MIB of UTF-16)
//   make_corpus mega   OUT MIB PER_MILLE   1 MiB lines, the same way
//   make_corpus oneline OUT MIB            one line of MIB MiB, the marker near its end
//   make_corpus periodic OUT MIB LENGTH    lines of LENGTH - 1 'a': the worst case for a
//                                          needle of LENGTH 'a', which fits on none of them
//
// The marker is kMarker below; its bytes '~' and "ALERT" occur nowhere else.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// With the space that precedes it, the 32-byte needle of the benchmark.
constexpr std::string_view kMarker = "~id=4f1c9e2a-ALERT-b7d390e1c7a5";
static_assert(kMarker.size() == 31);

struct Rng {
  unsigned long long state;
  unsigned next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(state >> 33);
  }
  unsigned below(unsigned n) { return next() % n; }
};

const char* const kLevels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN "};
const char* const kServices[] = {"auth", "billing", "gateway", "search", "mailer", "ledger"};
const char* const kMessages[] = {
    "request served in %u ms path=/api/v1/orders/%u",
    "cache refreshed with %u keys from shard %u",
    "user %u signed in from 10.0.%u.7",
    "slow query on table invoices took %u ms (%u rows)",
    "retrying upstream call, attempt %u of %u",
};

std::string log_line(Rng& rng, unsigned long long n, bool marked) {
  char buf[256];
  char message[160];
  std::snprintf(message, sizeof message, kMessages[rng.below(5)], rng.below(10000),
                rng.below(100000));
  int size = std::snprintf(buf, sizeof buf, "2026-12-15T%02llu:%02llu:%02llu.%03uZ %s [%s] %s",
                           (n / 3600000) % 24, (n / 60000) % 60, (n / 1000) % 60, rng.below(1000),
                           kLevels[rng.below(5)], kServices[rng.below(6)], message);
  std::string line(buf, static_cast<std::size_t>(size));
  if (marked) line.append(" ").append(kMarker);
  line.push_back('\n');
  return line;
}

int usage() {
  std::fputs("usage: make_corpus lines|mega|oneline|periodic OUT MIB [PER_MILLE|LENGTH]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string_view kind = argv[1];
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return usage();
  const unsigned long long total = std::strtoull(argv[3], nullptr, 10) << 20;
  const unsigned per_mille = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 0;
  Rng rng{42};
  unsigned long long written = 0;
  if (kind == "lines") {
    for (unsigned long long n = 0; written < total; ++n) {
      const std::string line = log_line(rng, n, rng.below(1000) < per_mille);
      std::fwrite(line.data(), 1, line.size(), out);
      written += line.size();
    }
  } else if (kind == "lines16") {
    // The lines are ASCII: each byte is its unit's low byte.
    std::fwrite("\xff\xfe", 1, 2, out);
    std::string units;
    for (unsigned long long n = 0; written < total; ++n) {
      units.clear();
      for (const char byte : log_line(rng, n, rng.below(1000) < per_mille)) {
        units += byte;
        units += '\0';
      }
      std::fwrite(units.data(), 1, units.size(), out);
      written += units.size();
    }
  } else if (kind == "mega" || kind == "oneline") {
    const unsigned long long line_size = kind == "mega" ? 1ULL << 20 : total;
    for (unsigned long long n = 0; written < total; ++n) {
      const bool marked = kind == "oneline" || rng.below(1000) < per_mille;
      // Log text without line feeds, the marker (if any) 100 bytes from the end.
      std::string chunk;
      unsigned long long in_line = 0;
      while (in_line + 200 < line_size) {
        if (chunk.size() > (1 << 20)) {
          std::fwrite(chunk.data(), 1, chunk.size(), out);
          chunk.clear();
        }
        std::string part = log_line(rng, n, false);
        part.back() = ' ';
        if (in_line + part.size() + 200 > line_size) part.resize(line_size - in_line - 200);
        chunk += part;
        in_line += part.size();
      }
      std::string end(line_size - in_line - 1, '.');
      if (marked) end.replace(end.size() - 100, kMarker.size(), kMarker);
      chunk += end;
      chunk.push_back('\n');
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      written += line_size;
    }
  } else if (kind == "periodic") {
    std::string line(per_mille > 0 ? per_mille - 1 : 0, 'a');
    line.push_back('\n');
    for (; written < total; written += line.size()) std::fwrite(line.data(), 1, line.size(), out);
  } else {
    return usage();
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
