// SPDX-License-Identifier: MIT
// Runs a Windows program with a command line given as it is, for the Wine
// tests: `wine_spawn.exe PROGRAM TAIL` starts PROGRAM with the command line
// `"PROGRAM" TAIL`, standard handles inherited, and exits with its status.
// From Linux a test can hand Wine only whole arguments, which Wine quotes
// its own way; this is how it puts the quoting a user types (`\"`, `""`, a
// backslash before a quote) in front of the program's own splitting. In
// TAIL, `{U+XXXX}` stands for that one UTF-16 unit, so that a lone
// surrogate, which no UTF-8 argument can carry, reaches the program too.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring unescaped(const std::wstring& tail) {
  std::wstring out;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail.compare(i, 3, L"{U+") == 0 && i + 7 < tail.size() && tail[i + 7] == L'}') {
      out += static_cast<wchar_t>(std::wcstoul(tail.substr(i + 3, 4).c_str(), nullptr, 16));
      i += 7;
    } else {
      out += tail[i];
    }
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 125;
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\" " + unescaped(argv[2]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[1], command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 126;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 127;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
