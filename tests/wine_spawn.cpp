// SPDX-License-Identifier: MIT
// Runs a Windows program with a command line given as it is, for the Wine
// tests: `wine_spawn.exe PROGRAM TAIL` starts PROGRAM with the command line
// `"PROGRAM" TAIL`, standard handles inherited, and exits with its status.
// From Linux a test can hand Wine only whole arguments, which Wine quotes
// its own way; this is how it puts the quoting a user types (`\"`, `""`, a
// backslash before a quote) in front of the program's own splitting. In
// TAIL, `{U+XXXX}` stands for that one UTF-16 unit, so that a lone
// surrogate, which no UTF-8 argument can carry, reaches the program too.
//
// `wine_spawn.exe --pipe END FILE PROGRAM TAIL` serves FILE's bytes from a
// Windows named pipe whose name stands for `{PIPE}` in TAIL, and ends the
// pipe as END says: `close` closes the server's handle, `disconnect` first
// flushes and disconnects the client, as Microsoft's samples do. A Linux
// FIFO is no named pipe under Wine; this is the pipe a Windows program
// feeds. The wait for the client to connect is bounded (30 s).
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

bool start(const wchar_t* program, const std::wstring& tail, PROCESS_INFORMATION& process) {
  std::wstring command = L"\"" + std::wstring(program) + L"\" " + unescaped(tail);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return CreateProcessW(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process) != 0;
}

int status_of(const PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 127;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}

// Waits for the client (or the client's end, should it die first).
bool connected(HANDLE pipe, HANDLE client) {
  OVERLAPPED connect{};
  connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ConnectNamedPipe(pipe, &connect)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  const HANDLE either[] = {connect.hEvent, client};
  if (WaitForMultipleObjects(2, either, FALSE, 30000) == WAIT_OBJECT_0) return true;
  CancelIo(pipe);
  return false;
}

int serve_pipe(const std::wstring& end, const wchar_t* file, const wchar_t* program,
               std::wstring tail) {
  const std::wstring name = L"\\\\.\\pipe\\relinx-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 124;
  for (std::size_t at; (at = tail.find(L"{PIPE}")) != std::wstring::npos;) {
    tail.replace(at, 6, name);
  }
  const HANDLE bytes = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  PROCESS_INFORMATION process{};
  if (bytes == INVALID_HANDLE_VALUE || !start(program, tail, process)) return 126;
  if (connected(pipe, process.hProcess)) {
    OVERLAPPED at{};
    at.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char block[65536];
    DWORD got = 0;
    while (ReadFile(bytes, block, sizeof block, &got, nullptr) && got != 0) {
      DWORD put = 0;
      if (!WriteFile(pipe, block, got, &put, &at) &&
          (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe, &at, &put, TRUE))) {
        break;  // the client went away
      }
    }
    if (end == L"disconnect") {
      FlushFileBuffers(pipe);
      DisconnectNamedPipe(pipe);
    }
  }
  CloseHandle(pipe);
  return status_of(process);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 6 && std::wstring(argv[1]) == L"--pipe") {
    return serve_pipe(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc != 3) return 125;
  PROCESS_INFORMATION process{};
  if (!start(argv[1], argv[2], process)) return 126;
  return status_of(process);
}
